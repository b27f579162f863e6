"""The fleet role's rules on the control machine, without a fleet: the fleet
view (merge, a file saved back from a spreadsheet), the CSV cells, the run
lock and the window of migrations running at once, and the look's verdict."""
import csv
import datetime
import io
import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

ROLE = pathlib.Path(__file__).resolve().parents[2] / "ansible" / "roles" / "lumaport_migrate"
sys.path.insert(0, str(ROLE / "filter_plugins"))
sys.path.insert(0, str(ROLE.parents[1] / "callback_plugins"))
import lumaport as rules  # noqa: E402
import lumaport_fleet as fleet  # noqa: E402
import lumaport_summary as summary  # noqa: E402

COLUMNS = [key for key, _ in summary.FLEET_COLUMNS]


def row(host, result, **more):
    return dict(host=host, result=result, **more)


def test_a_run_never_loses_a_host_nor_hides_what_is_known_of_it(tmp_path):
    view = tmp_path / "summary.csv"
    fleet.merge_into_view(str(view), {"a": row("a", "success", lumaport_dir="/opt/migrate"),
                                      "b": row("b", "failed"), "c": row("c", "success"),
                                      "e": row("e", "success-with-errors")}, COLUMNS)
    # A later run over other hosts, an aborted one, one that did nothing.
    fleet.merge_into_view(str(view), {"d": row("d", "check-failed")}, COLUMNS)
    fleet.merge_into_view(str(view), {"a": row("a", "interrupted"), "b": row("b", "not-attempted"),
                                      "c": row("c", "already-migrated"), "e": row("e", "interrupted")}, COLUMNS)
    fleet.merge_into_view(str(view), {"b": row("b", "interrupted")}, COLUMNS)
    got = {host: r["result"] for host, r in fleet.read_view(str(view)).items()}
    assert got == {"a": "success", "b": "interrupted", "c": "already-migrated", "d": "check-failed",
                   "e": "success-with-errors"}
    assert fleet.read_view(str(view))["a"]["lumaport_dir"] == "/opt/migrate"
    assert oct(view.stat().st_mode & 0o777) == "0o600"


def test_two_runs_ending_at_once_both_land_in_the_fleet_view(tmp_path):
    view = str(tmp_path / "summary.csv")
    writers = [threading.Thread(target=fleet.merge_into_view, args=(view, {h: row(h, "success")}, COLUMNS))
               for h in ("h%02d" % i for i in range(24))]
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    assert len(fleet.read_view(view)) == 24


HOSTILE = ["=HYPERLINK(\"http://x\")", "+1", "-2", "@SUM(A1)", "\tx", "\rx", "a,b \"c\"\nd", "plain"]


def test_cells_that_a_spreadsheet_would_run_are_neutralised_and_read_back_as_written(tmp_path):
    rows = [row("h%d" % i, "failed", message=text) for i, text in enumerate(HOSTILE)]
    text = fleet.csv_text(rows, COLUMNS)
    cells = [r["message"] for r in csv.DictReader(io.StringIO(text, newline=""))]
    assert all(cell.startswith("'") for cell in cells[:6]), cells
    assert cells[6:] == HOSTILE[6:]
    path = tmp_path / "summary.csv"
    path.write_text(text, newline="")
    assert [fleet.read_view(str(path))["h%d" % i]["message"] for i in range(len(HOSTILE))] == HOSTILE
    # Text that does not decode never fails a write.
    assert "\\udcff" in fleet.csv_text([row("h", "error", message="bad \udcff"), row("b", b"\xff")], COLUMNS)


def test_text_for_the_terminal_has_its_control_characters_escaped():
    shown = summary.table([row("web1", "failed", message="\x1b[2J\x1b]0;owned\x07 gone\r\n\x9b")])
    assert "\x1b" not in shown and "\x07" not in shown and "\x9b" not in shown and "\\x1b[2J" in shown


@pytest.mark.parametrize("encoding, delimiter", [("utf-8-sig", ","), ("utf-8-sig", ";"), ("utf-16", "\t")])
def test_a_fleet_view_saved_back_from_a_spreadsheet_is_read(tmp_path, encoding, delimiter):
    path = tmp_path / "summary.csv"
    lines = [delimiter.join(["host", "result", "message"]), delimiter.join(["web1", "success", "'-done"]),
             delimiter.join(["wéb2", "failed", ""])]
    path.write_bytes("\r\n".join(lines).encode(encoding))
    view = fleet.read_view(str(path))
    assert {h: (r["result"], r["message"]) for h, r in view.items()} == {
        "web1": ("success", "-done"), "wéb2": ("failed", "")}


