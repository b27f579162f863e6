"""Faults of the peers: the cloud API answering 500, something that is not
JSON, or too slowly at each of its calls, and the worker's daemon or the
worker agent itself dying in the middle of the copy. Every run must end
with its own code and lines and leave a client.json from which the forced
clean-up and the next migration recover."""

import time

import pytest

import harness
import peers

CLEANED = ["Clean temporary data successfully.", "Migration failed.", "Exit."]
RESET = {"Result": "fail", "State": "", "Stage": ""}


@pytest.fixture
def served(migration):
    m = migration()
    m.start_cloud()
    m.start_worker()
    return m


def ends_with(result, lines):
    tail = result.lines[-len(lines):]
    assert tail == lines, result


def assert_cleaned_up(m):
    """The forced clean-up, with the cloud behaving again, leaves a state
    from which a new migration starts."""
    m.set_cloud_control({})
    clean = m.run("-clean")
    assert clean.returncode == 0, clean
    assert "Clean temporary data successfully." in clean.lines, clean
    assert {k: m.client_json()["Migrate"][k] for k in RESET} == RESET
    assert m.client_json()["Client"]["Rsync"]["Password"] == ""


def assert_migrates_again(m):
    again = m.run(timeout=300)
    assert again.returncode == 0, again
    assert "Migrate successfully." in again.lines, again
    assert m.tree_differences() == []


# The cloud's waits shortened to this many seconds where a slow answer must
# outlast them: the time-out's length is not what these tests are about.
SHORT_WAIT = 8


def shorten_cloud_waits(m):
    m.env["LUMAPORT_CLOUD_TIMEOUT"] = str(SHORT_WAIT)


# Calls made before anything changed on the target ("" is the bare
# reachability probe): the run ends with status 2 and leaves client.json as
# it was.
@pytest.mark.parametrize("action, kind, seconds, line", [
    ("", "slow", SHORT_WAIT + 2, "Check network failed: cannot call CloudAPI."),
    ("", "drop", 0, "Check network failed: cannot call CloudAPI."),
    ("DescribeInstances", "http500", 0, "Call CloudAPI failed."),
    ("DescribeInstances", "notjson", 0, "Call CloudAPI failed."),
])
def test_cloud_fault_before_migration_mode(served, action, kind, seconds, line):
    m = served
    before = m.client_json_text()
    shorten_cloud_waits(m)
    m.set_cloud_control({"faults": [{"action": action, "kind": kind, "seconds": seconds}]})
    run = m.run()
    assert f"LUMAPORT_CLOUD_TIMEOUT shortens every cloud API wait to {SHORT_WAIT} s." in run.lines, run
    assert run.returncode == 2, run
    assert line in run.lines, run
    assert run.lines[-1] == "Exit.", run
    assert m.client_json_text() == before
    assert "LiveMigrateInstance" not in m.cloud_requests()


# The request to enter migration mode fails. With "slow" the platform acts
# on it only after the client has given up and cleaned up: the instance
# ends up in migration mode all the same, and the forced clean-up must
# take it out.
@pytest.mark.parametrize("kind, seconds", [("http500", 0), ("notjson", 0), ("slow", SHORT_WAIT + 2)])
def test_cloud_fault_entering_migration_mode(served, kind, seconds):
    m = served
    shorten_cloud_waits(m)
    m.set_cloud_control({"faults": [{"action": "LiveMigrateInstance", "kind": kind, "seconds": seconds}]})
    run = m.run(timeout=240)
    assert run.returncode == 3, run
    assert "Call CloudAPI failed." in run.lines, run
    ends_with(run, CLEANED)
    assert {k: m.client_json()["Migrate"][k] for k in RESET} == RESET
    assert "ExitLiveMigrateInstance" in m.cloud_requests()
    deadline = time.monotonic() + 30
    while "LiveMigrateInstance" not in m.cloud_requests():
        assert time.monotonic() < deadline, "the cloud never finished the slow request"
        time.sleep(0.2)
    answered = len(m.cloud_requests())
    assert_cleaned_up(m)
    left = "ExitLiveMigrateInstance" in m.cloud_requests()[answered:]
    assert left == (kind == "slow"), m.cloud_requests()


@pytest.mark.parametrize("kind", ["http500", "notjson"])
def test_cloud_fault_leaving_migration_mode_after_a_copy(served, kind):
    m = served
    m.set_cloud_control({"faults": [{"action": "ExitLiveMigrateInstance", "kind": kind}]})
    run = m.run(timeout=300)
    assert run.returncode == 0, run
    ends_with(run, ["Clean temporary data failed.", "Migrate failed.", "Please execute '--clean' option manually."])
    assert m.client_json()["Migrate"]["Result"] == "succ"
    assert m.tree_differences() == []
    # The copy on that VM is complete and may go into service: the clean-up
    # leaves migration mode but keeps the finished migration recorded.
    m.set_cloud_control({})
    clean = m.run("-clean")
    assert clean.returncode == 0 and "Clean temporary data successfully." in clean.lines, clean
    assert any(line.startswith("The copy and its reconfiguration had completed: ") for line in clean.lines), clean
    assert m.client_json()["Migrate"]["Result"] == "succ"
    assert m.client_json()["Client"]["Rsync"]["Password"] == ""


def test_worker_daemon_killed_in_the_middle_of_the_copy(served):
    m = served
    m.set_bandwidth_limit("1500")
    m.start()
    m.wait_for_log(r"Executing rsync", timeout=120)
    m.wait_for_log(r'"Command":"transmitted_size"', timeout=60)
    assert peers.kill_worker_daemon(m), "no daemon process found"
    run = m.wait(timeout=240)
    assert run.returncode == 6, run
    assert "Files transmission failed." in run.lines, run
    ends_with(run, CLEANED)
    assert {k: m.client_json()["Migrate"][k] for k in RESET} == RESET
    assert not (m.program_dir / "pwd.txt").exists()
    m.set_bandwidth_limit("")
    assert_migrates_again(m)


@pytest.mark.parametrize("when", ["before the copy connects", "while the copy runs"])
def test_worker_agent_vanishing_while_progress_is_polled(served, when):
    m = served
    m.hold_copy()
    m.start()
    m.wait_for_log(r'"Command":"transmitted_size"', timeout=120)
    if when == "while the copy runs":
        m.release_copy()
        deadline = time.monotonic() + 60
        while not peers.copy_connected(m):
            assert time.monotonic() < deadline, "the copy never reached the daemon"
            time.sleep(0.02)
    peers.kill_worker_agent(m)
    deadline = time.monotonic() + 30
    while harness.port_open(m.worker_addr, 443):
        assert time.monotonic() < deadline, "the daemon outlived its agent"
        time.sleep(0.02)
    m.release_copy()
    run = m.wait(timeout=240)
    if when == "before the copy connects":
        # The agent takes its daemon with it: nothing to copy to.
        assert run.returncode == 6, run
        assert "Files transmission failed." in run.lines, run
    else:
        # The open connection finishes the copy; the reconfiguration then
        # has no agent to talk to.
        assert run.returncode == 7, run
        assert "Reconfigure remote instance failed." in run.lines, run
    ends_with(run, CLEANED)
    assert {k: m.client_json()["Migrate"][k] for k in RESET} == RESET
    # A new target comes up (the platform restarts it in migration mode).
    m.start_worker()
    assert_migrates_again(m)
