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
`results/summary.csv`: the latest line of every host of the inventory, which
a run with --limit updates for its hosts only. A refused run (--check,
lumaport_redo without --limit) writes nothing.

It also removes the folder on the control machine into which the run
unpacked the release (the fact `_lumaport_release_unpacked`), for the same
reason: no last play would reach it every time.
"""
import atexit
import csv
import importlib.util
import os
import shutil
import time

from ansible import context
from ansible.plugins.callback import CallbackBase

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
# The fleet's view also says which run each line comes from.
FLEET_COLUMNS = COLUMNS[:-1] + [("run", "run"), COLUMNS[-1]]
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
         "status": "status.csv"}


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
    return {key: str(value) for key, value in out.items()}


def table(rows, columns=COLUMNS):
    cells = [[title for _, title in columns]] + [[shown(r).get(key, "") for key, _ in columns] for r in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns) - 1)]
    lines = []
    for line in cells:
        head = "  ".join(cell.ljust(width) for cell, width in zip(line, widths))
        lines.append((head + "  " + line[-1]).rstrip())
    return "\n".join(lines)


def _write(path, rows, columns):
    """Replaced in one step: an interrupted write leaves the older file."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow([key for key, _ in columns])
        for row in rows:
            writer.writerow([row.get(key, "") for key, _ in columns])
    os.replace(tmp, path)


def _read(path):
    try:
        with open(path, newline="", encoding="utf-8") as f:
            return {row["host"]: row for row in csv.DictReader(f) if row.get("host")}
    except (OSError, KeyError, csv.Error):
        return {}


def _fleet_report():
    # A package's __init__.py is the one file of this folder that Ansible
    # does not take for a plugin of its own.
    spec = importlib.util.spec_from_file_location(
        "lumaport_report", os.path.join(os.path.dirname(os.path.abspath(__file__)), "lumaport_report", "__init__.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def merged(old, rows, fleet):
    """The fleet's view: this run's lines over the older ones, for the hosts
    of the inventory (all of them when it is unknown)."""
    view = {host: row for host, row in old.items() if not fleet or host in fleet}
    view.update(rows)
    return [view[h] for h in sorted(view)]


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "lumaport_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.rows = {}
        self.run = None
        self.refused = False
        self.done = False
        self.run_hosts = []
        self.fleet_hosts = []
        self.seen = {}
        self.in_play = set()
        self.pid = os.getpid()
        self.unpacked = None
        self.began = time.time()
        # Ctrl-C ends ansible-playbook without the closing statistics.
        atexit.register(self._interrupted)

    def v2_playbook_on_play_start(self, play):
        self.in_play = set()
        if self.run_hosts:
            return
        try:
            inventory = play.get_variable_manager()._inventory
            self.run_hosts = [h.get_name() for h in inventory.get_hosts(play.hosts)]
            self.fleet_hosts = [h.get_name() for h in inventory.get_hosts(play.hosts, ignore_limits=True, ignore_restrictions=True)]
        except Exception:  # noqa: BLE001 - the summary then covers the hosts seen
            pass

    def _take(self, result):
        facts = (result._result or {}).get("ansible_facts") or {}
        row = facts.get("lumaport_summary")
        if isinstance(row, dict):
            self.rows[result._host.get_name()] = dict(row)
        run = facts.get("lumaport_run")
        if isinstance(run, dict) and run.get("dir"):
            self.run = dict(run)
        unpacked = facts.get("_lumaport_release_unpacked")
        if isinstance(unpacked, str):
            self.unpacked = unpacked

    def v2_runner_on_start(self, host, task):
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
        if self.unpacked and os.path.basename(self.unpacked).startswith("lumaport-release."):
            shutil.rmtree(self.unpacked, ignore_errors=True)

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
            self._display.warning("the HTML report beside %s was not written: %s" % (csv_path, fault))

    def _report(self, interrupted):
        self.done = True
        self._remove_unpacked()
        if self.refused or context.CLIARGS.get("check"):
            return
        rows = dict(self.rows)
        kind = next((r.get("kind") for r in rows.values()), "clean" if not self.run else "migrate")
        for host in list(self.run_hosts) + sorted(self.seen):
            if host in rows or host == "localhost":
                continue
            result = self.seen.get(host) or ("interrupted" if interrupted and host in self.in_play
                                             else "not-attempted")
            message = {
                "interrupted": "the playbook was stopped; a migration started goes on, and the next run follows it",
                "not-attempted": "the run did not reach this host",
            }.get(result, "")
            rows[host] = {"host": host, "result": result, "kind": kind, "message": message}
        if not rows:
            return
        for row in rows.values():
            if self.run:
                row.setdefault("run", self.run.get("name", ""))
        ordered = [rows[h] for h in sorted(rows)]
        self._display.banner("LUMAPORT SUMMARY")
        columns = STATUS_COLUMNS if kind == "status" else COLUMNS
        self._display.display(table(ordered, columns))
        if self.run:
            folder = self.run.get("results_dir", "")
            _write(os.path.join(self.run["dir"], "summary.csv"), ordered, COLUMNS)
            self._html(os.path.join(self.run["dir"], "summary.csv"), ordered,
                       "lumaport run %s" % self.run.get("name", ""), self.run["dir"])
            path = os.path.join(folder, "summary.csv")
            view = merged(_read(path), rows, set(self.fleet_hosts))
            _write(path, view, FLEET_COLUMNS)
            self._html(path, view, "lumaport fleet", folder, window=False)
            self._display.display("written to %s and %s" % (os.path.join(self.run["dir"], "summary.csv"), path))
            return
        folder = next((r.get("results_dir") for r in ordered if r.get("results_dir")), "")
        if folder:
            path = os.path.join(folder, FILES.get(kind, "summary.csv"))
            _write(path, ordered, columns)
            # Only a clean runs something on the hosts; status.yml shows
            # where each host's last run stands, whenever it ran.
            self._html(path, ordered, "lumaport %s" % kind, folder if kind == "clean" else None,
                       window=kind == "clean")
            self._display.display("written to %s" % path)
