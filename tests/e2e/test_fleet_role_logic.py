"""The fleet role's own logic, called directly: the filters that decide a
host's fate from what the program left on it, and the summary callback's
table, files and lines for hosts the run never finished. The playbook runs
in test_fleet.py take 20-60 s each; these take milliseconds."""
import csv
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

ANSIBLE_DIR = pathlib.Path(__file__).resolve().parents[2] / "ansible"
sys.path.insert(0, str(ANSIBLE_DIR / "roles" / "lumaport_migrate" / "filter_plugins"))
sys.path.insert(0, str(ANSIBLE_DIR / "callback_plugins"))
# After the filters: both folders hold a lumaport_fleet.py.
sys.path.append(str(ANSIBLE_DIR / "roles" / "lumaport_migrate" / "action_plugins"))
import lumaport as filters  # noqa: E402
import lumaport_probe as probe  # noqa: E402
import lumaport_summary as summary  # noqa: E402

RED, BLUE, END = "\x1b[0;0;31m", "\x1b[0;0;34m", "\x1b[0m"
CONSOLE = (f"{BLUE}[2024-05-01 10:00:00] Start lumaport 2.1.3{END}\n"
           "[2024-05-01 10:00:01] Check environment...\n"
           "[####      ] 40% | 00:00:07\n"
           f"{RED}[2024-05-01 10:00:09] Files transmission failed.{END}\n"
           f"{RED}[2024-05-01 10:00:09] Migration failed.{END}\n"
           "[2024-05-01 10:00:09] Exit.\n")


def test_program_json_has_the_programs_own_form():
    text = filters.to_program_json({"b": {"z": 1, "a": "é"}, "a": []})
    assert text == '{\n\t"a": [],\n\t"b": {\n\t\t"a": "é",\n\t\t"z": 1\n\t}\n}'


@pytest.mark.parametrize("migrate, done", [
    ({"Result": "succ", "State": "", "Stage": ""}, True),
    ({"Result": "succ", "State": "", "Stage": "stage3"}, True),
    # The staged run's second step leaves the release to do.
    ({"Result": "succ", "State": "", "Stage": "stage2"}, False),
    ({"Result": "succ", "State": "File Transmission Stopped", "Stage": ""}, False),
    ({"Result": "fail", "State": "", "Stage": ""}, False),
    ("succ", False),
    (None, False),
])
def test_a_host_counts_as_migrated_only_when_the_whole_run_ended_well(migrate, done):
    assert filters.finished({"Migrate": migrate}) is done


def test_console_lines_lose_colours_stamps_and_status_lines():
    assert filters.error_lines(CONSOLE) == ["Files transmission failed.", "Migration failed."]
    assert filters.plain_lines(CONSOLE) == ["Start lumaport 2.1.3", "Check environment...",
                                            "Files transmission failed.", "Migration failed.", "Exit."]
    assert filters.plain_lines(CONSOLE, last=2) == ["Migration failed.", "Exit."]
    assert filters.plain_lines(None) == [] and filters.error_lines("") == []


def red(text):
    return f"{RED}[2024-05-01 10:00:09] {text}{END}\n"


SUCCESS = ("The last migration from this folder succeeded at 2024-04-30T22:10:00Z; a new run would format "
           "the target's disks again and copy over it.")
GRUB_MISSING = "Cannot find grub-install or grub2-install."


# A pre-flight over a finished host, as lumaport_redo sees it: ready when
# the recorded success, which the role clears before the launch, is all
# that blocks.
@pytest.mark.parametrize("console, only_success", [
    (red(SUCCESS) + red("Not ready to migrate; what blocks:") + red("  " + SUCCESS), True),
    (red(SUCCESS) + red(GRUB_MISSING) + red("Not ready to migrate; what blocks:") + red("  " + SUCCESS)
     + red("  " + GRUB_MISSING), False),
    (red(GRUB_MISSING) + red("Not ready to migrate; what blocks:") + red("  " + GRUB_MISSING), False),
    # The refusal without the closing list: a run, not a pre-flight.
    (red(SUCCESS), False),
    ("[2024-05-01 10:00:09] Ready to migrate.\n", False),
])
def test_a_redo_pre_flight_sees_past_only_the_recorded_success(console, only_success):
    assert filters.only_the_success_blocks(console) is only_success


@pytest.mark.parametrize("status, line", [
    ({}, "starting"),
    ({"Stage": "sync", "Passes": 2, "Pass": 1, "Progress": 42, "RateKiBps": 2048, "EtaSeconds": 3725},
     "sync, pass 1/2, 42%, 2.0 MiB/s, 01:02:05 left"),
    # Values of the wrong type are left out rather than shown wrong.
    ({"Stage": "verify", "Progress": "42", "RateKiBps": None}, "verify"),
    ("not a status", "starting"),
])
def test_progress_line_of_a_run_that_goes_on(status, line):
    assert filters.progress(status) == line


def test_summary_row_figures_from_the_final_status():
    status = {"StartedAt": "2024-05-01T10:00:00Z", "UpdatedAt": "2024-05-01T10:01:40.900Z",
              "TransmittedKiB": 2500, "ExitCode": 0, "Message": "Migrate successfully."}
    row = filters.summary_row(status, "alpha", "success", changes=3, results_dir="/r")
    assert (row["duration_s"], row["copied_kib"], row["throughput_kibps"]) == (100, 2500, 25.0)
    assert (row["changing_files"], row["message"], row["exit_code"]) == (3, "Migrate successfully.", 0)
    # No times, no throughput; a count of 0 changing files stays 0.
    empty = filters.summary_row({"TransmittedKiB": 10}, "bravo", "failed", changes=0, message="why")
    assert (empty["duration_s"], empty["throughput_kibps"], empty["changing_files"]) == ("", "", 0)
    assert empty["message"] == "why"
    assert filters.summary_row(None, "charlie", "unreachable")["changing_files"] == ""


