"""Filters of the lumaport_migrate role.

They run on the control machine and read what the program leaves in its
folder on each host (client.json, status.json, last-pass-changes.txt, its
console), so that the tasks stay plain YAML and the rules that decide a
host's fate live in one place that can be read and tested on its own.
"""
import datetime
import functools
import json
import os
import re

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
ERROR_LINE = re.compile(r"\x1b\[0;0;31m(.*?)\x1b\[0m")
WARNING_LINE = re.compile(r"\x1b\[0;0;33m(.*?)\x1b\[0m")
STAMP = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ")
# The pre-flight's closing list, and the program's refusal of a folder whose
# last migration succeeded.
PREFLIGHT_BLOCKS = "Not ready to migrate; what blocks:"
FINISHED_REFUSAL = "The last migration from this folder "
# "2024-05-01T10:00:00Z" and the like; compared on the seconds only, since a
# fraction would sort after "Z" as text.
SECOND = 19
ENDED = ("success", "failed", "stopped")
# A migration that ended well but that the operator must look at: a later
# run keeps saying so until the operator accepts it on purpose.
KEPT = ("success-with-differences", "success-with-errors")
MIGRATED = ("success",) + KEPT + ("already-migrated",)
# How the fleet view remembers that the operator accepted a kept result.
ACCEPTED = "accepted on purpose (lumaport_accept_differences): "
# Folders that hold other software; a program folder is made 0700.
SYSTEM_FOLDERS = ("/", "/opt", "/root", "/usr", "/var", "/home", "/etc", "/srv", "/tmp", "/boot", "/bin", "/sbin",
                  "/lib", "/usr/local", "/var/lib")


def to_program_json(tree):
    """JSON as the program writes client.json: members sorted, one tab per
    level, no final line break. The operator then sees one form of the file
    whoever wrote it last."""
    return json.dumps(tree, indent="\t", sort_keys=True, ensure_ascii=False)


# client.json's Client members that the program writes itself: the access
# data of a target in migration mode, and the pass count and compression
# choice that a stopped copy resumes with. The inventory's options are
# everything else in Client.
PROGRAM_WRITES = (("Rsync", "RemoteIp"), ("Rsync", "Password"))
RESUME_WRITES = (("Rsync", "Count"), ("Rsync", "CompressChoice"))


def _count_is_derived(value):
    """True for a Count that leaves the number of passes to the program
    (anything but a number above 0 and at most 10)."""
    return isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value <= 10


def _found(tree, path):
    """(True, value) at `path` in nested dicts, or (False, None)."""
    for key in path:
        if not isinstance(tree, dict) or key not in tree:
            return False, None
        tree = tree[key]
    return True, tree


def _held(options, path):
    """The options set `path`, or a value above it that replaces it."""
    for key in path:
        if not isinstance(options, dict):
            return True
        if key not in options:
            return False
        options = options[key]
    return True


def _leaves(tree, path=()):
    if isinstance(tree, dict) and tree:
        for key, value in tree.items():
            yield from _leaves(value, path + (key,))
    elif path:
        yield path, tree


def _merged(base, over):
    out = dict(base) if isinstance(base, dict) else {}
    for key, value in (over or {}).items():
        out[key] = _merged(out.get(key), value) if isinstance(value, dict) else value
    return out


def _shown_key(key):
    return "".join(c if c.isprintable() else "\\u%04x" % ord(c) for c in str(key))


def client_config(now, template, options):
    """client.json as the role writes it, and the Client options it took out
    (their paths): {"config": ..., "removed": [...]}. Client is the release's
    template with the inventory's options over it, so that an option taken
    out of the inventory leaves the host too (a PostScript left behind would
    restart services after a cut-over); the program's own access data, and
    the pass count of a stopped copy, carry over unless the inventory sets
    them. Everything outside Client (Migrate, Target, members the role does
    not know) stays as the file holds it."""
    template = template if isinstance(template, dict) else {}
    if not isinstance(now, dict) or not now:
        return {"config": _merged(template, {"Client": options or {}}), "removed": []}
    before = now.get("Client") if isinstance(now.get("Client"), dict) else {}
    client = _merged(template.get("Client"), options or {})
    migrate = now.get("Migrate") if isinstance(now.get("Migrate"), dict) else {}
    resumes = migrate.get("State") == "File Transmission Stopped" or migrate.get("Stage") in ("stage1", "stage2")
    for path in PROGRAM_WRITES + (RESUME_WRITES if resumes else ()):
        found, value = _found(before, path)
        # A Count the program derives itself (0, the usual setting) resumes
        # with the count it derived: derived again, a resumed copy would get
        # another number of passes, and the pre-script another place.
        derived = path == ("Rsync", "Count") and _count_is_derived(_found(options or {}, path)[1])
        if found and (derived or not _held(options or {}, path)):
            client = _merged(client, functools.reduce(lambda inner, key: {key: inner}, reversed(path), value))
    removed = sorted(".".join(("Client",) + tuple(_shown_key(k) for k in path)) for path, value in _leaves(before)
                     if not _held(options or {}, path) and _found(client, path) != (True, value))
    return {"config": dict(now, Client=client), "removed": removed}


