"""The client killed with SIGKILL at moments spread over a whole migration:
each time client.json must still be one complete state, no password file may
be readable by others, and the forced clean-up must bring the migration back
to a clean start; after all of them a migration must still succeed."""
import json
import os
import signal
import stat
import time

import peers

# (moment, log line that marks it, how the run is held there)
KILL_POINTS = [
    ("start-up", r"Start loading data", None),
    ("network check", r"Check network\.\.\.", None),
    ("entering migration mode", r"Start calling CloudAPI\[liveMigrateInstance\]", None),
    ("migration mode entered", r"Call CloudAPI\[liveMigrateInstance\] successfully", None),
    ("waiting for the target", r"Call: http://[0-9.]+/?$", None),
    ("preparing the target", r'"Command":"prepare"', None),
    ("initialising the target", r'"Command":"init_server"', None),
    ("state written after initialising", r"Start to execute `rsync`", None),
    ("password file written", r"Times of copy", None),
    ("copy starting", r"Executing rsync", "copy"),
    ("copy running", r"Executing rsync", "copy running"),
    ("progress polling", r'"Command":"transmitted_size"', "copy"),
    ("reconfiguring", r'"Command":"after_sync"', "reconfiguring"),
    ("leaving migration mode", r"Start calling CloudAPI\[exitLiveMigrateInstance\]", "leaving"),
]


def hold(m, how):
    """Holds the run at its kill point until release() (the late points
    would otherwise be passed before the kill lands)."""
    if how in ("copy", "copy running"):
        m.hold_copy()
    elif how == "reconfiguring":
        m.restart_worker("--fail", "after_sync=hang")
    elif how == "leaving":
        m.set_cloud_control({"faults": [{"action": "ExitLiveMigrateInstance", "kind": "slow", "seconds": 30}]})


def reached(m, how):
    """Waits until the held run is where the kill point says."""
    if how == "copy running":
        m.release_copy()
        deadline = time.monotonic() + 60
        while not peers.copy_connected(m):
            assert time.monotonic() < deadline, "the copy never reached the daemon"
            time.sleep(0.02)


def release(m, how):
    if how in ("copy", "copy running"):
        m.release_copy()
    elif how == "reconfiguring":
        m.restart_worker()
    elif how == "leaving":
        m.set_cloud_control({})


def check_after_kill(m, moment, before):
    text = m.client_json_text()
    try:
        state = json.loads(text)
    except ValueError as e:
        raise AssertionError(f"client.json is not whole after a kill at {moment}: {e}\n{text[-500:]}")
    assert set(state) == set(before), f"client.json lost members at {moment}"
    if text != json.dumps(before, indent="\t"):
        # Written by the program: then private, as it holds the password.
        mode = os.stat(m.program_dir / "client.json").st_mode
        assert mode & (stat.S_IRWXG | stat.S_IRWXO) == 0, f"client.json {stat.filemode(mode)} at {moment}"


def test_sigkill_at_any_moment_leaves_a_recoverable_migration(migration):
    m = migration()
    m.start_cloud()
    m.start_worker()
    for moment, line, how in KILL_POINTS:
        before = m.client_json()
        hold(m, how)
        proc = m.start()
        m.wait_for_log(line, timeout=120)
        reached(m, how)
        os.kill(proc.pid, signal.SIGKILL)
        killed = m.wait(timeout=60)
        release(m, how)
        # Every moment is reached and killed, none passed by.
        assert killed.returncode == -signal.SIGKILL, (moment, killed)
        check_after_kill(m, moment, before)
        # What a crashed client leaves behind ends as with a restart of the
        # machine: its rsync, and the lock in /tmp (whose take-over looks
        # for the program's name among all processes of this machine, where
        # builds and other test runs show it too).
        m.root.kill_processes()
        m.root.host_path("/tmp/lumaport.lock").unlink(missing_ok=True)
        clean = m.run("-clean", timeout=120)
        assert clean.returncode == 0, (moment, clean)
        assert "Clean temporary data successfully." in clean.lines, (moment, clean)
        migrate = m.client_json()["Migrate"]
        # Killed while leaving migration mode, the copy and its
        # reconfiguration were complete: the clean-up keeps that recorded,
        # and only a deliberate edit lets a new run format that VM again.
        completed = moment == "leaving migration mode"
        want = "succ" if completed else "fail"
        assert (migrate["Result"], migrate["State"], migrate["Stage"]) == (want, "", ""), (moment, migrate)
        if completed:
            tree = m.client_json()
            tree["Migrate"]["Result"] = ""
            m.write_client(tree)
        assert m.client_json()["Client"]["Rsync"]["Password"] == "", moment
        assert not (m.program_dir / "pwd.txt").exists(), moment
        # Each kill point starts from a fresh log, so that its line is
        # not found in the previous run's.
        (m.program_dir / "log").unlink()

    final = m.run(timeout=300)
    assert final.returncode == 0, final
    assert "Migrate successfully." in final.lines, final
    assert m.tree_differences() == []