@pytest.mark.parametrize("probe, state, message", [
    ("", "no-run", ""),
    (json.dumps({"status": None, "alive": False}), "no-run", ""),
    (json.dumps({"status": {"State": "running", "Kind": "migrate", "Message": "m"}, "alive": True}), "running", "m"),
    (json.dumps({"status": {"State": "running", "Kind": "migrate", "Message": "m"}, "alive": False}), "vanished",
     "the run ended without a final status (killed or crashed)"),
    (json.dumps({"status": {"State": "stopped", "ExitCode": 6, "EtaSeconds": True}, "alive": False}), "stopped", ""),
])
def test_status_row_tells_a_vanished_run_from_a_running_one(probe, state, message):
    row = filters.status_row(probe, "alpha")
    assert (row["result"], row["message"]) == (state, message)
    assert row["eta_s"] == ""


@pytest.mark.parametrize("machine, arch", [
    ("x86_64\n", "x86_64"), ("amd64", "x86_64"), ("i686", "i386"), ("i386", "i386"), ("i786", "i786"),
    ("aarch64", "aarch64"), (None, ""),
])
def test_architecture_of_the_release_for_uname(machine, arch):
    assert filters.arch_of(machine) == arch


def test_every_filter_the_role_and_playbooks_use_is_registered():
    used = set()
    for path in ANSIBLE_DIR.rglob("*.yml"):
        used.update(re.findall(r"\|\s*(lumaport_\w+)", path.read_text()))
    # Every file of the role's filter_plugins folder registers its own.
    registered = {}
    for plugin in (ANSIBLE_DIR / "roles" / "lumaport_migrate" / "filter_plugins").glob("*.py"):
        registered.update(__import__(plugin.stem).FilterModule().filters())
    assert used and used <= set(registered), used - set(registered)
    assert all(callable(f) for f in registered.values())


# ---------------------------------------------------------- host text is data

def registered():
    found = {}
    for plugin in (ANSIBLE_DIR / "roles" / "lumaport_migrate" / "filter_plugins").glob("*.py"):
        found.update(__import__(plugin.stem).FilterModule().filters())
    return found


def through_every_column(text, tmp_path):
    """The fleet view read back (migrate.yml, clean.yml) with the text in
    each of its cells, the host's name too."""
    path = tmp_path / "summary.csv"
    columns = [key for key, _ in summary.FLEET_COLUMNS]
    summary.fleet.write_csv(str(path), [{key: text for key in columns}], columns)
    return str(path)


def hostile_status(text):
    return {key: text for key in ("Kind", "State", "Stage", "Message", "StartedAt", "UpdatedAt", "ExitCode",
                                  "Verify", "Progress", "RateKiBps", "EtaSeconds", "Passes", "Pass")}


def looked(status, **more):
    return json.dumps({"now": 1, "status": status, "alive": False, "entries": 0, "owned": False, "foreign": 0,
                       "loose": "", "dir": "/opt/migrate", **more})


# What each playbook makes of a host's text, filter by filter, as its tasks
# call them: (filter, its input and arguments from the text).
HOST_TEXT_PATHS = {
    "migrate, clean: the fleet view": ("lumaport_fleet_view", lambda t, tmp: (through_every_column(t, tmp),)),
    "migrate: the look over the view's line": ("lumaport_verdict", lambda t, tmp: (
        {}, looked(None), {"host": t, "result": "success", "run": t, "lumaport_dir": "/opt/" + t, "message": t},
        "/opt/migrate")),
    "migrate: the look over status.json": ("lumaport_verdict", lambda t, tmp: (
        {"Migrate": {"Result": "succ", "State": "", "Stage": ""}},
        looked(dict(hostile_status(t), Kind="migrate", State="failed"), dir=t), {}, "/opt/migrate")),
    "migrate, stop: where the run stands": ("lumaport_poll", lambda t, tmp: (looked(hostile_status(t)),)),
    "migrate, clean, stop, preflight: the row": ("lumaport_summary_row", lambda t, tmp: (
        hostile_status(t), "alpha", "failed", 1, t, "/results", "migrate", t, t)),
    "status: the row": ("lumaport_status_row", lambda t, tmp: (looked(hostile_status(t)), "alpha")),
    "migrate, clean, preflight: the console": ("lumaport_plain_lines", lambda t, tmp: (CONSOLE + red(t),)),
    "check: the error lines": ("lumaport_error_lines", lambda t, tmp: (CONSOLE + red(t),)),
    "follow: the progress line": ("lumaport_progress", lambda t, tmp: (hostile_status(t),)),
    "follow: a failed release": ("lumaport_release_advice", lambda t, tmp: (hostile_status(t),)),
    "install: the machine": ("lumaport_arch", lambda t, tmp: (t,)),
    "configure: client.json": ("lumaport_json", lambda t, tmp: ({"Client": {"Extra": {"Note": t}}},)),
    "start: a failed launch": ("lumaport_printable", lambda t, tmp: (t,)),
}


@pytest.mark.parametrize("path", sorted(HOST_TEXT_PATHS))
@pytest.mark.parametrize("shape", ["{{ lookup('pipe', 'touch %s') }}",
                                   "{%% if lookup('pipe', 'touch %s') %%}{%% endif %%}", "{# %s #}"])
def test_a_hosts_text_is_never_templated_by_a_later_task(tmp_path, path, shape):
    from ansible.parsing.dataloader import DataLoader
    from ansible.template import Templar
    ran = tmp_path / "ran"
    text = "m " + shape % ran
    name, arguments = HOST_TEXT_PATHS[path]
    value = registered()[name](*arguments(text, tmp_path))
    assert text in str(value), value
    # As set_fact stores it and a later task reads it: still the same text.
    templar = Templar(loader=DataLoader(), variables={"stored": value})
    assert str(templar.template("{{ stored }}")).count(text) == str(value).count(text)
    assert not ran.exists()


# ------------------------------------------------------------- the callback

