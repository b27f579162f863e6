"""Looks at the program folder on a host, once or until its run ends.

Following runs here rather than in a task with `until`: a connection that
drops for a while (a restarted SSH daemon, a busy link, a privilege
escalation that times out) must not end the follow while the migration goes
on, and a poll that finds the run still
copying is progress, not a failed attempt to retry.
"""
import importlib.util
import os
import shlex
import time

from ansible.errors import AnsibleError
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

display = Display()

_RULES = os.path.join(os.path.dirname(__file__), "..", "filter_plugins", "lumaport.py")


def _load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _rules():
    return _load(_RULES, "lumaport_role_rules")


def _fleet():
    return _load(os.path.join(os.path.dirname(_RULES), "lumaport_fleet.py"), "lumaport_role_fleet")


class _LookFailed(Exception):
    pass


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = True

    def _look(self, script, folder):
        # The command names the folder and never the program: the program's
        # single-instance lock counts its own name in the process list.
        done = self._low_level_execute_command("sh -c %s probe %s" % (shlex.quote(script), shlex.quote(folder)))
        if done.get("rc") != 0:
            raise _LookFailed("the look at %s failed: %s" % (folder, done.get("stderr", "").strip()))
        return done.get("stdout", "")

    def _reset(self):
        try:
            self._connection.reset()
        except Exception:  # noqa: BLE001 - a connection that cannot reset is retried as it is
            pass

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        folder = args["dir"]
        with open(self._find_needle("files", "probe.sh")) as f:
            script = f.read()
        rules = _rules()
        since, launched = args.get("since", ""), int(args.get("launched", 0) or 0)
        start_timeout = int(args.get("start_timeout", 120))

        if not args.get("follow", False):
            try:
                stdout = self._look(script, folder)
            except _LookFailed as fault:
                result.update(failed=True, msg=str(fault))
                return result
            result.update(changed=False, stdout=stdout, found=rules.poll(stdout, since, launched, start_timeout))
            return result

        interval = max(1, int(args.get("interval", 30)))
        limit = time.monotonic() + int(args.get("timeout", 86400))
        grace = int(args.get("grace", 600))
        every = int(args.get("progress_every", 300))
        host = task_vars.get("inventory_hostname", "")
        found, lost_since, shown_at, drops = {"phase": "waiting", "status": {}}, None, time.monotonic(), 0
        while True:
            try:
                stdout = self._look(script, folder)
                lost_since = None
                found = rules.poll(stdout, since, launched, start_timeout)
            # A dropped connection, a privilege escalation that timed out, a
            # look that failed: all pass while the migration goes on.
            except (AnsibleError, _LookFailed) as fault:
                now = time.monotonic()
                drops += 1
                if lost_since is None:
                    lost_since = now
                    display.display("%s: connection lost (%s); retrying for up to %d s" % (host, fault, grace))
                if now - lost_since >= grace:
                    result.update(changed=False, found=dict(found, phase="unreachable"), drops=drops,
                                  msg=str(fault))
                    return result
                self._reset()
                time.sleep(interval)
                continue
            if found["phase"] not in ("waiting", "running") or time.monotonic() >= limit:
                break
            if every and time.monotonic() - shown_at >= every:
                shown_at = time.monotonic()
                display.display("%s: %s" % (host, rules.progress(found.get("status") or {})))
            time.sleep(interval)
        # The place in the window goes back the moment the run ends, here in
        # the follow's own worker: the tasks after it may have to wait for a
        # fork that hosts waiting for that very place hold.
        if args.get("ledger") and found["phase"] not in ("waiting", "running"):
            _fleet().free_slot(args["ledger"], host)
        result.update(changed=False, found=found, drops=drops)
        return result