@pytest.mark.parametrize("content, says", [
    ("host,result\nwéb1,success\n".encode("cp1252"), "not UTF-8"),
    (b"name;state\nweb1;success\n", "no \"host\" and \"result\" columns"),
])
def test_a_fleet_view_that_cannot_be_read_is_refused_and_left_as_it_is(tmp_path, content, says):
    path = tmp_path / "summary.csv"
    path.write_bytes(content)
    with pytest.raises(fleet.FleetFileError, match=says):
        fleet.merge_into_view(str(path), {"web2": row("web2", "success")}, COLUMNS)
    assert path.read_bytes() == content


def test_the_run_lock_names_its_holder_and_is_taken_over_when_the_holder_is_gone(tmp_path):
    lock = str(tmp_path / ".run.lock")
    holder = subprocess.Popen(["sleep", "60"])
    try:
        assert fleet.take_lock(lock, holder.pid, "ops", "migrate.yml") is None
        # Taken again by its holder; refused to anyone else, with the holder.
        assert fleet.take_lock(lock, holder.pid, "ops", "migrate.yml") is None
        held = fleet.take_lock(lock, os.getpid(), "root", "clean.yml")
        assert (held["pid"], held["user"], held["playbook"]) == (holder.pid, "ops", "migrate.yml")
        assert "process %d of user ops" % holder.pid in fleet.describe(held)
        fleet.release_lock(lock, os.getpid())  # not the holder: nothing happens
        assert fleet.take_lock(lock, os.getpid(), "root", "clean.yml") is not None
    finally:
        holder.kill()
        holder.wait()
    assert fleet.take_lock(lock, os.getpid(), "root", "clean.yml") is None
    fleet.release_lock(lock, os.getpid())
    assert not os.path.exists(lock)
    # A pid reused by another process does not hold the lock.
    pathlib.Path(lock).write_text(json.dumps({"pid": os.getpid(), "start": "1", "user": "x"}))
    assert fleet.take_lock(lock, os.getppid(), "root", "migrate.yml") is None


def lease_lock(path, owner, at, lease=60, playbook="migrate.yml"):
    return fleet.take_lock(path, os.getpid(), "ops", playbook, now=datetime.datetime.fromtimestamp(
        at, datetime.timezone.utc), lease=lease, owner=owner, controller="awx-ee-1", job="42")


def test_a_lease_holds_the_run_lock_while_renewed_and_is_taken_over_once_it_ran_out(tmp_path):
    lock = str(tmp_path / ".run.lock")
    now = 2_000_000_000
    assert lease_lock(lock, "first", now) is None
    # Taken again by its owner; refused to any other, leased or not.
    assert lease_lock(lock, "first", now + 10) is None
    held = lease_lock(lock, "second", now + 30, playbook="clean.yml")
    assert (held["owner"], held["playbook"], held["expires"]) == ("first", "migrate.yml", now + 70)
    assert "migrate.yml of user ops on awx-ee-1 (AWX job 42)" in fleet.describe(held)
    assert "lease running until 2033-05-18 03:34:30 UTC" in fleet.describe(held)
    assert fleet.take_lock(lock, os.getpid(), "root", "clean.yml") is not None
    # Renewed while the run goes on; the release is its owner's alone.
    assert fleet.renew_lease(lock, "first", 60, now=now + 65)
    assert lease_lock(lock, "second", now + 100) is not None
    fleet.release_lock(lock, os.getpid(), "second")
    fleet.release_lock(lock, os.getpid())
    assert os.path.exists(lock)
    # Its run gone (a container thrown away), the lease runs out.
    assert lease_lock(lock, "second", now + 126) is None
    assert not fleet.renew_lease(lock, "first", 60, now=now + 127)
    fleet.release_lock(lock, os.getpid(), "second")
    assert not os.path.exists(lock)
    # A lease respects a lock held by a live process, and takes over one
    # whose process is gone.
    assert fleet.take_lock(lock, os.getpid(), "root", "migrate.yml") is None
    assert lease_lock(lock, "third", now)["pid"] == os.getpid()
    pathlib.Path(lock).write_text(json.dumps({"pid": os.getpid(), "start": "1", "user": "x"}))
    assert lease_lock(lock, "third", now) is None