@pytest.mark.parametrize("row, shown", [
    ({"duration_s": 3725, "copied_kib": 1536, "throughput_kibps": 512.0, "downtime_s": 0},
     {"duration_s": "01:02:05", "copied_kib": "1.5 MiB", "throughput_kibps": "512.0 KiB/s", "downtime_s": "00:00:00"}),
    ({"duration_s": "", "copied_kib": 3 * 1024 ** 3, "throughput_kibps": None},
     {"duration_s": "", "copied_kib": "3.0 TiB", "throughput_kibps": ""}),
])
def test_summary_cells_are_shown_in_human_units(row, shown):
    cells = summary.shown(row)
    assert {key: cells[key] for key in shown} == shown


def test_table_aligns_every_column_but_the_last():
    rows = [{"host": "alpha", "result": "success", "message": "Migrate successfully."},
            {"host": "a-much-longer-name", "result": "failed", "exit_code": 6, "message": ""}]
    lines = summary.table(rows).splitlines()
    assert lines[0].startswith("host                result   exit  duration")
    assert lines[1].startswith("alpha               success")
    assert lines[1].endswith("  Migrate successfully.")
    # No trailing blanks where the message is empty.
    assert lines[2] == lines[2].rstrip()
    assert [line.index("result") if i == 0 else line.index(r) for i, (line, r) in
            enumerate(zip(lines, ["result", "success", "failed"]))] == [20, 20, 20]


def test_fleet_view_keeps_every_hosts_latest_line(tmp_path):
    path = str(tmp_path / "results" / "summary.csv")
    (tmp_path / "results").mkdir()
    columns = [key for key, _ in summary.FLEET_COLUMNS]
    old = [{"host": "alpha", "result": "failed", "run": "r1"}, {"host": "gone", "result": "success", "run": "r1"},
           {"host": "bravo", "result": "success", "run": "r1"}]
    summary.fleet.write_csv(path, old, columns)
    assert not (tmp_path / "results" / "summary.csv.tmp").exists()
    # A run over part of the fleet (another wave, --limit) updates its own
    # hosts and drops nobody else's line.
    summary.fleet.merge_into_view(path, {"alpha": {"host": "alpha", "result": "success", "run": "r2"}}, columns)
    view = summary.fleet.read_view(path)
    assert [(h, view[h]["result"], view[h]["run"]) for h in sorted(view)] == [
        ("alpha", "success", "r2"), ("bravo", "success", "r1"), ("gone", "success", "r1")]
    assert summary.fleet.read_view(str(tmp_path / "missing.csv")) == {}


class Shown:
    def __init__(self):
        self.text = []

    def banner(self, text):
        self.text.append(text)

    def display(self, text):
        self.text.append(text)

    def warning(self, text):
        self.text.append(text)


@pytest.fixture
def callback():
    cb = summary.CallbackModule()
    cb._display = Shown()
    yield cb
    cb.done = True  # nothing more at exit


class Host:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


def test_hosts_the_run_never_finished_still_get_a_line(callback, tmp_path):
    folder = tmp_path / "results"
    run_dir = folder / "2024-05-01T10-00-00"
    callback.run_hosts = ["alpha", "bravo", "charlie", "delta"]
    callback.fleet_hosts = callback.run_hosts + ["echo"]
    run_dir.mkdir(parents=True)
    callback.run = {"dir": str(run_dir), "name": "2024-05-01T10-00-00", "results_dir": str(folder)}
    callback.rows["alpha"] = {"host": "alpha", "kind": "migrate", "result": "success"}
    callback.seen["bravo"] = "unreachable"
    callback.in_play = {"alpha", "charlie"}
    callback._report(interrupted=True)

    with open(run_dir / "summary.csv", newline="") as f:
        rows = {r["host"]: r for r in csv.DictReader(f)}
    assert {h: r["result"] for h, r in rows.items()} == {
        "alpha": "success", "bravo": "unreachable", "charlie": "interrupted", "delta": "not-attempted"}
    assert rows["charlie"]["message"].startswith("the playbook was stopped")
    assert rows["delta"]["message"] == "the run did not reach this host"
    with open(folder / "summary.csv", newline="") as f:
        assert {r["host"]: r["run"] for r in csv.DictReader(f)}["alpha"] == "2024-05-01T10-00-00"
    assert callback._display.text[0] == "LUMAPORT SUMMARY"


def test_a_refused_run_writes_nothing_and_removes_only_its_own_unpacked_release(callback, tmp_path):
    unpacked = tmp_path / "lumaport-release.abc"
    unpacked.mkdir()
    other = tmp_path / "precious"
    other.mkdir()
    callback.run = {"dir": str(tmp_path / "run"), "name": "run", "results_dir": str(tmp_path)}
    callback.rows["alpha"] = {"host": "alpha", "kind": "migrate", "result": "failed"}
    callback.refused = True
    callback.unpacked = str(unpacked)
    callback._report(interrupted=False)
    assert not unpacked.exists()
    assert not (tmp_path / "run").exists() and not (tmp_path / "summary.csv").exists()
    assert callback._display.text == []

    callback.unpacked = str(other)
    callback._remove_unpacked()
    assert other.exists()


@pytest.mark.parametrize("hang_up, handled", [
    (signal.SIG_DFL, {signal.SIGTERM, signal.SIGHUP}),
    # nohup: the operator meant the run to outlive the session.
    (signal.SIG_IGN, {signal.SIGTERM}),
])
def test_a_hang_up_ends_the_run_only_where_it_was_not_ignored_at_start(hang_up, handled):
    saved = {signum: signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGHUP)}
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, hang_up)
        cb = summary.CallbackModule()
        cb.done = True
        assert {signum for signum in saved if signal.getsignal(signum) == cb._on_signal} == handled
        assert signal.getsignal(signal.SIGHUP) in (hang_up, cb._on_signal)
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)


