"""The fleet's summary: one table at the end of every run of migrate.yml or
clean.yml, printed and written as CSV into the results folder.

It is a callback rather than a last play because a last play does not run
once every host of a batch has failed, which is exactly when the table is
wanted. Each host's line comes from the fact `lumaport_summary` that the
lumaport_migrate role sets on every way out; a host that never got that far
(unreachable, or failed before the role began) still gets a line.
"""
import csv
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: lumaport_summary
    type: aggregate
    short_description: table and CSV of a fleet's lumaport runs
    description:
      - Gathers the lumaport_summary fact of each host and, at the end of the
        run, prints one table and writes summary.csv (clean-summary.csv for
        clean.yml) into the results folder.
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
    ("message", "message"),
]
FILES = {"migrate": "summary.csv", "clean": "clean-summary.csv"}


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
    out["copied_kib"] = _size(row.get("copied_kib"))
    out["throughput_kibps"] = _rate(row.get("throughput_kibps"))
    return {key: str(out.get(key, "")) for key, _ in COLUMNS}


def table(rows):
    cells = [[title for _, title in COLUMNS]] + [[shown(r)[key] for key, _ in COLUMNS] for r in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(COLUMNS) - 1)]
    lines = []
    for line in cells:
        head = "  ".join(cell.ljust(width) for cell, width in zip(line, widths))
        lines.append((head + "  " + line[-1]).rstrip())
    return "\n".join(lines)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "lumaport_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.rows = {}

    def _take(self, result):
        facts = (result._result or {}).get("ansible_facts") or {}
        row = facts.get("lumaport_summary")
        if isinstance(row, dict):
            self.rows[result._host.get_name()] = dict(row)

    def v2_runner_on_ok(self, result):
        self._take(result)

    def v2_playbook_on_stats(self, stats):
        if not self.rows and not stats.processed:
            return
        rows = dict(self.rows)
        kind = next((r.get("kind") for r in rows.values()), "migrate")
        for host in stats.processed:
            if host in rows or host == "localhost":
                continue
            summary = stats.summarize(host)
            result = "unreachable" if summary.get("unreachable") else "failed"
            rows[host] = {"host": host, "result": result, "kind": kind}
        ordered = [rows[h] for h in sorted(rows)]
        self._display.banner("LUMAPORT SUMMARY")
        self._display.display(table(ordered))
        folder = next((r.get("results_dir") for r in ordered if r.get("results_dir")), "")
        if not folder:
            return
        path = os.path.join(folder, FILES.get(kind, "summary.csv"))
        os.makedirs(folder, exist_ok=True)
        with open(path, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow([key for key, _ in COLUMNS])
            for row in ordered:
                writer.writerow([row.get(key, "") for key, _ in COLUMNS])
        self._display.display("written to %s" % path)