def test_of_two_runs_taking_over_a_lease_that_ran_out_only_one_holds_it_and_the_other_starts_nothing(
        tmp_path, monkeypatch):
    lock = str(tmp_path / ".run.lock")
    now = 2_000_000_000
    assert lease_lock(lock, "gone", now) is None
    expired = fleet._read_json(lock)
    assert lease_lock(lock, "second", now + 100) is None
    # The third found the same lease run out before the second took it over
    # (on shared storage whose locks do not hold): it moves the second's
    # lock aside, sees it is not the one it found, and puts it back.
    real = fleet._read_json
    monkeypatch.setattr(fleet, "_read_json", lambda path: expired if path == lock else real(path))
    assert lease_lock(lock, "third", now + 100)["owner"] == "second"
    # Nor does a late renewal of the run that lost it write over it.
    assert not fleet.renew_lease(lock, "gone", 60, now=now + 101)
    monkeypatch.undo()
    assert fleet._read_json(lock)["owner"] == "second"
    assert sorted(os.listdir(tmp_path)) == [".run.lock", ".run.lock.guard"]
    # The run that lost its lock starts no more migrations.
    ledger = str(tmp_path / "run" / ".window.json")
    os.mkdir(tmp_path / "run")
    assert fleet.take_slot(ledger, "alpha", 5) == ("taken", [])
    fleet.mark_lock_lost(str(tmp_path / "run"))
    assert fleet.take_slot(ledger, "bravo", 5) == ("stopped", fleet.LOCK_LOST)
    assert fleet.braked(ledger) == fleet.LOCK_LOST


# (the host's own settings, the playbook) -> what its refusal names; the
# run's values come from its first host, web1.
RUN = {"host": "web1", "settings": {"lumaport_concurrency": 10, "lumaport_max_fail_percentage": "",
                                    "lumaport_version": "2.1.3", "lumaport_results_dir": "/srv/results"}}


@pytest.mark.parametrize("own, playbook, says", [
    ({}, "migrate", []),
    ({"lumaport_concurrency": "10", "lumaport_results_dir": "/srv/results/"}, "migrate", []),
    ({"lumaport_concurrency": 2}, "migrate", ["lumaport_concurrency is 2 for db1 but 10 for web1"]),
    ({"lumaport_max_fail_percentage": 20, "lumaport_version": "2.1.4"}, "migrate",
     ["lumaport_max_fail_percentage is 20 for db1 but unset for web1", "lumaport_version is 2.1.4 for db1 but 2.1.3"]),
    # Only what the playbook uses: a bound is nothing to a pre-flight.
    ({"lumaport_concurrency": 2, "lumaport_version": "2.1.4"}, "preflight", ["lumaport_version is 2.1.4"]),
    ({"lumaport_version": "2.1.4"}, "status", []),
    ({"lumaport_results_dir": "/srv/other"}, "stop", ["lumaport_results_dir is /srv/other for db1 but /srv/results"]),
])
def test_a_host_with_its_own_value_of_a_fleet_wide_setting_is_refused(own, playbook, says):
    refusal = fleet.disagreement(dict(RUN["settings"], **own), RUN, playbook, "db1")
    assert all(text in refusal for text in says), refusal
    assert bool(refusal) is bool(says)
    if says:
        assert "the run's first host" in refusal and "not per group or host" in refusal


@pytest.mark.parametrize("forks, bound, hosts, warned", [
    (12, 10, 300, False),
    (11, 10, 300, False),
    (10, 10, 300, True),
    (3, 10, 4, True),
    # Every host has a fork of its own.
    (5, 10, 5, False),
    ("5", "not a number", 300, False),
])
def test_forks_below_the_bound_plus_one_are_warned_about(forks, bound, hosts, warned):
    advice = fleet.forks_advice(forks, bound, hosts)
    assert bool(advice) is warned
    if warned:
        assert "lumaport_concurrency plus 2 to 5" in advice