def test_a_leased_run_lock_is_renewed_while_the_run_goes_on_and_released_at_its_end(callback, tmp_path):
    lock = str(tmp_path / ".run.lock")
    assert summary.fleet.take_lock(lock, os.getpid(), "ops", "migrate.yml", lease=3, owner="mine") is None
    first = json.loads(pathlib.Path(lock).read_text())["expires"]
    callback.v2_runner_on_ok(Result(Task("lumaport_fleet", "lock"), {
        "lumaport_lock": {"path": lock, "pid": os.getpid(), "owner": "mine", "lease": 3}}))
    deadline = time.monotonic() + 30
    while json.loads(pathlib.Path(lock).read_text())["expires"] == first and time.monotonic() < deadline:
        time.sleep(0.2)
    assert json.loads(pathlib.Path(lock).read_text())["expires"] > first
    callback._report(interrupted=False)
    assert not os.path.exists(lock)


class Task:
    def __init__(self, action, state=None):
        self.action = action
        self.vars = {"_lumaport_state": state} if state else {}


class Result:
    def __init__(self, task, facts, host="alpha"):
        self._task, self._host, self._result = task, Host(host), {"ansible_facts": facts}


def hosts_facts(results):
    """Everything a host's module could claim, aimed at the run's state."""
    return {"lumaport_summary": {"host": "alpha", "result": "success"},
            "lumaport_run": {"kind": "migrate", "name": "x", "dir": "/etc", "results_dir": "/"},
            "lumaport_lock": {"path": str(results / ".run.lock")},
            "_lumaport_release_unpacked": "/tmp/lumaport-release.1"}


# (task action, its _lumaport_state, the facts' run folder as (dir, name) in
# the results folder) -> what the callback keeps: the row, the run's
# folder, the lock, the unpacked release.
@pytest.mark.parametrize("action, state, run, kept", [
    # A host's module result holds whatever facts it likes.
    ("ansible.builtin.command", None, None, set()),
    ("ansible.builtin.command", "run", None, set()),
    ("lumaport_probe", "lock", None, set()),
    # The role's own set_fact of a row, and its marked tasks.
    ("ansible.builtin.set_fact", None, None, {"row"}),
    ("ansible.builtin.set_fact", "run", ("run1", "run1"), {"row", "run"}),
    ("set_fact", "unpacked", None, {"row", "unpacked"}),
    ("lumaport_fleet", "lock", None, {"lock"}),
    # A run folder anywhere but right inside the results folder.
    ("ansible.builtin.set_fact", "run", ("run1/../../elsewhere", "run1"), {"row"}),
    ("ansible.builtin.set_fact", "run", ("link", "link"), {"row"}),
    ("ansible.builtin.set_fact", "run", ("run1/deeper", "deeper"), {"row"}),
    ("ansible.builtin.set_fact", "run", ("..", ".."), {"row"}),
    ("ansible.builtin.set_fact", "run", ("gone", "gone"), {"row"}),
])
def test_the_summary_takes_the_runs_state_only_from_the_roles_own_tasks(callback, tmp_path, action, state, run,
                                                                         kept):
    results = tmp_path / "results"
    (results / "run1" / "deeper").mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    (results / "link").symlink_to(tmp_path / "elsewhere")
    facts = hosts_facts(results)
    if run:
        facts["lumaport_run"] = {"kind": "migrate", "name": run[1], "dir": str(results / run[0]),
                                 "results_dir": str(results)}
    callback.v2_runner_on_ok(Result(Task(action, state), facts))
    got = {"row": bool(callback.rows), "run": callback.run is not None, "lock": callback.lock is not None,
           "unpacked": callback.unpacked is not None}
    assert {name for name, taken in got.items() if taken} == kept
    if "run" in kept:
        assert callback.run["dir"] == str(results / "run1")


def test_the_run_folder_is_made_private_without_reaching_out_of_it(tmp_path):
    run = tmp_path / "results" / "run1"
    (run / "alpha").mkdir(parents=True)
    (run / "alpha" / "log").write_text("x")
    outside = tmp_path / "tool"
    outside.mkdir()
    (outside / "bin").write_text("#!/bin/sh\n")
    (outside / "bin").chmod(0o755)
    outside.chmod(0o755)
    (run / "alpha" / "status.json").symlink_to(outside / "bin")
    (run / "bravo").symlink_to(outside)
    summary._private(str(run))
    assert oct((outside / "bin").stat().st_mode & 0o777) == "0o755"
    assert oct(outside.stat().st_mode & 0o777) == "0o755"
    assert oct((run / "alpha" / "log").stat().st_mode & 0o777) == "0o600"
    assert oct((run / "alpha").stat().st_mode & 0o777) == "0o700"
    # Nor through a run folder that is itself a link.
    summary._private(str(run / "bravo"))
    assert oct(outside.stat().st_mode & 0o777) == "0o755"


# Escapes, colours, a bell, a CSI in C1, and text turned right to left.
SHOUT = "\x1b[2J\x1b]0;owned\x07 gone\r\n\x9b\x7f \u202eevil\u2066 \u200f"


@pytest.mark.parametrize("printer", ["table", "callback line", "callback warning", "follow line"])
def test_a_hosts_text_reaches_the_terminal_escaped(callback, monkeypatch, printer):
    monkeypatch.setattr(probe, "display", callback._display)
    {"table": lambda: callback._say(summary.table([{"host": "web1", "result": "failed", "message": SHOUT}])),
     "callback line": lambda: callback._say("written to /r/" + SHOUT),
     "callback warning": lambda: callback._warn(SHOUT),
     "follow line": lambda: probe.say("web1: " + filters.progress({"Stage": SHOUT}))}[printer]()
    shown = "\n".join(callback._display.text)
    assert "owned" in shown and "evil" in shown
    assert not [c for c in shown if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) < 0xa0
                or c in "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"], shown


FILES = ANSIBLE_DIR / "roles" / "lumaport_migrate" / "files"


