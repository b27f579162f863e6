"""The fleet's shared files on the control machine: the fleet view
(results/summary.csv), the CSV tables every playbook writes, the run lock of
a results folder and the window of migrations running at once.

Plain Python, so that the summary callback and the role's action plugins
load this one file by path, and the rules can be tested on their own. Every
file here is written whole (a temporary beside it, then a rename) under an
advisory lock on a guard file beside it: two processes never interleave
their writes, and a reader never sees half a file.
"""
import contextlib
import csv
import datetime
import fcntl
import io
import json
import os
import tempfile
import time

# Spreadsheet programs run a cell that starts with one of these as a formula.
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
# Results of a host that is migrated: a later run never starts it again.
MIGRATED = ("success", "success-with-differences", "success-with-errors", "already-migrated")
# Results that say nothing about a host: they never replace what the view
# knew of it.
NOTHING_DONE = ("not-attempted",)
INTERRUPTED = ("interrupted",)


class FleetFileError(Exception):
    """A shared file that cannot be read as what it should be; the message
    says what the operator does next."""


def text_of(value):
    """Any cell value as text that encodes: undecodable bytes and lone
    surrogates become backslash escapes instead of an error."""
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    text = value if isinstance(value, str) else str(value)
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def neutralised(value):
    """A cell as a spreadsheet may open it: one that would start a formula
    gets the usual leading apostrophe."""
    text = text_of(value)
    return "'" + text if text.startswith(FORMULA_START) else text


def restored(cell):
    """The cell as written before neutralised() (for reading back)."""
    if len(cell) > 1 and cell[0] == "'" and cell[1:].startswith(FORMULA_START):
        return cell[1:]
    return cell


# Characters that reorder the text around them on a terminal: a host's
# message must not make another host's line read backwards.
BIDI = frozenset(chr(code) for code in (0x061c, 0x200e, 0x200f, *range(0x202a, 0x202f), *range(0x2066, 0x206a)))


def printable(value):
    """Text for the terminal: control characters (C0, DEL, C1) and bidi
    controls escaped, so that a host's message cannot move the cursor,
    change colours or turn the line around."""
    out = []
    for char in text_of(value):
        code = ord(char)
        if code < 0x20 or 0x7f <= code < 0xa0:
            out.append("\\x%02x" % code)
        elif char in BIDI:
            out.append("\\u%04x" % code)
        else:
            out.append(char)
    return "".join(out)


@contextlib.contextmanager
def guarded(path):
    """Holds the advisory lock of `path` (on `path`.guard) for the block."""
    fd = os.open(path + ".guard", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def replace(path, text):
    """Writes `path` whole, readable by its owner only."""
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def point_link(path, target):
    """Makes `path` a symbolic link to `target`, in place of whatever link or
    file had that name (never of a folder), at once: a reader never finds
    the name missing."""
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, ".%s.%d.%s" % (os.path.basename(path), os.getpid(), time.monotonic_ns()))
    os.symlink(target, tmp)
    try:
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def csv_text(rows, columns):
    """CSV of `rows` (dicts) with a header of `columns` (keys), every cell
    neutralised and quoted as CSV requires."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([neutralised(row.get(key, "")) for key in columns])
    return out.getvalue()


def write_csv(path, rows, columns):
    with guarded(path):
        replace(path, csv_text(rows, columns))


def _decoded(raw, path):
    if raw.startswith(b"\xef\xbb\xbf"):
        return raw[3:].decode("utf-8", "replace")
    if raw.startswith((b"\xff\xfe", b"\xfe\xff")):
        return raw.decode("utf-16", "replace")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise FleetFileError(
            "%s is not UTF-8 (it was probably saved from a spreadsheet in another encoding): save it again "
            "as \"CSV UTF-8\", or move it away to start a new fleet view; it was left as it is" % path) from None


def read_view(path):
    """The fleet view as {host: row}; {} when there is none yet. A file saved
    back from a spreadsheet (a byte order mark, UTF-16, semicolons or tabs
    between cells, apostrophes before formulas) is read; one that cannot be
    read raises FleetFileError and is never touched."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return {}
    except OSError as fault:
        raise FleetFileError("%s cannot be read (%s); it was left as it is" % (path, fault.strerror)) from None
    text = _decoded(raw, path)
    if not text.strip():
        return {}
    head = text.splitlines()[0]
    for delimiter in (",", ";", "\t"):
        names = [restored(name.strip().strip('"')) for name in head.split(delimiter)]
        if "host" in names and "result" in names:
            break
    else:
        raise FleetFileError("%s has no \"host\" and \"result\" columns, so it is not a fleet view: move it away "
                             "to start a new one; it was left as it is" % path)
    try:
        reader = csv.DictReader(io.StringIO(text, newline=""), delimiter=delimiter)
        rows = [{restored(k or ""): restored(v or "") for k, v in row.items() if isinstance(v, str)}
                for row in reader]
    except csv.Error as fault:
        raise FleetFileError("%s is not a readable CSV (%s); it was left as it is" % (path, fault)) from None
    return {row["host"]: row for row in rows if row.get("host")}


