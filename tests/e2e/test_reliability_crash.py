"""The client killed with SIGKILL at moments spread over a whole migration:
each time client.json must still be one complete state, no password file may
be readable by others, and the forced clean-up must bring the migration back
to a clean start; after all of them a migration must still succeed."""
import json
import os
import signal
import stat
import time

# (moment, log line that marks it, seconds to wait after the line)
KILL_POINTS = [
    ("start-up", r"Start loading data", 0),
    ("network check", r"Check network\.\.\.", 0),
    ("entering migration mode", r"Start calling CloudAPI\[liveMigrateInstance\]", 0),
    ("migration mode entered", r"Call CloudAPI\[liveMigrateInstance\] successfully", 0),
    ("waiting for the target", r"Call: http://[0-9.]+/?$", 0),
    ("preparing the target", r'"Command":"prepare"', 0),
    ("initialising the target", r'"Command":"init_server"', 0),
    ("state written after initialising", r"Start to execute `rsync`", 0),
    ("password file written", r"Times of copy", 0),
    ("copy starting", r"Executing rsync", 0.2),
    ("copy running", r"Executing rsync", 1.5),
    ("progress polling", r'"Command":"transmitted_size"', 0.1),
    ("reconfiguring", r'"Command":"after_sync"', 0),
    ("leaving migration mode", r"Start calling CloudAPI\[exitLiveMigrateInstance\]", 0),
]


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
    tried = []
    for moment, line, delay in KILL_POINTS:
        before = m.client_json()
        proc = m.start()
        m.wait_for_log(line, timeout=120)
        time.sleep(delay)
        os.kill(proc.pid, signal.SIGKILL)
        killed = m.wait(timeout=60)
        if killed.returncode != -signal.SIGKILL:
            # The run ended by itself first: the moment was missed.
            assert killed.returncode == 0, (moment, killed)
            continue
        tried.append(moment)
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
        assert (migrate["Result"], migrate["State"], migrate["Stage"]) == ("fail", "", ""), (moment, migrate)
        assert m.client_json()["Client"]["Rsync"]["Password"] == "", moment
        assert not (m.program_dir / "pwd.txt").exists(), moment
        # Each kill point starts from a fresh log, so that its line is
        # not found in the previous run's.
        (m.program_dir / "log").unlink()
    print(f"kill points tried and recovered: {', '.join(tried)}")

    final = m.run(timeout=300)
    assert final.returncode == 0, final
    assert "Migrate successfully." in final.lines, final
    assert m.tree_differences() == []
