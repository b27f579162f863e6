"""The fleet's summary: one table at the end of every run of migrate.yml or
clean.yml, printed and written as CSV into the results folder.

It is a callback rather than a last play because a last play does not run
once every host of a batch has failed, which is exactly when the table is
wanted; and a callback still writes it when the operator stops the playbook
with Ctrl-C. Each host's line comes from the fact `lumaport_summary` that the
lumaport_migrate role sets on every way out; a host that never got that far
(unreachable, failed before the role began, never reached because a batch
aborted or the playbook was stopped) still gets a line.

A run of migrate.yml writes its table into its own folder
(`results/<run time>/summary.csv`) and merges it into the fleet's view
`results/summary.csv`: the latest line of every host it ever covered, which
a run updates for its own hosts only, and never with a line that says the
run did nothing for a host. The other playbooks write theirs into their own
run folders (`results/<playbook>-<run time>/`) and beside the fleet view. A
refused run (--check, lumaport_redo without --limit, a held run lock, ...)
writes nothing.

It also removes the folder on the control machine into which the run
unpacked the release (the fact `_lumaport_release_unpacked`) and releases the
run lock of the results folder, for the same reason: no last play would
reach them every time. All of this also happens when the playbook ends on
SIGTERM or SIGHUP (a dropped SSH session to the jump host), which Ansible
itself does not handle; a run started with SIGHUP ignored (nohup) keeps
ignoring it.
"""
import atexit
import contextlib
import importlib.util
import os
import shutil
import signal
import stat
import threading
import time

from ansible import constants as C
from ansible import context
from ansible.plugins.callback import CallbackBase

_FLEET = os.path.join(os.path.dirname(__file__), "..", "roles", "lumaport_migrate", "filter_plugins",
                      "lumaport_fleet.py")


def _load_fleet():
    spec = importlib.util.spec_from_file_location("lumaport_role_fleet", _FLEET)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


fleet = _load_fleet()

DOCUMENTATION = """
    name: lumaport_summary
    type: aggregate
    short_description: table and CSV of a fleet's lumaport runs
    description:
      - Gathers the lumaport_summary fact of each host and, at the end of the
        run or when it is interrupted, prints one table and writes the run's
        summary.csv into its own results folder and the fleet's
        results/summary.csv (clean-summary.csv for clean.yml).
    requirements:
      - enable in ansible.cfg (callbacks_enabled = lumaport_summary)
"""

COLUMNS = [
    ("host", "host"),
    ("result", "result"),
    ("exit_code", "exit"),
    ("duration_s", "duration"),
    ("copied_kib", "copied"),
    ("throughput_kibps", "throughput"),
    ("changing_files", "changing"),
    ("verified", "verified"),
    ("downtime_s", "downtime"),
    ("last_pass_s", "last pass"),
    ("message", "message"),
]
# The fleet's view also says which run each line comes from, and the program
# folder it was written with.
FLEET_COLUMNS = COLUMNS[:-1] + [("run", "run"), ("lumaport_dir", "folder"), COLUMNS[-1]]
STATUS_COLUMNS = [
    ("host", "host"),
    ("result", "state"),
    ("run_kind", "kind"),
    ("stage", "stage"),
    ("progress", "%"),
    ("throughput_kibps", "throughput"),
    ("eta_s", "left"),
    ("exit_code", "exit"),
    ("updated_at", "updated"),
    ("message", "message"),
]
FILES = {"migrate": "summary.csv", "clean": "clean-summary.csv", "preflight": "preflight-summary.csv",
         "status": "status.csv", "stop": "stop-summary.csv"}
MESSAGES = {
    "interrupted": "the playbook was stopped; a migration started goes on, and the next run follows it",
    "not-attempted": "the run did not reach this host",
}