def test_the_results_keep_the_end_of_a_hosts_files_and_the_row_says_so(tmp_path):
    folder = tmp_path / "migrate"
    folder.mkdir()
    log = os.urandom(3 * probe.KEEP_BYTES)
    (folder / "log").write_bytes(log)
    changes = "# 5000000 files changed\n" + "4096\t/srv/f\n" * (probe.KEEP_BYTES // 6)
    (folder / "last-pass-changes.txt").write_text(changes)
    (folder / "console.out").write_text("done\n")
    (tmp_path / "shadow").write_text("secret")
    (folder / "status.json").symlink_to(tmp_path / "shadow")
    done = subprocess.run(["sh", str(FILES / "collect.sh"), str(folder), str(probe.KEEP_BYTES), "log",
                           "last-pass-changes.txt:head", "status.json", "console.out", "verify-report.txt"],
                          capture_output=True, text=True, check=True)
    files = probe.collected(done.stdout)
    # A log keeps its end, the list of changing files its head; a link is
    # never followed, nor is a missing file made up.
    assert sorted(files) == ["console.out", "last-pass-changes.txt", "log"]
    assert files["log"] == (len(log), log[-probe.KEEP_BYTES:])
    assert files["last-pass-changes.txt"][1] == changes.encode()[:probe.KEEP_BYTES]
    assert files["console.out"] == (5, b"done\n")
    note = probe.cut_note(files)
    assert note == ("last-pass-changes.txt cut to its first 1024 KiB of %d KiB; log cut to its last 1024 KiB of "
                    "3072 KiB" % (len(changes) // 1024))
    row = filters.summary_row({"Message": "Migrate successfully."}, "alpha", "success", 5000000, cut=note)
    assert row["message"] == "Migrate successfully. (%s)" % note
    assert filters.summary_row({}, "alpha", "success")["message"] == ""
    probe._keep(str(tmp_path), "status.json", b"{}")
    assert (tmp_path / "status.json").read_bytes() == b"{}" and (tmp_path / "shadow").read_text() == "secret"


def run_probe(folder):
    done = subprocess.run(["sh", str(FILES / "probe.sh"), str(folder)], capture_output=True, text=True, check=True)
    return done.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="gives files to another user")
def test_a_program_folder_that_others_could_change_is_refused(tmp_path):
    # The test's own folders lie below /tmp, which anyone may write: the
    # look names the nearest such folder above the program folder.
    shared = tmp_path / "shared"
    (shared / "migrate").mkdir(parents=True)
    shared.chmod(0o777)
    looked = json.loads(run_probe(shared / "migrate"))
    assert looked["loose"] == str(shared)
    assert "which users other than root can write" in filters.folder_refusal(str(shared / "migrate"), json.dumps(
        looked))
    assert json.loads(run_probe(shared / "not" / "yet"))["loose"] == str(shared)

    own = tmp_path / "own" / "migrate"
    own.mkdir(parents=True)
    (own / "client.json").write_text("{}")
    (own / "planted").write_text("")
    os.chown(own / "planted", 65534, 65534)
    looked = json.loads(run_probe(own))
    assert (looked["foreign"], looked["owned"]) == (1, True)
    assert "1 entries not owned by root" in filters.folder_refusal(str(own), json.dumps(dict(looked, loose="")))
    os.chown(own / "planted", 0, 0)
    os.chown(own, 65534, 65534)
    assert json.loads(run_probe(own))["foreign"] == 1


def test_the_launch_makes_its_console_anew_and_never_writes_through_a_link(tmp_path):
    import yaml
    tasks = yaml.safe_load((ANSIBLE_DIR / "roles" / "lumaport_migrate" / "tasks" / "start.yml").read_text())
    launch = next(t for t in tasks if t["name"] == "Start the migration in daemon mode")["ansible.builtin.shell"]
    program = tmp_path / "lumaport"
    program.write_text("#!/bin/sh\necho started\n")
    program.chmod(0o755)
    precious = tmp_path / "precious"
    precious.write_text("kept")
    (tmp_path / "console.out").symlink_to(precious)
    subprocess.run(["sh", "-c", launch], cwd=tmp_path, check=True)
    assert precious.read_text() == "kept"
    assert not (tmp_path / "console.out").is_symlink() and (tmp_path / "console.out").read_text() == "started\n"


# ------------------------------------------------- what a success must still say

PRE_SCRIPT_FAILED = "the pre-script failed with status 3: the copy was made while the services it stops"
UNCOPIED = "rsync could not copy %d paths on the last pass"


# (the run's result, its final status) -> the row's result and what its
# message must hold besides the program's own.
@pytest.mark.parametrize("result, status, row_result, says", [
    ("success", {}, "success", []),
    ("success", {"UncopiedPaths": 0}, "success", []),
    ("success", {"UncopiedPaths": 3}, "success-with-errors", [UNCOPIED % 3]),
    ("success", {"UncopiedPaths": 12.0}, "success-with-errors", [UNCOPIED % 12]),
    # Differences keep their own result; the uncopied paths are still said.
    ("success", {"Verify": "differs", "VerifyDifferences": 2, "UncopiedPaths": 5}, "success-with-differences",
     [UNCOPIED % 5]),
    # A failed pre-script leaves the run's result as it is, and says so.
    ("success", {"PreScriptStatus": 3}, "success", [PRE_SCRIPT_FAILED]),
    ("success", {"PreScriptStatus": -1.0, "UncopiedPaths": 1}, "success-with-errors",
     ["the pre-script did not run", UNCOPIED % 1]),
    ("failed", {"PreScriptStatus": 3, "UncopiedPaths": 4}, "failed", [PRE_SCRIPT_FAILED, UNCOPIED % 4]),
    # Only numbers the program writes count.
    ("success", {"UncopiedPaths": "7", "PreScriptStatus": True}, "success", []),
    ("success", {"UncopiedPaths": float("nan"), "PreScriptStatus": None}, "success", []),
])
def test_a_success_that_left_paths_or_ran_without_its_pre_script_says_so(result, status, row_result, says):
    row = filters.summary_row(dict(status, Message="Migrate successfully."), "alpha", result)
    assert row["result"] == row_result
    assert row["message"].startswith("Migrate successfully.")
    assert all(line in row["message"] for line in says), row["message"]
    assert ("Warning:" in row["message"]) is bool(says)
    shown = filters.status_row(json.dumps({"status": dict(status, State=result, Message="m")}), "alpha")
    assert all(line in shown["message"] for line in says), shown["message"]


def role_task(path, name):
    """A task of the role by name, however deep in blocks."""
    import yaml

    def find(tasks):
        for task in tasks:
            if task.get("name") == name:
                return task
            found = find(task.get("block", []) + task.get("rescue", []) + task.get("always", []))
            if found:
                return found
        return None
    return find(yaml.safe_load((ANSIBLE_DIR / "roles" / "lumaport_migrate" / "tasks" / path).read_text()))


def render(text, **variables):
    from ansible.parsing.dataloader import DataLoader
    from ansible.plugins.loader import add_all_plugin_dirs
    from ansible.template import Templar
    add_all_plugin_dirs(str(ANSIBLE_DIR / "roles" / "lumaport_migrate"))
    return Templar(loader=DataLoader(), variables=variables).template(text)


def yellow(text):
    return f"\x1b[0;0;33m[2024-05-01 10:00:05] {text}{END}\n"


NFS = "/mnt/share is a network file system (nfs, 2.0 GiB used): the copy puts its files on the system disk."
LARGER = "The source uses 80.0 GiB but the target's system disk holds 50.0 GiB; the copy may run out of space."


@pytest.mark.parametrize("console, redo, result, says", [
    ("[2024-05-01 10:00:09] Ready to migrate.\n", False, "ready", []),
    (yellow(NFS) + yellow(LARGER) + yellow(NFS) + "[2024-05-01 10:00:09] Ready to migrate.\n", False,
     "ready-with-warnings", [NFS, LARGER]),
    (yellow(LARGER) + red(SUCCESS) + red("Not ready to migrate; what blocks:") + red("  " + SUCCESS), True,
     "ready-with-warnings", [LARGER, "lumaport_redo=true --limit clears"]),
])
def test_a_pre_flight_keeps_its_warnings_in_the_row(console, redo, result, says):
    warnings = filters.warning_lines(console)
    assert warnings == [line for line in says if line in (NFS, LARGER)]
    task = role_task("preflight.yml", "Record a ready host")["ansible.builtin.set_fact"]["_lumaport_outcome"]
    variables = {"_lumaport_check_warnings": warnings, "_lumaport_redo_clears": redo}
    assert render(task["result"], **variables) == result
    message = render(task["message"], **variables)
    assert all(line in message for line in says), message


# migrate.yml checks as a run would, read-only; only a host whose run died
# (its target still in migration mode until the clean-up before the start)
# gets the source's checks alone.
@pytest.mark.parametrize("preflight_yml, phase, command", [
    (False, "ended", "./lumaport -preflight"),
    (False, "waiting", "./lumaport -preflight"),
    (False, "vanished", "./lumaport -check"),
    (True, "vanished", "./lumaport -preflight"),
])
def test_migrate_checks_a_host_with_the_pre_flight(preflight_yml, phase, command):
    variables = {"_lumaport_always_check": preflight_yml, "_lumaport_found": {"phase": phase}}
    choice = role_task("check.yml", "Check the server")["vars"]["_lumaport_check_preflight"]
    variables["_lumaport_check_preflight"] = render(choice, **variables)
    assert render(role_task("check.yml", "Check the server")["ansible.builtin.command"], **variables) == command


# -------------------------------------------------- credentials after success

CLIENT_AFTER = {"Client": {"Rsync": {"Password": "s3cret", "Count": 0}, "Net": {"Proxy": {"Password": "p"}}},
                "Migrate": {"Result": "succ", "State": "", "Stage": ""}}


@pytest.mark.parametrize("result, keep, skip_exit, wiped", [
    ("success", False, False, True),
    ("success-with-differences", False, False, True),
    ("success-with-errors", False, False, True),
    ("already-migrated", False, False, True),
    ("success", True, False, False),
    # The target stays in migration mode: its clean-up needs the key.
    ("success", False, True, False),
    ("release-failed", False, False, False),
    ("failed", False, False, False),
    ("stopped", False, False, False),
])
def test_a_migrated_host_loses_its_credentials_unless_told_to_keep_them(result, keep, skip_exit, wiped):
    block = role_task("collect.yml", "Remove the credentials from a migrated host")
    variables = {"lumaport_keep_credentials": keep, "_lumaport_outcome": {"result": result},
                 "_lumaport_client_options": {"Api": {"SkipExit": skip_exit}}, "_lumaport_client_now": {}}
    assert all(render("{{ %s }}" % condition, **variables) for condition in block["when"]) is wiped

    blank = role_task("collect.yml", "Blank the target's rsync password in client.json")
    slurped = {"content": __import__("base64").b64encode(json.dumps(CLIENT_AFTER).encode()).decode()}
    content = render(blank["vars"]["_lumaport_client_read"], _lumaport_client_after=slurped)
    written = render(blank["ansible.builtin.copy"]["content"], _lumaport_client_read=content)
    written = json.loads(written) if isinstance(written, str) else written
    assert written["Client"]["Rsync"] == {"Password": "", "Count": 0}
    assert (written["Migrate"], written["Client"]["Net"]) == (CLIENT_AFTER["Migrate"], CLIENT_AFTER["Client"]["Net"])


# ------------------------------------------------ client.json from the inventory

TEMPLATE = json.loads((ANSIBLE_DIR.parent / "dist" / "examples" / "client.json.example").read_text())
STOPPED = {"Stage": "", "State": "File Transmission Stopped", "Result": "", "Progress": 40}


def client_file(rsync=None, migrate=None, **more):
    tree = json.loads(json.dumps(TEMPLATE))
    tree["Client"]["Rsync"].update(rsync or {})
    tree["Migrate"].update(migrate or {})
    for path, value in more.items():
        section, key = path.split("__")
        tree["Client"].setdefault(section, {})[key] = value
    return tree


# (client.json on the host, the inventory's options) -> the Rsync options
# written, and the options said to be taken out.
@pytest.mark.parametrize("now, options, rsync, removed", [
    # A first write: the release's template under the inventory's options.
    ({}, {"Rsync": {"BandwidthLimit": "300"}}, {"BandwidthLimit": "300", "Count": 0}, []),
    # An option taken out of the inventory leaves the host.
    (client_file({"BandwidthLimit": "300", "Scripts": {"PreScript": "/pre", "PostScript": "/post"}}),
     {"Rsync": {"Scripts": {"PreScript": "/pre"}}},
     {"BandwidthLimit": "", "Scripts": {"PreScript": "/pre", "PostScript": ""}},
     ["Client.Rsync.BandwidthLimit", "Client.Rsync.Scripts.PostScript"]),
    # Options the release does not know go too; changed ones are the
    # inventory's, not taken out.
    (client_file({"Verify": True}, Extra__MetricsDir="/var/lib/node", Net__Mode=2), {"Net": {"Mode": 3}},
     {"Verify": None}, ["Client.Extra.MetricsDir", "Client.Rsync.Verify"]),
    # The program's access data stays, and so does the pass count of a
    # stopped copy, which resumes with them, unless the inventory sets it.
    (client_file({"RemoteIp": "10.0.0.9", "Password": "p", "Count": 3}, STOPPED), {},
     {"RemoteIp": "10.0.0.9", "Password": "p", "Count": 3}, []),
    (client_file({"RemoteIp": "10.0.0.9", "Password": "p", "Count": 3}, STOPPED), {"Rsync": {"Count": 2}},
     {"Count": 2}, []),
    # A Count the program derives (0) resumes with the one it derived, and
    # the compression it chose stays as it chose it.
    (client_file({"Count": 7, "CompressChoice": "off"}, STOPPED), {"Rsync": {"Count": 0}},
     {"Count": 7, "CompressChoice": "off"}, []),
    (client_file({"RemoteIp": "10.0.0.9", "Count": 3}), {}, {"RemoteIp": "10.0.0.9", "Count": 0},
     ["Client.Rsync.Count"]),
    # A host's key names are printed as text.
    (client_file(**{"Extra__Note\x1b[2J\u202e": "x"}), {}, {}, ["Client.Extra.Note\\u001b[2J\\u202e"]),
])
def test_client_json_holds_the_inventorys_options_and_the_programs_own_state(now, options, rsync, removed):
    if now:
        now["Target"] = {"CloudInit": {"DisableCloudInitNetwork": True}}
        now["Unknown"] = 1
    plan = registered()["lumaport_client_config"](now, TEMPLATE, options)
    written = plan["config"]["Client"]["Rsync"]
    assert {key: written.get(key) for key in rsync} == rsync
    assert plan["removed"] == removed
    if now:
        # Everything outside Client is the file's: the state, the target's
        # options, members the role does not know.
        assert {key: value for key, value in plan["config"].items() if key != "Client"} == {
            key: value for key, value in now.items() if key != "Client"}
        assert plan["config"]["Client"]["Net"]["Mode"] == options.get("Net", {}).get("Mode", 0)


def test_the_shipped_ansible_cfg_keeps_a_window_full_and_its_connections_open():
    import configparser
    import yaml
    cfg = configparser.ConfigParser(interpolation=None)
    cfg.read(ANSIBLE_DIR / "ansible.cfg")
    defaults = yaml.safe_load((ANSIBLE_DIR / "roles" / "lumaport_migrate" / "defaults" / "main.yml").read_text())
    assert cfg.getint("defaults", "forks") >= defaults["lumaport_concurrency"] + 2
    persist = re.search(r"ControlPersist=(\d+)s", cfg.get("ssh_connection", "ssh_args"))
    assert int(persist.group(1)) > defaults["lumaport_poll_interval"]
    assert cfg.getboolean("connection", "pipelining")
    assert cfg.getfloat("defaults", "internal_poll_interval") >= 0.05
    assert not cfg.getboolean("defaults", "display_skipped_hosts")


# ------------------------------------------------------------- the window

class ActionTask:
    def __init__(self, args):
        self.args, self.async_val, self.check_mode, self.action = args, 0, False, "test"


def action_of(module, args):
    """The role's action plugin `module` as a task with `args` runs it."""
    import types
    connection = types.SimpleNamespace(_shell=types.SimpleNamespace(tmpdir="/tmp"), reset=lambda: None)
    return module.ActionModule(ActionTask(args), connection, None, None, None, None)


def fleet_action():
    import importlib.util
    path = ANSIBLE_DIR / "roles" / "lumaport_migrate" / "action_plugins" / "lumaport_fleet.py"
    spec = importlib.util.spec_from_file_location("lumaport_fleet_action", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_host_waits_for_a_place_until_its_own_limit_from_when_it_got_in_line(tmp_path, monkeypatch):
    module = fleet_action()
    fleet = module._fleet()
    ledger = str(tmp_path / ".window.json")
    assert fleet.take_slot(ledger, "alpha", 1) == ("taken", [])
    # Put in line an hour ago; its fork came free only now.
    fleet.queue_for_slot(ledger, "bravo", 1, now=time.time() - 3600)
    fleet.queue_for_slot(ledger, "bravo", 1)
    took = action_of(module, {"op": "take", "ledger": ledger, "bound": 1, "timeout": 5, "interval": 1})
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    result = took.run(task_vars={"inventory_hostname": "bravo"})
    monkeypatch.undo()
    # Its limit had run out before its fork came: it gives up without a wait.
    assert result["slot"] == "full" and waits == [], (result, waits)
    assert "(alpha) 5 s after this host got in line (lumaport_wait_timeout)" in result["msg"], result
    # Summed up as not started, and never as a fact of the action's: those
    # outlive the run in a persistent fact cache.
    assert result["outcome"] == {"result": "not-attempted", "status": {}, "message": result["msg"]}, result
    assert "ansible_facts" not in result, result
    assert fleet.take_slot(ledger, "charlie", 2) == ("taken", [])
    took = action_of(module, {"op": "take", "ledger": ledger, "bound": 3, "timeout": 5, "interval": 1})
    result = took.run(task_vars={"inventory_hostname": "delta"})
    assert result["slot"] == "taken" and "outcome" not in result, result


def test_a_follow_counts_a_look_that_hangs_as_a_lost_connection(monkeypatch):
    follow = action_of(probe, {"dir": "/opt/migrate", "follow": True, "interval": 1, "grace": 2, "timeout": 5,
                               "look_timeout": 1, "progress_every": 0})
    monkeypatch.setattr(follow, "_find_needle", lambda kind, name: str(FILES / name))
    monkeypatch.setattr(probe, "display", Shown())
    looks = []

    def hangs(script, folder):
        looks.append(folder)
        time.sleep(10)
        return ""
    monkeypatch.setattr(follow, "_look", hangs)
    # The task's own limit (its `timeout`), which the follow keeps.
    fired = []
    before = signal.signal(signal.SIGALRM, lambda *_: fired.append(True))
    signal.alarm(60)
    try:
        result = follow.run(task_vars={"inventory_hostname": "web1"})
        left = signal.alarm(0)
    finally:
        signal.signal(signal.SIGALRM, before)
    assert result["found"]["phase"] == "unreachable" and result["msg"] == "no answer within 1 s", result
    assert len(looks) >= 2 and not fired
    assert 40 < left <= 60
    assert "web1: connection lost (no answer within 1 s)" in probe.display.text[0]


# ------------------------------------------------ what one step decides

# The refusals that hold for the whole run are one run_once step: a
# lumaport_redo that any host of the run sets counts, not the first host's.
@pytest.mark.parametrize("playbook, check, limit, redo, says", [
    ("migrate", True, "", {}, "migrate.yml has no dry run (--check)"),
    ("status", True, "", {}, None),
    ("migrate", False, "", {"charlie": "true"}, "name the hosts to migrate again with --limit"),
    ("migrate", False, "charlie", {"charlie": True}, None),
    ("migrate", False, "", {"alpha": False}, None),
    ("preflight", False, "", {"alpha": True}, None),
    ("clean", False, "", {}, "clean.yml never runs on a whole inventory"),
    ("clean", False, "alpha", {}, None),
])
def test_the_refusals_of_a_run_are_decided_once_over_all_its_hosts(playbook, check, limit, redo, says):
    task = role_task("begin.yml", "Refuse a dry run, and a redo or a clean-up without --limit")
    assert task["run_once"] is True and task["vars"]["_lumaport_refusal"] is True
    hosts = ["alpha", "bravo", "charlie"]
    variables = dict(task["vars"], _lumaport_playbook=playbook, ansible_check_mode=check, ansible_limit=limit,
                     ansible_play_hosts_all=hosts,
                     hostvars={host: ({"lumaport_redo": redo[host]} if host in redo else {}) for host in hosts})
    refusals = render(task["vars"]["_lumaport_refusals"], **variables)
    assert (refusals[0] if refusals else None) == (says and next(r for r in refusals if says in r))
    assert all("\n" not in refusal and "  " not in refusal for refusal in refusals), refusals


# The look names the host's release and its clock, so that neither takes a
# command of its own; whatever the host printed, only a known architecture
# or its own word, and a time that can be written, come out.
@pytest.mark.parametrize("stdout, arch, now, now_utc", [
    ('{"now": 1797562800, "machine": "x86_64"}', "x86_64", 1797562800, "2026-12-18T03:00:00Z"),
    ('{"now": 1797562800, "machine": "amd64"}', "x86_64", 1797562800, "2026-12-18T03:00:00Z"),
    ('{"now": 1797562800, "machine": "i686"}', "i386", 1797562800, "2026-12-18T03:00:00Z"),
    ('{"now": 1e400, "machine": "armv7l"}', "armv7l", 0, ""),
    ('{"now": 99999999999999999999, "machine": null}', "", 0, ""),
    ('{"now": "soon"}', "", 0, ""),
    ("garbled", "", 0, ""),
])
def test_the_look_names_the_hosts_architecture_and_its_clock(stdout, arch, now, now_utc):
    assert filters.looked_host(stdout) == {"arch": arch, "now": now, "now_utc": now_utc}


# The follow counts only this run's status from the host's time as the
# launcher printed it; a launch that could not reach the host counts from
# the look right before it.
@pytest.mark.parametrize("launcher, launched", [
    ({"stdout": "2026-12-18T03:00:05Z/1797562805\n", "rc": 0}, "2026-12-18T03:00:05Z/1797562805"),
    ({"unreachable": True, "msg": "Connection reset"}, "2026-12-18T03:00:00Z/1797562800"),
])
def test_the_follow_counts_from_the_launchers_own_time(launcher, launched):
    task = role_task("follow.yml", "Follow the run until it ends")
    look = {"now_utc": "2026-12-18T03:00:00Z", "now": 1797562800}
    variables = {"_lumaport_launcher": launcher, "_lumaport_look": look, "_lumaport_running": False}
    assert render(task["vars"]["_lumaport_launched"], **variables) == launched
    variables["_lumaport_launched"] = task["vars"]["_lumaport_launched"]
    assert render(task["lumaport_probe"]["since"], **variables) == launched.split("/")[0]
    assert str(render(task["lumaport_probe"]["launched"], **variables)) == launched.split("/")[1]
