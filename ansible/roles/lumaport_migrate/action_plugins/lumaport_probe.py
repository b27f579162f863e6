"""Looks at the program folder on a host, once or until its run ends, or
reads the files the control machine keeps of it (`files`).

Following runs here rather than in a task with `until`: a connection that
drops for a while (a restarted SSH daemon, a busy link, a privilege
escalation that times out) must not end the follow while the migration goes
on, and a poll that finds the run still
copying is progress, not a failed attempt to retry.
"""
import contextlib
import csv
import functools
import importlib.util
import math
import os
import re
import shlex
import signal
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


@functools.lru_cache(maxsize=None)
def _fleet():
    return _load(os.path.join(os.path.dirname(_RULES), "lumaport_fleet.py"), "lumaport_role_fleet")


def say(text):
    """A line on the operator's terminal: a host's words (its stage, the
    stderr of a failed look) with their control characters escaped."""
    display.display(_fleet().printable(text))


class _LookFailed(Exception):
    pass


class _LookHung(AnsibleError):
    """A look that got no answer in time: a connection as good as dropped."""


# Seconds one look of a follow may take, as long as the first look at a host
# may: the script answers in well under a second.
LOOK_LIMIT = 120


@contextlib.contextmanager
def _answer_within(seconds):
    """Raises _LookHung in the block once it took `seconds`. An alarm that
    Ansible set for the task (its `timeout`) is set again afterwards."""
    def hung(signum, frame):
        raise _LookHung("no answer within %d s" % seconds)
    began = time.monotonic()
    before = signal.signal(signal.SIGALRM, hung)
    pending = signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, before)
        if pending:
            signal.alarm(max(1, int(pending - (time.monotonic() - began))))


# progress.csv: one line per look at a run, for the fleet's report.
SAMPLE_COLUMNS = ("time", "percent", "bytes", "bytes_per_s", "stage", "pass")
_MOMENT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")


def _whole(value, scale=1):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return ""
    return int(value * scale)


def sample(status):
    """A line of progress.csv from the run's status: when it was written, per
    cent, bytes copied, bytes per second, stage and pass. Only numbers and
    plain words reach the file, whatever the host wrote."""
    moment, stage = str(status.get("UpdatedAt", "")), str(status.get("Stage", ""))
    return [moment if _MOMENT.fullmatch(moment) else "", _whole(status.get("Progress")),
            _whole(status.get("TransmittedKiB"), 1024), _whole(status.get("RateKiBps"), 1024),
            stage if re.fullmatch(r"[a-z0-9]{1,20}", stage) else "", _whole(status.get("Pass"))]


class _Samples:
    """Appends a line whenever the run has written its status anew. The
    report is a by-product: a file that cannot be written costs a warning,
    never the follow."""

    def __init__(self, path, host):
        self.path, self.host, self.last, self.failed = path, host, None, False

    def record(self, status):
        line = sample(status or {})
        if not self.path or not line[0] or line[0] == self.last:
            return
        self.last = line[0]
        try:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(self.path, "a", newline="", encoding="utf-8") as f:
                writer = csv.writer(f)
                if f.tell() == 0:
                    writer.writerow(SAMPLE_COLUMNS)
                writer.writerow(line)
        except OSError as fault:
            if not self.failed:
                self.failed = True
                display.warning(_fleet().printable("%s: the progress samples cannot be written: %s"
                                                   % (self.host, fault)))


# What the control machine keeps of each file of the program folder: a host
# decides how large its files are, and the end of a log tells what happened.
KEEP_BYTES = 1 << 20
# Lists whose header and largest entries come first keep their head.
HEADS = ("last-pass-changes.txt",)


def collected(stdout):
    """collect.sh's output as {name: (size on the host, bytes kept)}; a
    file whose lines came garbled is left out."""
    files, lines = {}, (stdout or "").split("\n")
    for head, data in zip(lines[0::2], lines[1::2]):
        name, _, size = head.partition(" ")
        try:
            files[name] = (int(size), bytes.fromhex(data))
        except ValueError:
            continue
    return files