def _duration(seconds):
    if seconds in ("", None):
        return ""
    seconds = int(seconds)
    return "%02d:%02d:%02d" % (seconds // 3600, seconds % 3600 // 60, seconds % 60)


def _size(kib):
    if kib in ("", None):
        return ""
    value, unit = float(kib), "KiB"
    for bigger in ("MiB", "GiB", "TiB"):
        if value < 1024:
            break
        value, unit = value / 1024, bigger
    return "%.1f %s" % (value, unit)


def _rate(kibps):
    return "" if kibps in ("", None) else _size(kibps) + "/s"


def shown(row):
    """A row as people read it; the CSV keeps plain numbers."""
    out = dict(row)
    out["duration_s"] = _duration(row.get("duration_s"))
    out["downtime_s"] = _duration(row.get("downtime_s"))
    out["last_pass_s"] = _duration(row.get("last_pass_s"))
    out["eta_s"] = _duration(row.get("eta_s"))
    out["copied_kib"] = _size(row.get("copied_kib"))
    out["throughput_kibps"] = _rate(row.get("throughput_kibps"))
    return {key: fleet.printable(value) for key, value in out.items()}


def table(rows, columns=COLUMNS):
    cells = [[title for _, title in columns]] + [[shown(r).get(key, "") for key, _ in columns] for r in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns) - 1)]
    lines = []
    for line in cells:
        head = "  ".join(cell.ljust(width) for cell, width in zip(line, widths))
        lines.append((head + "  " + line[-1]).rstrip())
    return "\n".join(lines)


def _private(folder):
    """The run's files hold logs, file lists and verification reports: for
    their owner only. Links are never followed, nor is a folder that was
    swapped for one: nothing outside the run's folder changes its mode."""
    for _, _, files, dir_fd in os.fwalk(folder, follow_symlinks=False):
        os.fchmod(dir_fd, 0o700)
        for name in files:
            try:
                if not stat.S_ISREG(os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode):
                    continue
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY, dir_fd=dir_fd)
            except OSError:
                continue  # a link, or gone
            try:
                if stat.S_ISREG(os.fstat(fd).st_mode):
                    os.fchmod(fd, 0o600)
            finally:
                os.close(fd)


def signals_to_end_on():
    """SIGTERM always ends the run with its summary; SIGHUP only where a hang-up
    should end it. A run started under nohup (or anything else that ignores
    SIGHUP for it) was meant to outlive the operator's session."""
    if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
        return [signal.SIGTERM]
    return [signal.SIGTERM, signal.SIGHUP]


def run_folder(run):
    """The run's folder from the fact of begin.yml, or None unless it is a
    real folder right inside the results folder it names."""
    if not isinstance(run, dict):
        return None
    folder, name, top = (str(run.get(key) or "") for key in ("dir", "name", "results_dir"))
    folder = os.path.normpath(folder)
    if not (top and name) or "/" in name or name in (".", "..") or folder != os.path.normpath(os.path.join(top, name)):
        return None
    try:
        if os.path.islink(folder) or not os.path.isdir(folder) or not os.path.samefile(os.path.dirname(folder), top):
            return None
    except OSError:
        return None
    return dict(run, dir=folder)