def finished(client):
    """True when client.json records a migration that ended well. A staged
    run's second step also records "succ" but leaves the release to do."""
    migrate = (client or {}).get("Migrate") or {}
    if not isinstance(migrate, dict):
        return False
    return (migrate.get("Result") == "succ" and migrate.get("State", "") in ("", None)
            and migrate.get("Stage", "") in ("", None, "stage3"))


def release_failed(client, found):
    """True when client.json records a finished copy but the run that
    recorded it did not end well: its target was never released (taking it
    out of migration mode failed, or the run died during the release). Such
    a host is neither migrated nor to be copied again on its own: the
    operator cleans it and migrates it again. `found` is poll()'s answer for
    the status file as it is now."""
    if not finished(client):
        return False
    found = found or {}
    status = found.get("status") or {}
    if not status or found.get("phase") == "running":
        return False
    # A clean-up that never finished (killed, the machine restarted) has not
    # released the target either.
    return status.get("State") != "success"


def release_advice(status):
    """The message of a host whose target was never released: the program's
    own words, and what the operator does next."""
    status = status if isinstance(status, dict) else {}
    said = status.get("Message") or ("the run died during the release" if status.get("State") == "running"
                                      else "the release did not succeed")
    return ("%s The copy finished but the target is still in migration mode: run clean.yml --limit for "
            "this host, then migrate.yml again." % said)


def _coloured_lines(console, colour):
    lines = []
    for raw in (console or "").splitlines():
        match = colour.search(raw)
        if match:
            lines.append(STAMP.sub("", ANSI.sub("", match.group(1))).strip())
    return lines


def error_lines(console):
    """The console's error lines (red), as plain text without time stamp."""
    return _coloured_lines(console, ERROR_LINE)


def warning_lines(console):
    """The console's warnings (yellow), each once, as plain text without
    time stamp."""
    return list(dict.fromkeys(_coloured_lines(console, WARNING_LINE)))


def preflight_blockers(console):
    """What the pre-flight's closing list names as blocking a run."""
    lines = error_lines(console)
    if PREFLIGHT_BLOCKS not in lines:
        return []
    return lines[lines.index(PREFLIGHT_BLOCKS) + 1:]


def only_the_success_blocks(console):
    """True when the one thing that blocks the pre-flight is the recorded
    success of the last migration, which lumaport_redo clears right before
    its launch."""
    blockers = preflight_blockers(console)
    return bool(blockers) and all(line.startswith(FINISHED_REFUSAL) for line in blockers)


def plain_lines(console, last=0):
    """Console lines without colours and time stamps; the self-replacing
    status lines (no time stamp) are dropped. `last` keeps only the tail."""
    out = []
    for raw in (console or "").splitlines():
        line = ANSI.sub("", raw)
        if STAMP.match(line):
            out.append(STAMP.sub("", line))
    return out[-last:] if last else out