def cut_note(files):
    """What the row says of the files kept only in part."""
    return "; ".join("%s cut to its %s %d KiB of %d KiB" % (name, "first" if name in HEADS else "last",
                                                           len(kept) // 1024, size // 1024)
                     for name, (size, kept) in sorted(files.items()) if len(kept) < size)


def _keep(folder, name, data):
    """Written anew, for the results' owner only, never through a link."""
    path = os.path.join(folder, name)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with open(fd, "wb") as f:
        f.write(data)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = True

    def _collect(self, folder, names, dest):
        """The files `names` of the folder, at most KEEP_BYTES of each, into
        the folder `dest` on the control machine (or handed back as text
        without it). A host out of reach costs the summary nothing."""
        with open(self._find_needle("files", "collect.sh")) as f:
            script = f.read()
        if any("/" in name or name in ("", ".", "..") for name in names):
            raise AnsibleError("files are named within the program folder: %s" % ", ".join(names))
        asked = [name + ":head" if name in HEADS else name for name in names]
        try:
            done = self._low_level_execute_command("sh -c %s collect %s %d %s" % (
                shlex.quote(script), shlex.quote(folder), KEEP_BYTES, " ".join(shlex.quote(a) for a in asked)))
        except AnsibleError as fault:
            done = {"rc": None, "stderr": str(fault)}
        files = {name: got for name, got in collected(done.get("stdout", "")).items() if name in names}
        answer = {"changed": False, "files": {name: {"size": size, "kept": len(kept)}
                                              for name, (size, kept) in files.items()},
                  "cut": cut_note(files), "changes": ""}
        if done.get("rc") != 0:
            answer["msg"] = "the files of %s were not all read: %s" % (folder, str(done.get("stderr", "")).strip())
        if "last-pass-changes.txt" in files:
            answer["changes"] = _rules().changes_count(files["last-pass-changes.txt"][1].decode("utf-8", "replace"))
        if not dest:
            answer["text"] = {name: kept.decode("utf-8", "replace") for name, (_, kept) in files.items()}
            return answer
        try:
            os.makedirs(dest, mode=0o700, exist_ok=True)
            for name, (_, kept) in files.items():
                _keep(dest, name, kept)
        except OSError as fault:
            answer["msg"] = "the files of %s were not kept in %s: %s" % (folder, dest, fault)
        return answer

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
        if args.get("files"):
            result.update(self._collect(folder, list(args["files"]), args.get("dest", "")))
            return result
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
            result.update(changed=False, stdout=stdout, found=rules.poll(stdout, since, launched, start_timeout),
                          **rules.looked_host(stdout))
            return result

        interval = max(1, int(args.get("interval", 30)))
        look_limit = max(1, int(args.get("look_timeout", LOOK_LIMIT)))
        limit = time.monotonic() + int(args.get("timeout", 86400))
        grace = int(args.get("grace", 600))
        every = int(args.get("progress_every", 300))
        host = task_vars.get("inventory_hostname", "")
        found, lost_since, shown_at, drops = {"phase": "waiting", "status": {}}, None, time.monotonic(), 0
        samples = _Samples(args.get("samples", ""), host)
        while True:
            try:
                # A look that hangs (a stuck link, a host that stopped
                # answering without closing the connection) counts as a
                # dropped connection, never as a follow that waits for ever.
                with _answer_within(look_limit):
                    stdout = self._look(script, folder)
                lost_since = None
                found = rules.poll(stdout, since, launched, start_timeout)
                samples.record(found.get("status"))
            # A dropped connection, a privilege escalation that timed out, a
            # look that failed or hung: all pass while the migration goes on.
            except (AnsibleError, _LookFailed) as fault:
                now = time.monotonic()
                drops += 1
                if lost_since is None:
                    lost_since = now
                    say("%s: connection lost (%s); retrying for up to %d s" % (host, fault, grace))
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
                say("%s: %s" % (host, rules.progress(found.get("status") or {})))
            time.sleep(interval)
        # The place in the window goes back the moment the run ends, here in
        # the follow's own worker: the tasks after it may have to wait for a
        # fork that hosts waiting for that very place hold.
        # A failure is counted as the place goes back, before a host waiting
        # for it can start past lumaport_max_fail_percentage.
        if args.get("ledger") and found["phase"] not in ("waiting", "running"):
            status = found.get("status") or {}
            failed = not (found["phase"] == "ended" and status.get("State") == "success")
            _fleet().free_slot(args["ledger"], host, failed=failed, max_fail=args.get("max_fail"))
        result.update(changed=False, found=found, drops=drops)
        return result