def _fleet_report():
    # A package's __init__.py is the one file of this folder that Ansible
    # does not take for a plugin of its own.
    spec = importlib.util.spec_from_file_location(
        "lumaport_report", os.path.join(os.path.dirname(os.path.abspath(__file__)), "lumaport_report", "__init__.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "lumaport_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.rows = {}
        self.run = None
        self.lock = None
        self.owner = ""
        self.renewing = threading.Event()
        self.refused = False
        self.done = False
        self.run_hosts = []
        self.seen = {}
        self.in_play = set()
        self.pid = os.getpid()
        self.unpacked = None
        self.began = time.time()
        # Ctrl-C ends ansible-playbook without the closing statistics; SIGTERM
        # and SIGHUP take the same way out.
        atexit.register(self._interrupted)
        for signum in signals_to_end_on():
            signal.signal(signum, self._on_signal)

    def _on_signal(self, signum, frame):
        if os.getpid() != self.pid:
            # A worker forked from ansible-playbook: end as it would have.
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        raise KeyboardInterrupt

    def v2_playbook_on_play_start(self, play):
        self.in_play = set()
        if self.run_hosts:
            return
        try:
            inventory = play.get_variable_manager()._inventory
            self.run_hosts = [h.get_name() for h in inventory.get_hosts(play.hosts)]
        except Exception:  # noqa: BLE001 - the summary then covers the hosts seen
            pass

    def _take(self, result):
        """Each host's row, and the run's own state. A module's result may
        hold any facts its host likes, so the row comes from the role's
        set_fact only, and the run's folder, its lock and its unpacked
        release only from the controller-side task that the role marks for
        each (task variable _lumaport_state)."""
        task = result._task
        facts = (result._result or {}).get("ansible_facts") or {}
        action = getattr(task, "action", None)
        if action not in C._ACTION_SET_FACT and action != "lumaport_fleet":
            return
        row = facts.get("lumaport_summary")
        if isinstance(row, dict) and action in C._ACTION_SET_FACT:
            self.rows[result._host.get_name()] = dict(row)
        state = (getattr(task, "vars", None) or {}).get("_lumaport_state")
        if state == "run" and action in C._ACTION_SET_FACT:
            run = run_folder(facts.get("lumaport_run"))
            if run:
                self.run = run
        elif state == "lock" and action == "lumaport_fleet":
            lock = facts.get("lumaport_lock")
            if isinstance(lock, dict) and os.path.basename(str(lock.get("path") or "")) == ".run.lock":
                self.lock = str(lock["path"])
                self._keep_lease(str(lock.get("owner") or ""), lock.get("lease"))
        elif state == "unpacked" and action in C._ACTION_SET_FACT:
            unpacked = facts.get("_lumaport_release_unpacked")
            if isinstance(unpacked, str) and os.path.isabs(unpacked):
                self.unpacked = unpacked

    def _keep_lease(self, owner, lease):
        """A lock taken with a lease holds as long as this run renews it, a
        third of the lease at a time."""
        try:
            lease = int(lease or 0)
        except (TypeError, ValueError):
            lease = 0
        if not (owner and lease > 0) or self.owner:
            return
        self.owner = owner

        def renew():
            while not self.renewing.wait(max(1.0, lease / 3)):
                try:
                    kept = fleet.renew_lease(self.lock, owner, lease)
                except OSError as fault:
                    self._warn("the run lock %s was not renewed (%s); it is tried again" % (self.lock, fault))
                    continue
                if not kept:
                    if self.run:
                        with contextlib.suppress(OSError):
                            fleet.mark_lock_lost(self.run["dir"])
                    self._warn("the run lock %s was taken over by another run after its lease ran out: no new "
                               "migration starts in this run; those running are followed to their end" % self.lock)
                    return
        threading.Thread(target=renew, name="lumaport-lease", daemon=True).start()

    def v2_runner_on_start(self, host, task):
        # A host still waiting for its place in the window has started nothing,
        # nor has one whose role was only being included.
        if (getattr(task, "vars", None) or {}).get("_lumaport_waiting"):
            self.in_play.discard(host.get_name())
        elif task.action not in C._ACTION_ALL_INCLUDE_ROLE_TASKS:
            self.in_play.add(host.get_name())

    def v2_runner_on_ok(self, result):
        self._take(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if (getattr(result._task, "vars", None) or {}).get("_lumaport_refusal"):
            self.refused = True
        self.seen.setdefault(result._host.get_name(), "failed")

    def v2_runner_on_unreachable(self, result):
        self.seen[result._host.get_name()] = "unreachable"

    def v2_playbook_on_stats(self, stats):
        for host in stats.processed:
            summary = stats.summarize(host)
            if summary.get("unreachable"):
                self.seen[host] = "unreachable"
            elif summary.get("failures"):
                self.seen.setdefault(host, "failed")
        self._report(interrupted=False)

    def _interrupted(self):
        if os.getpid() == self.pid and not self.done:
            self._report(interrupted=True)

    def _remove_unpacked(self):
        # Only the run's own temporary folder, whatever the fact holds.
        if (self.unpacked and os.path.basename(self.unpacked).startswith("lumaport-release.")
                and not os.path.islink(self.unpacked)):
            shutil.rmtree(self.unpacked, ignore_errors=True)

    def _say(self, text):
        # After SIGHUP the terminal may be gone; the files are written first.
        try:
            self._display.display("\n".join(fleet.printable(line) for line in text.split("\n")))
        except OSError:
            pass

    def _html(self, csv_path, rows, title, folder=None, window=True):
        """The HTML report beside a CSV just written. `folder` holds each
        host's results (status.json, progress.csv); without it the page draws
        what the rows say. The run's window hides older runs of its hosts."""
        try:
            report = _fleet_report()
            hosts = {}
            for row in rows:
                host = str(row.get("host", ""))
                if folder and host and os.path.basename(host) == host and host not in (".", ".."):
                    hosts[host] = report.read_host(os.path.join(folder, host))
            report.write(report.path_beside(csv_path), rows, hosts, title,
                         (self.began, time.time()) if window else None)
        except Exception as fault:  # noqa: BLE001 - the CSV is what must come out
            self._warn("the HTML report beside %s was not written: %s" % (csv_path, fault))

    def _warn(self, text):
        try:
            self._display.warning(fleet.printable(text))
        except OSError:
            pass

    def _report(self, interrupted):
        self.done = True
        self._remove_unpacked()
        try:
            if not (self.refused or context.CLIARGS.get("check")):
                self._summarise(interrupted)
        finally:
            self.renewing.set()
            if self.lock:
                fleet.release_lock(self.lock, self.pid, self.owner)

    def _rows(self, kind, interrupted):
        """Every host of the run: its own line, or what kept it from one."""
        rows = dict(self.rows)
        for host in list(self.run_hosts) + sorted(self.seen):
            if host in rows or host == "localhost":
                continue
            result = self.seen.get(host) or ("interrupted" if interrupted and host in self.in_play
                                             else "not-attempted")
            rows[host] = {"host": host, "result": result, "kind": kind, "message": MESSAGES.get(result, "")}
        if self.run:
            for row in rows.values():
                row.setdefault("run", self.run.get("name", ""))
        return rows

    def _summarise(self, interrupted):
        kind = (self.run or {}).get("kind") or next((r.get("kind") for r in self.rows.values()), "clean")
        rows = self._rows(kind, interrupted)
        if not rows:
            return
        ordered = [rows[h] for h in sorted(rows)]
        columns = STATUS_COLUMNS if kind == "status" else COLUMNS
        written, trouble = self._write_tables(kind, rows, ordered, columns)
        try:
            self._display.banner("LUMAPORT SUMMARY")
        except OSError:
            pass
        self._say(table(ordered, columns))
        if written:
            self._say("written to %s" % " and ".join(written))
        for line in trouble:
            self._warn(line)

    def _write_tables(self, kind, rows, ordered, columns):
        """Writes the run's tables; gives the files written and what could
        not be written."""
        written, trouble = [], []
        name = FILES.get(kind, "summary.csv")
        if not self.run:
            folder = next((r.get("results_dir") for r in ordered if r.get("results_dir")), "")
            if folder:
                path = os.path.join(folder, name)
                fleet.write_csv(path, ordered, [key for key, _ in columns])
                written.append(path)
                self._html(path, ordered, "lumaport %s" % kind, None, window=False)
            return written, trouble
        own = os.path.join(self.run["dir"], name)
        fleet.write_csv(own, ordered, [key for key, _ in columns])
        written.append(own)
        # Only a migration or a clean runs something on the hosts; status.yml
        # and preflight.yml show where each host's last run stands.
        ran = kind in ("migrate", "clean")
        self._html(own, ordered, "lumaport run %s" % self.run.get("name", ""),
                   self.run["dir"] if ran else None, window=ran)
        _private(self.run["dir"])
        top = os.path.join(self.run.get("results_dir", ""), name)
        if kind != "migrate":
            fleet.write_csv(top, ordered, [key for key, _ in columns])
            written.append(top)
            self._html(top, ordered, "lumaport %s" % kind, self.run["dir"] if ran else None, window=ran)
            return written, trouble
        try:
            fleet.merge_into_view(top, rows, [key for key, _ in FLEET_COLUMNS])
            written.append(top)
        except fleet.FleetFileError as fault:
            trouble.append("the fleet view was not updated: %s; this run's lines are in %s" % (fault, own))
            return written, trouble
        try:
            view = fleet.read_view(top)
        except fleet.FleetFileError:
            view = {}
        self._html(top, [view[h] for h in sorted(view)], "lumaport fleet", self.run.get("results_dir", ""),
                   window=False)
        return written, trouble