@pytest.mark.parametrize("environ, variables, results, job, refused", [
    ({}, {}, "/runner/project/results", "", False),
    # A JOB_ID alone is any batch system's.
    ({"JOB_ID": "7"}, {}, "/runner/project/results", "", False),
    ({"JOB_ID": "7", "AWX_HOST": "https://awx"}, {}, "/runner/project/ansible/results", "7", True),
    ({}, {"awx_job_id": 8}, "/runner/results", "8", True),
    ({}, {"tower_job_id": "9"}, "/mnt/lumaport/results", "9", False),
    ({}, {"awx_job_id": 8}, "/tmp/awx_8_x/project/results", "8", True),
])
def test_under_awx_the_results_must_outlive_the_job(environ, variables, results, job, refused):
    assert fleet.awx_job(environ, variables) == job
    playbooks = "/tmp/awx_8_x/project" if results.startswith("/tmp") else "/runner/project/ansible"
    refusal = fleet.state_refusal(job, results, playbooks)
    assert bool(refusal) is refused
    if refused:
        assert "AWX job %s" % job in refusal and "lumaport_results_dir" in refusal


def test_the_window_holds_its_bound_counts_copies_that_go_on_and_stops_on_failures(tmp_path):
    ledger, brake = str(tmp_path / ".window.json"), str(tmp_path / ".brake")
    assert fleet.take_slot(ledger, "found", 0, force=True) == ("taken", [])
    assert fleet.take_slot(ledger, "a", 2, brake=brake) == ("taken", [])
    assert fleet.take_slot(ledger, "b", 2, brake=brake) == ("full", ["found", "a"])
    # Given up while its copy goes on: its place stays taken.
    assert fleet.free_slot(ledger, "found", still_running=True) == ""
    assert fleet.take_slot(ledger, "b", 2)[0] == "full"
    fleet.free_slot(ledger, "a")
    assert fleet.take_slot(ledger, "b", 2)[0] == "taken"
    stop = fleet.free_slot(ledger, "b", failed=True, max_fail=20)
    assert "1 of the 3 hosts started failed" in stop
    fleet.free_slot(ledger, "found")
    assert fleet.take_slot(ledger, "c", 2) == ("stopped", stop)
    pathlib.Path(brake).write_text("")
    other = str(tmp_path / "other.json")
    assert fleet.take_slot(other, "c", 2, brake=brake)[0] == "stopped"


def test_the_window_starts_hosts_in_inventory_order_whoever_asks_first(tmp_path):
    ledger = str(tmp_path / ".window.json")
    for rank, host in enumerate(["a", "b", "c"]):
        fleet.queue_for_slot(ledger, host, rank)
    assert fleet.take_slot(ledger, "c", 1) == ("full", ["a", "b"])
    assert fleet.take_slot(ledger, "a", 1)[0] == "taken"
    assert fleet.take_slot(ledger, "c", 2) == ("full", ["a", "b"])
    fleet.leave_queue(ledger, "b")
    assert fleet.take_slot(ledger, "c", 2)[0] == "taken"


def probe(status=None, alive=False, entries=0, owned=False, folder="/opt/migrate"):
    return json.dumps({"now": 100, "status": status, "alive": alive, "entries": entries, "owned": owned,
                       "dir": folder})


FINISHED = {"Migrate": {"Result": "succ", "State": "", "Stage": ""}}
SUCCESS = {"Kind": "migrate", "State": "success", "Stage": "done", "Pid": 9}


@pytest.mark.parametrize("client, look, fleet_row, folder, redo, running, result", [
    ({}, probe(), {}, "/opt/migrate", False, False, None),
    (FINISHED, probe(SUCCESS, owned=True, entries=5), {}, "/opt/migrate", False, False, "already-migrated"),
    (FINISHED, probe(SUCCESS, owned=True, entries=5), {}, "/opt/migrate", True, False, None),
    ({}, probe(dict(SUCCESS, State="running"), alive=True), {}, "/opt/migrate", False, True, None),
    # A clean-up killed before it rewrote client.json: not migrated.
    (FINISHED, probe({"Kind": "clean", "State": "running", "Pid": 9}), {}, "/opt/migrate", False, False,
     "release-failed"),
    # lumaport_dir changed after the host was migrated from another folder.
    ({}, probe(), {"result": "success", "lumaport_dir": "/opt/old", "run": "r1"}, "/opt/migrate", False, False,
     "already-migrated"),
    ({}, probe(), {"result": "success", "lumaport_dir": "/opt/migrate/"}, "/opt/migrate", False, False, None),
    ({}, probe(), {"result": "failed", "lumaport_dir": "/opt/old"}, "/opt/migrate", False, False, None),
    ({}, probe(), {"result": "success", "lumaport_dir": "/opt/old"}, "/opt/migrate", True, False, None),
    # Folders that are not the program's own.
    ({}, probe(folder="/opt"), {}, "/opt/", False, False, "error"),
    ({}, probe(folder="/usr"), {}, "/srv/link", False, False, "error"),
    ({}, probe(entries=3, folder="/srv/app"), {}, "/srv/app", False, False, "error"),
    ({}, probe(entries=3, owned=True, folder="/srv/app"), {}, "/srv/app", False, False, None),
])
def test_the_look_decides_the_same_before_every_start(client, look, fleet_row, folder, redo, running, result):
    seen = rules.verdict(client, look, fleet_row, folder, redo)
    assert seen["running"] is running
    assert (seen["outcome"] or {}).get("result") == result, seen
    if result == "already-migrated" and fleet_row:
        assert "lumaport_redo=true --limit" in seen["outcome"]["message"]
        assert seen["outcome"]["dir"] == "/opt/old"


