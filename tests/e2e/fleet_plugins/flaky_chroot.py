"""Ansible's chroot connection, dropping while a window is open: a file
`<root>.drop` next to the root holds the epoch second until which every
command, upload and download fails as an unreachable host would, or, when
the second is followed by "become", as a privilege escalation that timed
out does (an error that is not a lost connection). Followed by "hang",
every command and transfer waits instead, as over a link that stopped
answering, until the second has passed or the file says otherwise;
"hang-upload" holds the uploads only, and "launch" drops only the command
that starts the program."""
import pathlib
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible_collections.community.general.plugins.connection import chroot

DOCUMENTATION = chroot.DOCUMENTATION.replace("name: chroot", "name: flaky_chroot", 1)


class Connection(chroot.Connection):
    transport = "flaky_chroot"

    def _window(self):
        try:
            until, _, kind = pathlib.Path(str(self.chroot).rstrip("/") + ".drop").read_text().partition(" ")
            return float(until), kind
        except (OSError, ValueError):
            return 0, ""

    def _maybe_drop(self, upload=False, data=None):
        until, kind = self._window()
        if kind == "launch" and b"exec ./lumaport " not in (data or b""):
            return
        while time.time() < until and (kind == "hang" or kind == "hang-upload" and upload):
            time.sleep(0.2)
            until, kind = self._window()
        if kind.startswith("hang"):
            return
        if time.time() < until and kind == "become":
            raise AnsibleError("Timeout (12s) waiting for privilege escalation prompt: ")
        if time.time() < until:
            raise AnsibleConnectionFailure("simulated drop of the connection to %s" % self.chroot)

    def exec_command(self, cmd, in_data=None, sudoable=False):
        self._maybe_drop(data=(in_data if isinstance(in_data, bytes) else str(in_data or "").encode()) + cmd.encode())
        return super().exec_command(cmd, in_data=in_data, sudoable=sudoable)

    def put_file(self, in_path, out_path):
        self._maybe_drop(upload=True)
        return super().put_file(in_path, out_path)

    def fetch_file(self, in_path, out_path):
        self._maybe_drop()
        return super().fetch_file(in_path, out_path)