def merged(old, rows):
    """The fleet view after a run: each host's latest line. Hosts the run
    did not cover keep theirs; a line that says the run did nothing for a
    host never replaces what was known, nor does an interrupted run replace
    a migrated host's line."""
    view = dict(old)
    for host, row in rows.items():
        before = view.get(host)
        if before and row.get("result") in NOTHING_DONE:
            continue
        if before and row.get("result") in INTERRUPTED and before.get("result") in MIGRATED:
            continue
        view[host] = row
    return [view[h] for h in sorted(view)]


def merge_into_view(path, rows, columns):
    """Reads, merges and writes the fleet view under its guard, so that two
    runs finishing at once both land. Raises FleetFileError (nothing
    written) when the view cannot be read."""
    with guarded(path):
        replace(path, csv_text(merged(read_view(path), rows), columns))


# The run lock of a results folder -------------------------------------------

def process_start(pid):
    """The start time of process `pid` in clock ticks since boot, or None
    when there is no such process. A pid and its start time name a process
    for good: a pid is reused, the pair is not."""
    try:
        with open("/proc/%d/stat" % int(pid)) as f:
            stat = f.read()
    except (OSError, ValueError):
        return None
    fields = stat.rsplit(")", 1)[-1].split()
    return fields[19] if len(fields) > 19 else None


def holder_alive(holder, now=None):
    """A lock taken with a lease holds until its lease runs out; one taken
    by a process, as long as that very process lives."""
    if isinstance(holder, dict) and "expires" in holder:
        expires = holder.get("expires")
        return (isinstance(expires, (int, float)) and not isinstance(expires, bool)
                and expires > (time.time() if now is None else now))
    return (isinstance(holder, dict) and holder.get("pid") is not None
            and process_start(holder["pid"]) == holder.get("start"))


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def describe(holder):
    if "expires" not in holder:
        return "%s, process %s of user %s, started %s" % (
            holder.get("playbook", "a playbook"), holder.get("pid"), holder.get("user", "?"), holder.get("since", "?"))
    expires = holder.get("expires")
    return "%s of user %s on %s%s, started %s, its lease running until %s" % (
        holder.get("playbook", "a playbook"), holder.get("user", "?"), holder.get("controller", "?"),
        " (AWX job %s)" % holder["job"] if holder.get("job") else "", holder.get("since", "?"),
        _utc(expires) if isinstance(expires, (int, float)) else "?")


_NOTHING = object()


def _move_aside(path, expected):
    """Moves the lock at `path` out of the way by a rename, which only one of
    several controllers wins for the same file. Gives None when what moved
    was `expected` (or nothing was there); else that record, another run's
    newer lock, which is put back."""
    aside = "%s.%s.aside" % (path, os.urandom(8).hex())
    try:
        os.rename(path, aside)
    except FileNotFoundError:
        return None
    try:
        moved = _read_json(aside)
        if moved == expected:
            return None
        with contextlib.suppress(OSError):
            os.link(aside, path)
        return moved or {}
    finally:
        with contextlib.suppress(OSError):
            os.unlink(aside)


def _create(path, record, over=_NOTHING):
    """Writes the lock whole where there was none (an atomic create, which
    also holds on a folder that controllers share, where the guard may not),
    or in place of the record `over` (one that ran out, or the caller's own).
    Gives None when written, else the holder that came first: of two runs
    that both found the same lease run out, one moves it aside and writes
    its own, and the other finds that one instead."""
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(record))
        if over is not _NOTHING:
            other = _move_aside(path, over)
            if other is not None:
                return other
        try:
            os.link(tmp, path)
        except FileExistsError:
            return _read_json(path) or {}
        return None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)