def _parse_time(text):
    if not isinstance(text, str) or len(text) < SECOND:
        return None
    try:
        return datetime.datetime.strptime(text[:SECOND], "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return None


def poll(stdout, since="", launched=0, start_timeout=60):
    """Where a run stands, from the follow task's output: a JSON object
    {"now": epoch, "status": status.json or null, "alive": bool}.

    `since` (RFC 3339, UTC) is the launch time: a status file older than it
    belongs to an earlier run and does not count. Gives {"phase", "status"}
    with phase one of:
      waiting   no status of this run yet
      lost      still none `start_timeout` seconds after the launch
      running   the run goes on
      vanished  the file says running but its process is gone
      ended     the run has ended; its outcome is in the status
    """
    try:
        data = json.loads(stdout)
    except (TypeError, ValueError):
        return {"phase": "waiting", "status": {}}
    status = data.get("status")
    fresh = isinstance(status, dict) and status.get("Kind") != "clean"
    if fresh and since:
        started, launch = _parse_time(status.get("StartedAt")), _parse_time(since)
        fresh = started is not None and launch is not None and started >= launch
    if not fresh:
        late = launched and int(data.get("now", 0)) - int(launched) > int(start_timeout)
        return {"phase": "lost" if late else "waiting", "status": {}}
    state = status.get("State")
    if state in ENDED:
        return {"phase": "ended", "status": status}
    if data.get("alive"):
        return {"phase": "running", "status": status}
    return {"phase": "vanished", "status": status}


def progress(status):
    """One line on a run that goes on, for the follow's output."""
    status = status if isinstance(status, dict) else {}
    parts = [status.get("Stage") or "starting"]
    if status.get("Passes"):
        parts.append("pass %s/%s" % (status.get("Pass", "?"), status["Passes"]))
    if isinstance(status.get("Progress"), (int, float)):
        parts.append("%d%%" % status["Progress"])
    if isinstance(status.get("RateKiBps"), (int, float)):
        parts.append("%.1f MiB/s" % (status["RateKiBps"] / 1024))
    if isinstance(status.get("EtaSeconds"), (int, float)):
        eta = int(status["EtaSeconds"])
        parts.append("%02d:%02d:%02d left" % (eta // 3600, eta % 3600 // 60, eta % 60))
    return ", ".join(parts)


def changes_count(text):
    """Files still changing in the last pass, from last-pass-changes.txt: one
    "<bytes>\\t<path>" line per file, largest first. A list cut short starts
    with a "# <count> files changed ..." line that gives the whole count."""
    listed = 0
    for line in (text or "").splitlines():
        header = re.match(r"#\s*(\d+)\s", line)
        if header:
            return int(header.group(1))
        if re.match(r"\d+\t", line):
            listed += 1
    return listed


def verified(status):
    """The verification's outcome as the summary shows it: "identical",
    "differs N", "failed", or empty when the run did not verify."""
    outcome = status.get("Verify")
    if outcome == "differs":
        count = status.get("VerifyDifferences")
        return "differs %d" % count if isinstance(count, int) else "differs"
    return outcome if outcome in ("identical", "failed") else ""


def _seconds(value):
    return int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else ""


def _with_cut(message, cut):
    if not cut:
        return message
    return "%s (%s)" % (message, cut) if message not in (None, "") else "(%s)" % cut


def _count(value):
    """A whole number the program wrote, or None for anything else."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != value or abs(value) > 1e15:
        return None
    return int(value)


def uncopied(status):
    """The paths rsync could not copy on the last pass (0 when none)."""
    count = _count((status if isinstance(status, dict) else {}).get("UncopiedPaths"))
    return count if count and count > 0 else 0


def copy_warnings(status):
    """What a run that counts as a success must still tell the operator: a
    pre-script that failed or did not run (the copy may hold what the
    services wrote meanwhile) and paths rsync could not copy."""
    status = status if isinstance(status, dict) else {}
    notes = []
    script = _count(status.get("PreScriptStatus"))
    if script is not None:
        notes.append(("the pre-script did not run" if script == -1 else "the pre-script failed with status %d"
                      % script) + ": the copy was made while the services it stops may have been running")
    paths = uncopied(status)
    if paths:
        notes.append("rsync could not copy %d paths on the last pass (the first are named in console.out, all in "
                     "rsync.log in the program folder)" % paths)
    return notes


def _with_warnings(message, notes):
    if not notes:
        return message
    said = "Warning: %s." % "; ".join(notes)
    return "%s %s" % (message, said) if message not in (None, "") else said


def summary_row(status, host, result, changes="", message="", results_dir="", kind="migrate", folder="", cut=""):
    """One line of the fleet's summary, from the run's final status. A
    migration whose verification found differences, or whose last pass left
    paths uncopied, is not a plain success. `folder` is the program folder
    the line is about; `cut` names the files that the results keep only in
    part."""
    status = status if isinstance(status, dict) else {}
    if result == "success" and status.get("Verify") == "differs":
        result = "success-with-differences"
    elif result == "success" and uncopied(status):
        result = "success-with-errors"
    started, updated = _parse_time(status.get("StartedAt")), _parse_time(status.get("UpdatedAt"))
    duration = int((updated - started).total_seconds()) if started and updated else None
    copied = status.get("TransmittedKiB")
    copied = int(copied) if isinstance(copied, (int, float)) else None
    throughput = None
    if copied is not None and duration:
        throughput = round(copied / duration, 1)
    return {
        "kind": kind,
        "host": host,
        "result": result,
        "exit_code": status.get("ExitCode", ""),
        "duration_s": "" if duration is None else duration,
        "copied_kib": "" if copied is None else copied,
        "throughput_kibps": "" if throughput is None else throughput,
        "changing_files": "" if changes in (None, "") else changes,
        "verified": verified(status),
        "downtime_s": _seconds(status.get("DowntimeSeconds")),
        "last_pass_s": _seconds(status.get("LastPassSeconds")),
        "message": _with_cut(_with_warnings(message or status.get("Message", ""), copy_warnings(status)), cut),
        "results_dir": results_dir,
        "lumaport_dir": folder,
    }


def status_row(stdout, host, results_dir=""):
    """One line of status.yml's table, from the probe's output: the last
    run as its status file tells, whatever its kind."""
    try:
        data = json.loads(stdout)
    except (TypeError, ValueError):
        data = {}
    status = data.get("status") if isinstance(data.get("status"), dict) else {}
    state = status.get("State") or "no-run"
    if state == "running" and not data.get("alive"):
        state = "vanished"
    rate = status.get("RateKiBps")
    return {
        "kind": "status",
        "host": host,
        "result": state,
        "run_kind": status.get("Kind", ""),
        "stage": status.get("Stage", ""),
        "progress": status.get("Progress", ""),
        "throughput_kibps": rate if isinstance(rate, (int, float)) else "",
        "eta_s": _seconds(status.get("EtaSeconds")),
        "exit_code": status.get("ExitCode", ""),
        "updated_at": status.get("UpdatedAt", ""),
        "started_at": status.get("StartedAt", ""),
        "message": _with_warnings(status.get("Message", ""), copy_warnings(status)) if state != "vanished"
        else "the run ended without a final status (killed or crashed)",
        "results_dir": results_dir,
    }


def _looked(stdout):
    try:
        data = json.loads(stdout)
    except (TypeError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def _folder(path):
    return os.path.normpath(path or "/") if (path or "").startswith("/") else (path or "")


def looked_host(stdout):
    """What a look tells of the host itself: its release architecture
    (uname -m), and its clock when it looked, in seconds (`now`) and as an
    RFC 3339 time (`now_utc`)."""
    looked = _looked(stdout)
    try:
        now = int(looked.get("now"))
    except (TypeError, ValueError, OverflowError):
        now = 0
    try:
        now_utc = datetime.datetime.fromtimestamp(now, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    except (ValueError, OverflowError, OSError):
        now, now_utc = 0, ""
    return {"arch": arch_of(str(looked.get("machine") or "")), "now": now, "now_utc": now_utc if now > 0 else ""}


def folder_refusal(folder, stdout):
    """Why the program folder may not be used, or "". The role makes it 0700
    and the program keeps credentials in it: it must be a folder of its own,
    never a system folder nor one that holds someone else's files, and only
    root may change it or any folder above it."""
    looked = _looked(stdout)
    for path in {_folder(folder), _folder(looked.get("dir"))}:
        if path in SYSTEM_FOLDERS or not path.startswith("/"):
            return ("lumaport_dir %s is not a folder of its own (the role makes it 0700 and fills it): "
                    "set lumaport_dir to a new folder such as /opt/migrate" % folder)
    if looked.get("loose"):
        return ("lumaport_dir %s lies below %s, which users other than root can write (or which is not root's): "
                "they could swap what the program runs as root; set lumaport_dir to a folder below root's own, "
                "such as /opt/migrate" % (folder, looked["loose"]))
    if looked.get("foreign"):
        return ("lumaport_dir %s holds %s entries not owned by root, or is not root's itself: the role runs the "
                "program from it as root and keeps credentials in it; set lumaport_dir to a new folder such as "
                "/opt/migrate" % (folder, looked["foreign"]))
    if looked.get("entries") and not looked.get("owned"):
        return ("lumaport_dir %s holds %s files that the role did not put there: set lumaport_dir to a new "
                "or empty folder such as /opt/migrate" % (folder, looked["entries"]))
    return ""


def _kept(fleet_row, status):
    """The result a migrated host keeps showing from the run that migrated
    it (None for a plain success), and whether the operator accepted it. The
    host's line in the fleet view says so; where it does not (a new view, a
    line of a run that could not look), the status that the host keeps."""
    said = fleet_row.get("result", "")
    if said in KEPT:
        return said, False
    shown = summary_row(status, "", "success")["result"]
    accepted = said == "already-migrated" and str(fleet_row.get("message", "")).startswith(ACCEPTED)
    return (shown if shown in KEPT else None), accepted


KEPT_ADVICE = {
    "success-with-differences": "whose verification found differences: read verify-report.txt in its results",
    "success-with-errors": "whose last pass left paths that rsync could not copy: read rsync.log in the program "
                           "folder",
}


def _migrated(client_status, fleet_row, folder, accept):
    """The outcome of a host whose client.json records a finished migration."""
    kept, accepted = _kept(fleet_row, client_status)
    outcome = {"result": "already-migrated", "status": client_status, "dir": folder,
               "message": "client.json records a finished migration (set lumaport_redo to run it again)"}
    if kept and (accepted or accept):
        outcome["message"] = ACCEPTED + "client.json records a finished migration %s" % KEPT_ADVICE[kept]
    elif kept:
        run = fleet_row.get("run") if fleet_row.get("result") == kept else ""
        outcome.update(result=kept, message=(
            "client.json records a finished migration%s %s; then accept it on purpose with -e "
            "lumaport_accept_differences=true" % (" (run %s)" % run if run else "", KEPT_ADVICE[kept])))
    return outcome


def verdict(client, stdout, fleet_row=None, folder="", redo=False, accept=False):
    """What a look at the host decides, the same before the first start and
    right before each later one: {"found", "running", "outcome"}, where
    `outcome` is None when the host is to be started (or followed), else the
    result that sums it up without touching it. `stdout` is the probe's
    output, `fleet_row` the host's line of the fleet view before this run.
    A migration that ended with differences or uncopied paths keeps its
    result on every later run until `accept` (the operator's word)."""
    found = poll(stdout)
    raw = _looked(stdout).get("status")
    raw = raw if isinstance(raw, dict) else {}
    running = found["phase"] == "running"
    answer = {"found": found, "running": running, "outcome": None}
    if running:
        return answer
    seen = dict(found, status=raw) if raw.get("Kind") == "clean" else found
    if release_failed(client, seen):
        message = (release_advice(found["status"]) if raw.get("Kind") != "clean" else
                   "A clean-up (clean.yml) ended before it finished; the target is still in migration mode: "
                   "run clean.yml --limit for this host again, then migrate.yml.")
        answer["outcome"] = {"result": "release-failed", "status": found["status"], "message": message,
                             "dir": folder}
        return answer
    fleet_row = fleet_row if isinstance(fleet_row, dict) else {}
    if not redo and finished(client):
        answer["outcome"] = _migrated(found["status"], fleet_row, folder, accept)
        return answer
    before = fleet_row.get("lumaport_dir", "")
    if (not redo and before and _folder(before) != _folder(folder)
            and fleet_row.get("result") in MIGRATED + ("release-failed",)):
        result = fleet_row.get("result")
        result = result if result == "release-failed" or (result in KEPT and not accept) else "already-migrated"
        answer["outcome"] = {"result": result, "status": {}, "dir": before, "message": (
            "its last line (%s, run %s) was written with lumaport_dir %s, and lumaport_dir is now %s: not "
            "started. Set lumaport_dir back to go on there, or migrate it again on purpose with -e "
            "lumaport_redo=true --limit for this host" % (fleet_row.get("result"), fleet_row.get("run", "?"),
                                                           before, folder))}
        return answer
    refusal = folder_refusal(folder, stdout)
    if refusal:
        answer["outcome"] = {"result": "error", "status": {}, "message": refusal, "dir": folder}
    return answer


def arch_of(machine):
    """The release architecture for `uname -m`."""
    machine = (machine or "").strip()
    if machine in ("x86_64", "amd64"):
        return "x86_64"
    if re.fullmatch(r"i[3-6]86", machine):
        return "i386"
    return machine


def _data(rule):
    """The filter as the tasks see it: what it gives back comes from hosts
    (status.json, client.json, the console, the fleet view), and a task that
    stores it with set_fact would have Ansible template it again whenever a
    later task reads it. Marked unsafe, it stays text."""
    @functools.wraps(rule)
    def filtered(*args, **kwargs):
        from ansible.utils.unsafe_proxy import wrap_var
        return wrap_var(rule(*args, **kwargs))
    return filtered


class FilterModule:
    def filters(self):
        return {name: _data(rule) for name, rule in self._rules().items()}

    @staticmethod
    def _rules():
        return {
            "lumaport_json": to_program_json,
            "lumaport_client_config": client_config,
            "lumaport_finished": finished,
            "lumaport_release_failed": release_failed,
            "lumaport_release_advice": release_advice,
            "lumaport_error_lines": error_lines,
            "lumaport_warning_lines": warning_lines,
            "lumaport_only_the_success_blocks": only_the_success_blocks,
            "lumaport_plain_lines": plain_lines,
            "lumaport_poll": poll,
            "lumaport_changes_count": changes_count,
            "lumaport_summary_row": summary_row,
            "lumaport_arch": arch_of,
            "lumaport_progress": progress,
            "lumaport_status_row": status_row,
            "lumaport_verdict": verdict,
        }
