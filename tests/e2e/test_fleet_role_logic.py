"""The fleet role's own logic, called directly: the filters that decide a
host's fate from what the program left on it, and the summary callback's
table, files and lines for hosts the run never finished. The playbook runs
in test_fleet.py take 20-60 s each; these take milliseconds."""
import csv
import json
import pathlib
import re
import sys

import pytest

ANSIBLE_DIR = pathlib.Path(__file__).resolve().parents[2] / "ansible"
sys.path.insert(0, str(ANSIBLE_DIR / "roles" / "lumaport_migrate" / "filter_plugins"))
sys.path.insert(0, str(ANSIBLE_DIR / "callback_plugins"))
import lumaport as filters  # noqa: E402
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


def test_facts_of_a_task_feed_the_summary(callback):
    class Result:
        _host = Host("alpha")
        _result = {"ansible_facts": {"lumaport_summary": {"host": "alpha", "result": "success"},
                                     "lumaport_run": {"dir": "/r/x", "name": "x"},
                                     "_lumaport_release_unpacked": "/tmp/lumaport-release.1"}}

    callback.v2_runner_on_ok(Result())
    assert callback.rows == {"alpha": {"host": "alpha", "result": "success"}}
    assert callback.run == {"dir": "/r/x", "name": "x"}
    assert callback.unpacked == "/tmp/lumaport-release.1"
    # A run fact without a folder, or a summary that is no mapping, is ignored.
    Result._result = {"ansible_facts": {"lumaport_summary": "x", "lumaport_run": {"name": "y"}}}
    callback.v2_runner_on_ok(Result())
    assert callback.run == {"dir": "/r/x", "name": "x"} and callback.rows["alpha"]["result"] == "success"