def take_lock(path, pid, user, playbook, now=None, lease=0, owner="", controller="", job=""):
    """Takes the run lock at `path` for process `pid`, or with `lease` > 0
    for `owner` until `lease` seconds from now (renew_lease() keeps it).
    Gives None when taken (or already held by `pid` or `owner`), else the
    holder that is alive. A lock whose process is gone, or whose lease ran
    out, is taken over."""
    stamp = now or datetime.datetime.now(datetime.timezone.utc)
    since = stamp.strftime("%Y-%m-%d %H:%M:%S UTC")
    with guarded(path):
        holder = _read_json(path)
        alive = holder_alive(holder, stamp.timestamp())
        if lease:
            if alive and holder.get("owner") != owner:
                return holder
            record = {"owner": owner, "lease": int(lease), "expires": stamp.timestamp() + int(lease), "user": user,
                      "playbook": playbook, "since": since, "controller": controller, "job": job}
            return _create(path, record, over=holder) if os.path.lexists(path) else _create(path, record)
        if alive and holder.get("pid") != pid:
            return holder
        if not (alive and holder.get("pid") == pid):
            replace(path, json.dumps({"pid": pid, "start": process_start(pid), "user": user,
                                      "playbook": playbook, "since": since}))
    return None


def renew_lease(path, owner, lease, now=None):
    """Moves the lease of `owner` on by `lease` seconds from now; False when
    the lock is no longer its own (taken over after its lease ran out).
    Without the guard: it runs beside forked workers, which would inherit a
    guard held at the moment of their fork."""
    holder = _read_json(path)
    if not (isinstance(holder, dict) and owner and holder.get("owner") == owner):
        return False
    # Swapped in as a take-over is, so that a take-over made since the read
    # is never written over.
    renewed = dict(holder, expires=(time.time() if now is None else now) + int(lease))
    return _create(path, renewed, over=holder) is None


# A run whose lease was taken over starts no more migrations: the other run
# now owns the results folder.
LOCK_LOST = ("the run lock was taken over by another run after its lease ran out: no new migration starts in "
             "this run")


def mark_lock_lost(run_dir):
    replace(os.path.join(run_dir, ".lock-lost"), LOCK_LOST + "\n")


def _lock_lost(ledger):
    return LOCK_LOST if os.path.exists(os.path.join(os.path.dirname(ledger), ".lock-lost")) else ""


def release_lock(path, pid, owner=""):
    """Removes the run lock if process `pid` holds it (with a lease: if
    `owner` does)."""
    with contextlib.suppress(OSError), guarded(path):
        holder = _read_json(path)
        if not isinstance(holder, dict):
            return
        if (holder.get("owner") == owner if owner else
                holder.get("pid") == pid and holder.get("start") == process_start(pid) and "expires" not in holder):
            os.unlink(path)


# What holds for a whole run ---------------------------------------------------

# Each is read once per run; the playbooks it matters to. A window, a count
# of failures, an unpacked release and a results folder serve all hosts.
FLEET_SETTINGS = {
    "lumaport_concurrency": ("migrate",),
    "lumaport_max_fail_percentage": ("migrate",),
    "lumaport_version": ("migrate", "preflight"),
    "lumaport_results_dir": ("migrate", "clean", "preflight", "status", "stop"),
}


def _same(name, one, other):
    if name == "lumaport_results_dir":
        return os.path.normpath(os.path.abspath(text_of(one))) == os.path.normpath(os.path.abspath(text_of(other)))
    try:
        return float(one) == float(other)
    except (TypeError, ValueError):
        return text_of(one).strip() == text_of(other).strip()