DIFFERS = dict(SUCCESS, Verify="differs", VerifyDifferences=2)
UNCOPIED = dict(SUCCESS, UncopiedPaths=4)


def next_run(view, status, accept=False, folder="/opt/migrate"):
    """One run of migrate.yml over a migrated host: its look, its row, and
    the fleet view after it."""
    seen = rules.verdict(FINISHED, probe(status, owned=True, entries=5), view.get("h", {}), folder, False, accept)
    outcome = seen["outcome"]
    line = rules.summary_row(outcome["status"], "h", outcome["result"], message=outcome["message"],
                             folder=outcome["dir"])
    return {h: r for h, r in ((r["host"], r) for r in fleet.merged(view, {"h": dict(line, run="r")}))}


# (the status the host keeps, the host's line before) -> the result of the
# next run, and of each run once the operator accepted it (in the second).
@pytest.mark.parametrize("status, before, kept", [
    (DIFFERS, "success-with-differences", "success-with-differences"),
    (UNCOPIED, "success-with-errors", "success-with-errors"),
    # A view that lost the line, or one written before results were kept:
    # the host's own status tells.
    (DIFFERS, None, "success-with-differences"),
    (UNCOPIED, "already-migrated", "success-with-errors"),
    (SUCCESS, "success", "already-migrated"),
    # The line says so, whatever became of the host's status file.
    (None, "success-with-errors", "success-with-errors"),
])
def test_a_result_to_read_stays_until_the_operator_accepts_it(status, before, kept):
    view = {"h": row("h", before, run="r0", lumaport_dir="/opt/migrate")} if before else {}
    view = next_run(view, status)
    assert view["h"]["result"] == kept
    if kept != "already-migrated":
        assert "lumaport_accept_differences=true" in view["h"]["message"]
        assert next_run(view, status)["h"]["result"] == kept
    view = next_run(view, status, accept=True)
    assert view["h"]["result"] == "already-migrated"
    if kept != "already-migrated":
        assert view["h"]["message"].startswith(rules.ACCEPTED), view["h"]
    for _ in range(2):
        view = next_run(view, status)
        assert view["h"]["result"] == "already-migrated"
    if status is UNCOPIED:
        assert "could not copy 4 paths" in view["h"]["message"]


@pytest.mark.parametrize("accept, result", [(False, "success-with-errors"), (True, "already-migrated")])
def test_a_result_to_read_stays_under_another_program_folder(accept, result):
    view = {"h": row("h", "success-with-errors", run="r1", lumaport_dir="/opt/old")}
    seen = rules.verdict({}, probe(), view["h"], "/opt/migrate", False, accept)
    assert (seen["outcome"]["result"], seen["outcome"]["dir"]) == (result, "/opt/old")


# results/<host> is made by the step that gives the host's place back: it
# points at the latest run's files whatever link or file had the name, and a
# folder of that name is left as it is, with no stray link beside it.
def test_results_host_points_at_the_latest_files_of_the_host(tmp_path):
    link = tmp_path / "web1"
    fleet.point_link(str(link), "2026-12-18T030000Z/web1")
    fleet.point_link(str(link), "2026-12-18T040000Z/web1")
    assert os.readlink(link) == "2026-12-18T040000Z/web1"
    link.unlink()
    link.write_text("left by hand")
    fleet.point_link(str(link), "2026-12-18T050000Z/web1")
    assert os.readlink(link) == "2026-12-18T050000Z/web1"
    folder = tmp_path / "web2"
    folder.mkdir()
    (folder / "log").write_text("kept")
    with pytest.raises(OSError):
        fleet.point_link(str(folder), "2026-12-18T050000Z/web2")
    assert (folder / "log").read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["web1", "web2"]
