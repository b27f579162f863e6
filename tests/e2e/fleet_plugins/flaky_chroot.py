"""Ansible's chroot connection, dropping while a window is open: a file
`<root>.drop` next to the root holds the epoch second until which every
command, upload and download fails as an unreachable host would, or, when
the second is followed by "become", as a privilege escalation that timed
out does (an error that is not a lost connection)."""
import pathlib
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible_collections.community.general.plugins.connection import chroot

DOCUMENTATION = chroot.DOCUMENTATION.replace("name: chroot", "name: flaky_chroot", 1)


class Connection(chroot.Connection):
    transport = "flaky_chroot"

    def _maybe_drop(self):
        window = pathlib.Path(str(self.chroot).rstrip("/") + ".drop")
        try:
            until, _, kind = window.read_text().partition(" ")
            until = float(until)
        except (OSError, ValueError):
            return
        if time.time() < until and kind == "become":
            raise AnsibleError("Timeout (12s) waiting for privilege escalation prompt: ")
        if time.time() < until:
            raise AnsibleConnectionFailure("simulated drop of the connection to %s" % self.chroot)

    def exec_command(self, cmd, in_data=None, sudoable=False):
        self._maybe_drop()
        return super().exec_command(cmd, in_data=in_data, sudoable=sudoable)

    def put_file(self, in_path, out_path):
        self._maybe_drop()
        return super().put_file(in_path, out_path)

    def fetch_file(self, in_path, out_path):
        self._maybe_drop()
        return super().fetch_file(in_path, out_path)