def disagreement(own, run, playbook, host=""):
    """The refusal of a host whose own value of a setting that holds for the
    whole run differs from the run's (`run`: {"host": the host it was read
    from, "settings": {name: value}}), or "". A value set per group would
    split the run: a lumaport_concurrency of 2 in one group's group_vars
    starved that group behind a window of 10."""
    settings = (run or {}).get("settings") or {}
    first = (run or {}).get("host", "")
    wrong = ["%s is %s for %s but %s for %s" % (name, text_of(own.get(name, "")) or "unset", host,
                                                 text_of(settings.get(name, "")) or "unset", first)
             for name, playbooks in FLEET_SETTINGS.items()
             if playbook in playbooks and name in settings and not _same(name, own.get(name, ""), settings[name])]
    if not wrong:
        return ""
    return ("%s, the run's first host: %s one value for the whole run (one window, one count of failures, one "
            "release, one results folder), so set it once for the fleet (the fleet group's group_vars, or -e), "
            "not per group or host" % ("; ".join(wrong), "each has" if len(wrong) > 1 else "it has"))


def forks_advice(forks, bound, hosts):
    """A warning when `forks` cannot keep a window of `bound` migrations full
    for `hosts` hosts, or "": each followed migration holds a fork for
    hours, and a host must hold one to take a place."""
    try:
        forks, bound, hosts = int(forks), int(bound), int(hosts)
    except (TypeError, ValueError):
        return ""
    if bound < 1 or hosts <= forks or forks >= bound + 1:
        return ""
    return ("forks is %d, below lumaport_concurrency (%d) plus one: at most %d hosts are worked on at once, so the "
            "window of %d migrations is not kept full; set forks (ansible.cfg or -f) to lumaport_concurrency plus "
            "2 to 5" % (forks, bound, forks, bound))


def awx_job(environ, variables):
    """The job's id when AWX (or Tower, Automation Controller) runs the
    playbook, else "". AWX hands every job the extra variables awx_job_id
    and tower_job_id, and JOB_ID beside AWX_HOST or INVENTORY_ID in its
    environment."""
    for name in ("awx_job_id", "tower_job_id"):
        if text_of(variables.get(name)).strip():
            return text_of(variables[name]).strip()
    if environ.get("JOB_ID") and (environ.get("AWX_HOST") or environ.get("INVENTORY_ID")):
        return environ["JOB_ID"]
    return ""


def _job_folder(playbook_dir):
    """The folder AWX makes for a job and throws away after it: the one that
    holds its checkout of the project ("project", /runner/project in an
    execution environment), or else the folder above the playbooks."""
    path = os.path.realpath(text_of(playbook_dir))
    probe = path
    while os.path.dirname(probe) != probe:
        if os.path.basename(probe) == "project":
            return os.path.dirname(probe) if os.path.dirname(probe) != "/" else probe
        probe = os.path.dirname(probe)
    return os.path.dirname(path) if os.path.dirname(path) != "/" else path


def state_refusal(job, results_dir, playbook_dir):
    """Under AWX, the refusal of a results folder that the job throws away,
    or "". The run lock, the window, the brake and the fleet view must
    outlive the job."""
    if not job:
        return ""
    results = os.path.realpath(text_of(results_dir))
    project = _job_folder(playbook_dir)
    if results != project and not results.startswith(project.rstrip("/") + "/"):
        return ""
    return ("this run is AWX job %s, and its results folder %s lies in the job's own folder %s, which AWX throws "
            "away with the job: the run lock, the window of migrations running at once, the brake of stop.yml and "
            "the fleet view would not outlive it. Set lumaport_results_dir to a folder on storage that every job "
            "sees (a volume mounted into the execution environment), outside the project" % (job, results, project))


# The window of migrations running at once -----------------------------------

def _ledger(path):
    data = _read_json(path)
    data = data if isinstance(data, dict) else {}
    for key in ("running", "started", "failed", "queue"):
        data.setdefault(key, [])
    data.setdefault("stop", "")
    if not isinstance(data.get("since"), dict):
        data["since"] = {}
    return data


def queue_for_slot(path, host, rank, now=None):
    """Puts the host in the line of hosts to start, at its place in the
    inventory (`rank`): places go in that order, whoever asks first. The
    moment it first got in line is kept: its wait for a place counts from
    there, not from whenever a fork came free to run its start."""
    with guarded(path):
        data = _ledger(path)
        data["queue"] = sorted([e for e in data["queue"] if e[1] != host] + [[int(rank), host]])
        data["since"].setdefault(host, time.time() if now is None else now)
        replace(path, json.dumps(data))


def waiting_since(path, host):
    """When the host got in line (epoch seconds), or None."""
    since = _ledger(path)["since"].get(host)
    return since if isinstance(since, (int, float)) and not isinstance(since, bool) else None


BRAKED = "stop.yml stopped the fleet's migrations: no new one starts in this run"


def _stop_reason(data, path, brake):
    return data["stop"] or _lock_lost(path) or (BRAKED if brake and os.path.exists(brake) else "")


def braked(path, brake=""):
    """Why no migration may start now: a stop recorded for the run, a run
    lock taken over, or the brake of stop.yml (a file at `brake`); "" when
    starts may go on."""
    return _stop_reason(_ledger(path), path, brake)


def running_in_window(results_dir):
    """The hosts that the window of the latest run in `results_dir` counts
    as running (the run going on, when there is one), for stop.yml to visit
    first: their copies share the uplink."""
    ledgers = []
    with contextlib.suppress(OSError), os.scandir(results_dir) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                with contextlib.suppress(OSError):
                    ledger = os.path.join(entry.path, ".window.json")
                    ledgers.append((os.stat(ledger).st_mtime, ledger))
    if not ledgers:
        return []
    return [host for host in _ledger(max(ledgers)[1])["running"] if isinstance(host, str)]


def take_slot(path, host, bound, brake="", force=False):
    """Gives the host one of `bound` places for a running migration:
    ("taken", []), ("full", hosts that hold the places or come first) or
    ("stopped", reason). `force` counts a migration found already running,
    whatever the bound. A file at `brake` (stop.yml) or a stop recorded for
    the run refuses every new start."""
    with guarded(path):
        data = _ledger(path)
        if host in data["running"]:
            return "taken", []
        ahead = [h for _, h in data["queue"]]
        ahead = ahead[:ahead.index(host)] if host in ahead else []
        if not force:
            stop = _stop_reason(data, path, brake)
            if stop:
                data["queue"] = [e for e in data["queue"] if e[1] != host]
                replace(path, json.dumps(data))
                return "stopped", stop
            if len(data["running"]) + len(ahead) >= int(bound):
                return "full", list(data["running"]) + ahead
        data["queue"] = [e for e in data["queue"] if e[1] != host]
        data["running"].append(host)
        if host not in data["started"]:
            data["started"].append(host)
        replace(path, json.dumps(data))
    return "taken", []


def leave_queue(path, host):
    """The host gave up waiting: it no longer holds back those after it."""
    with guarded(path):
        data = _ledger(path)
        data["queue"] = [e for e in data["queue"] if e[1] != host]
        replace(path, json.dumps(data))


def free_slot(path, host, still_running=False, failed=False, max_fail=None):
    """The host's migration has ended (or the run gives it up while it goes
    on: `still_running` keeps its place taken, for its copy still shares the
    uplink). A failure beyond `max_fail` per cent of the hosts started so
    far stops every later start; gives that reason, or ""."""
    with guarded(path):
        data = _ledger(path)
        if not still_running and host in data["running"]:
            data["running"].remove(host)
        if failed and host not in data["failed"]:
            data["failed"].append(host)
        if (failed and max_fail not in (None, "") and not data["stop"]
                and len(data["failed"]) * 100 > float(max_fail) * len(data["started"])):
            data["stop"] = ("%d of the %d hosts started failed, more than lumaport_max_fail_percentage (%s%%): "
                            "no other host starts in this run" % (len(data["failed"]), len(data["started"]),
                                                                  max_fail))
        replace(path, json.dumps(data))
        return data["stop"]


def view_of(path):
    """read_view() for a task: a view that cannot be read fails the task.
    Its cells come from hosts (their messages) and from whoever edited the
    file: marked unsafe, so that Ansible never templates them."""
    from ansible.errors import AnsibleFilterError
    from ansible.utils.unsafe_proxy import wrap_var
    try:
        return wrap_var(read_view(path))
    except FleetFileError as fault:
        raise AnsibleFilterError(str(fault)) from None


def printable_text(value):
    from ansible.utils.unsafe_proxy import wrap_var
    return wrap_var(printable(value))


class FilterModule:
    def filters(self):
        return {"lumaport_fleet_view": view_of, "lumaport_printable": printable_text,
                "lumaport_fleet_disagreement": disagreement}
