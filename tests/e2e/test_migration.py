"""Whole migrations: the static binary in a chroot of a real Debian root,
against the simulated cloud API and worker agent (with a real rsync
daemon), as root on loopback."""
import json
import os
import shutil
import signal
import time

import pytest

import harness
from conftest import BINARIES, missing_prerequisite, runs_natively

STAGE_LINES = ["[1/3] Initialize instance", "[2/3] Synchronize files", "[3/3] Release instance"]
STOPPED = "File Transmission Stopped"


def in_order(lines, expected):
    """True when `expected` occur in `lines` in this order (others between)."""
    it = iter(lines)
    return all(any(line == want for line in it) for want in expected)


def rsync_password(m):
    """The transfer password the cloud handed out, as init_server carried it."""
    for record in m.worker_records():
        if record.get("command") == "init_server":
            return json.loads(record["body"])["Password"]
    raise AssertionError("no init_server request")


def assert_no_secret(m, result, *secrets):
    texts = {"log": m.log_text(), "console": result.stdout + result.stderr}
    for secret in secrets:
        for where, text in texts.items():
            assert secret not in text, f"a secret in clear in the {where}"


def action_params(m, action):
    return [dict(r["params"]) for r in m.cloud_records() if r.get("action") == action]


def online(migration, mode=0, binary=harness.BINARY, copy_root=False, **client):
    """A migration with the cloud and the worker up, client.json adjusted."""
    m = migration(mode=mode, binary=binary, copy_root=copy_root)
    tree = harness.default_client(mode)
    for path, value in client.items():
        node = tree
        keys = path.split("__")
        for key in keys[:-1]:
            node = node[key]
        node[keys[-1]] = value
    m.write_client(tree)
    m.start_cloud()
    m.start_worker()
    return m


def assert_succeeded(m, result, stages=STAGE_LINES):
    assert result.returncode == 0, result
    assert in_order(result.lines, stages + ["Clean temporary data successfully.", "Migrate successfully."])
    client = m.client_json()
    assert client["Migrate"] == {"Stage": "", "State": "", "Result": "succ", "Progress": 100}
    assert client["Client"]["Rsync"]["Password"] == ""
    assert client["Client"]["Rsync"]["Count"] == 0
    assert m.tree_differences() == []
    assert not m.root.host_path("/tmp/lumaport.lock").exists()
    assert not (m.program_dir / "pwd.txt").exists()
    # rsync's log lists the server's files: root's alone, whatever the umask.
    assert (m.program_dir / "rsync.log").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("arch", sorted(BINARIES))
def test_fresh_online_migration(migration, arch):
    binary = BINARIES[arch]
    if not binary.exists():
        missing_prerequisite(f"{binary} not built")
    m = online(migration, binary=binary, Client__Rsync__Count=2)
    if not runs_natively(binary):
        # Some VM kernels are built without 32-bit support.
        m.run_under_emulator(shutil.which("qemu-i386-static") or "/usr/bin/qemu-i386-static")
    result = m.run()

    assert_succeeded(m, result)
    assert m.cloud_requests() == ["DescribeInstances", "", "LiveMigrateInstance", "ExitLiveMigrateInstance"]
    (live,) = action_params(m, "LiveMigrateInstance")
    assert "IgnoreCheckNetworkConnectivity" not in live
    (exit_,) = action_params(m, "ExitLiveMigrateInstance")
    assert exit_["MigrateResult"] == "succ"
    commands = [c for c in m.worker_commands() if c not in (None, "transmitted_size")]
    assert commands[-3:] == ["prepare", "init_server", "after_sync"]
    # The file keeps its form: sorted keys, tabs, no final line break.
    text = m.client_json_text()
    assert text.startswith('{\n\t"Client": {') and not text.endswith("\n")
    assert_no_secret(m, result, harness.SECRET_KEY, rsync_password(m))


def test_relay_in_mode_2(migration):
    m = online(migration, mode=2)
    client = harness.default_client(2)
    client["Client"]["Api"]["ProxyApiSvr"] = m.relay
    m.write_client(client)
    result = m.run()

    assert_succeeded(m, result)
    by_listener = [(r["listener"], r.get("action") or "") for r in m.cloud_records()]
    assert by_listener == [("relay", "DescribeInstances"), ("https", ""), ("relay", "LiveMigrateInstance"),
                           ("relay", "ExitLiveMigrateInstance")]
    assert all(r["signature_ok"] for r in m.cloud_records() if r["listener"] == "relay")
    (live,) = action_params(m, "LiveMigrateInstance")
    assert live["IgnoreCheckNetworkConnectivity"] == "True"


def test_proxy_in_mode_3(migration):
    m = migration(mode=3)
    proxy = {"Ip": m.proxy_addr, "Port": 3128, "User": "mover", "Password": "Proxy-Secret-77"}
    m.write_client(harness.default_client(3, proxy=proxy))
    m.start_cloud()
    m.start_worker()
    m.start_proxy("--user", "mover", "--password", "Proxy-Secret-77")
    result = m.run()

    assert_succeeded(m, result)
    tunnels = m.proxy_records()
    assert tunnels and all(r["method"] == "CONNECT" and r["target"] == f"{harness.API_HOST}:443" for r in tunnels)
    assert all(r["status"] == 200 for r in tunnels)
    # The worker is reached directly, the cloud only through the proxy.
    assert len(tunnels) == len(m.cloud_records())
    assert_no_secret(m, result, harness.SECRET_KEY, "Proxy-Secret-77", rsync_password(m))


@pytest.mark.parametrize("char", ["*", "?", "[", "\\"], ids=["star", "question", "bracket", "backslash"])
def test_program_directory_named_like_a_pattern_stays_out_of_the_copy(migration, monkeypatch, char):
    monkeypatch.setattr(harness, "PROGRAM_DIR", f"/opt/mig{char}rate")
    m = online(migration)
    # A neighbour that the program's directory, read as a wildcard, matches.
    neighbour = m.root.host_path("/opt/migXrate/data.txt")
    neighbour.parent.mkdir()
    neighbour.write_text("user data\n")
    result = m.run()

    assert result.returncode == 0, result
    assert "Migrate successfully." in result.lines, result
    assert (m.target / "opt").is_dir()
    assert not (m.target / "opt" / f"mig{char}rate").exists()
    assert (m.target / "opt/migXrate/data.txt").read_text() == "user data\n"


def test_interrupted_copy_resumes(migration):
    # Slow enough to be caught in the middle of the copy.
    m = online(migration, Client__Rsync__BandwidthLimit="1500", Client__Rsync__Count=1)
    m.start()
    m.wait_for_log(r"Executing rsync\.\.\.")
    m.wait_for_log(r"\]\[INFO\]  Call: http://.*transmitted_size", timeout=30)
    sent = time.monotonic()
    m.signal(signal.SIGINT)
    stopped = m.wait(timeout=30)
    assert time.monotonic() - sent < 6

    assert stopped.returncode == 6, stopped
    assert in_order(stopped.lines, ["Stopping files transmission.", "Files transmission stopped.", "Exit."])
    log = m.log_text()
    assert "][INFO]  cancel syncing" in log and "][INFO]  receive: cancel syncing" in log
    client = m.client_json()
    assert client["Migrate"]["State"] == STOPPED
    assert client["Client"]["Rsync"]["Password"] != ""
    assert "ExitLiveMigrateInstance" not in m.cloud_requests()
    assert m.tree_differences() != []

    # The next run resumes at the copy, without entering migration mode.
    m.set_bandwidth_limit("")
    before = len(m.cloud_requests())
    resumed = m.run()

    assert_succeeded(m, resumed, stages=STAGE_LINES[1:])
    assert "[1/3] Initialize instance" not in resumed.lines
    assert "Continue to transmit files..." in m.log_text()
    assert m.cloud_requests()[before:] == ["DescribeInstances", "", "ExitLiveMigrateInstance"]


def test_hangup_during_copy_is_ignored(migration):
    m = online(migration)
    m.hold_copy()
    m.start()
    m.wait_for_log(r"Executing rsync\.\.\.")
    m.signal(signal.SIGHUP)
    m.wait_for_log(r"Receive hangup and just pass it\.")
    m.release_copy()
    result = m.wait()

    assert_succeeded(m, result)
    assert "][ERROR] Catch signal: hangup" in m.log_text()


@pytest.mark.parametrize("case", [
    # (name, worker options, log line to wait for, stop text, status, console line)
    ("waiting", ["--boot-delay", "120"], r"Restart remote instance\.\.\.", "cancel waiting", 4,
     "Cancelling waiting for remote instance to restart."),
    ("initialising", ["--fail", "init_server=hang"], r"Start initializing remote server\.\.\.",
     "cancel initializing", 5, "Cancelling remote instance initialization."),
    ("reconfiguring", ["--fail", "after_sync=hang"], r"Start reconfiguring remote instance\.\.\.",
     "cancel reconfiguring", 7, "Cancelling remote instance reconfiguration."),
], ids=lambda c: c[0])
def test_interrupt_cancels_the_running_stage(migration, case):
    _, worker_options, running, stop_text, status, line = case
    m = migration()
    m.start_cloud()
    m.start_worker(*worker_options)
    m.start()
    m.wait_for_log(running)
    time.sleep(0.5)  # the stage's loop is running by now
    sent = time.monotonic()
    m.signal(signal.SIGTERM if status == 4 else signal.SIGINT)
    result = m.wait(timeout=30)

    # Taken within a cycle, then the clean-up's two cloud calls.
    assert time.monotonic() - sent < 6

    assert result.returncode == status, result
    assert in_order(result.lines, [line, "Clean temporary data successfully.", "Migration failed.", "Exit."])
    log = m.log_text()
    assert f"][INFO]  {stop_text}" in log and f"][INFO]  receive: {stop_text}" in log
    client = m.client_json()
    assert client["Migrate"]["Result"] == "fail" and client["Migrate"]["State"] == ""
    assert client["Client"]["Rsync"]["Password"] == ""
    assert m.cloud_requests()[-1] == "ExitLiveMigrateInstance"
    assert action_params(m, "ExitLiveMigrateInstance")[-1]["MigrateResult"] == "fail"


def test_interrupt_between_stages_ends_with_8(migration):
    m = online(migration)
    # Leaving migration mode hangs: the finish step is no cancellable stage.
    m.set_cloud_control({"faults": [{"action": "ExitLiveMigrateInstance", "kind": "slow", "seconds": 60}]})
    m.start()
    m.wait_for_log(r"Start calling CloudAPI\[exitLiveMigrateInstance\]")
    time.sleep(1)  # that request now waits in the cloud; the next ones go through
    m.set_cloud_control({})
    m.signal(signal.SIGINT)
    result = m.wait(timeout=60)

    assert result.returncode == 8, result
    assert "][INFO]  process killed" in m.log_text()
    assert result.lines[-1] == "Exit."


@pytest.mark.parametrize("case", [
    # (name, worker options, cloud faults, client changes, status, console line, Migrate.Result)
    ("network check", [], [{"action": "", "kind": "drop"}], {}, 2,
     "Check network failed: cannot call CloudAPI.", ""),
    ("migration mode refused", [], [{"action": "LiveMigrateInstance", "kind": "error",
                                     "code": "InvalidInstance.NotSupported", "message": "not supported"}], {}, 3,
     "Call CloudAPI failed.", "fail"),
    ("prepare refused", ["--fail", "prepare=refuse"], [], {}, 5, "Prepare remote server failed.", "fail"),
    ("init_server refused", ["--fail", "init_server=refuse:\"no disk\""], [], {}, 5,
     "Initialize remote server failed.", "fail"),
    ("rsync fails", [], [], {"Protocol": "1"}, 6, "Files transmission failed.", "fail"),
    ("after_sync refused", ["--fail", "after_sync=refuse"], [], {}, 7, "Reconfigure remote instance failed.",
     "fail"),
], ids=lambda c: c[0])
def test_failure_at_each_stage(migration, case):
    _, worker_options, faults, rsync, status, line, result_text = case
    m = migration()
    client = harness.default_client(0)
    client["Client"]["Rsync"].update(rsync)
    m.write_client(client)
    m.start_cloud()
    m.start_worker(*worker_options)
    m.set_cloud_control({"faults": faults})
    result = m.run()

    assert result.returncode == status, result
    assert line in result.lines
    assert result.lines[-1] == "Exit."
    after = m.client_json()
    if status == 2:
        # Nothing recorded, nothing asked of the cloud beyond the probe.
        assert after == client
        assert m.cloud_requests() == ["DescribeInstances", ""]
        return
    assert after["Migrate"]["Result"] == result_text
    assert after["Migrate"]["State"] == "" and after["Client"]["Rsync"]["Password"] == ""
    assert m.cloud_requests()[-1] == "ExitLiveMigrateInstance"
    assert "Migration failed." in result.lines


def test_staged_migration_over_three_runs(migration):
    m = migration(mode=1)
    m.start_cloud(public_ip=False)
    m.start_worker()

    first = m.run()
    assert first.returncode == 0, first
    assert first.lines[-1] == "Stage 1 is finished and please run next stage at source machine."
    assert m.client_json()["Migrate"]["Stage"] == "stage1"
    (live,) = action_params(m, "LiveMigrateInstance")
    assert live["IgnoreCheckNetworkConnectivity"] == "True"

    second = m.run()
    assert second.returncode == 0, second
    assert "[1/3] Initialize instance" not in second.lines
    assert in_order(second.lines, ["[2/3] Synchronize files", "Restart remote instance...",
                                   "Stage 2 is finished and please run next stage at gateway machine."])
    assert m.client_json()["Migrate"] == {"Stage": "stage2", "State": "", "Result": "succ", "Progress": 100}
    assert m.tree_differences() == []

    third = m.run()
    assert third.returncode == 0, third
    assert in_order(third.lines, ["[3/3] Release instance", "Clean temporary data successfully.",
                                  "Stage 3 is finished.", "Migrate successfully."])
    assert m.client_json()["Migrate"]["Stage"] == "stage3"
    assert action_params(m, "ExitLiveMigrateInstance")[-1]["MigrateResult"] == "succ"

    again = m.run()
    assert again.returncode == 0, again
    assert again.lines[-2:] == ["`Migrate.Stage` in client.json is invalid.", "Exit."]
    assert not m.root.host_path("/tmp/lumaport.lock").exists()


def test_daemon_mode_completes_after_the_launcher_returned(migration):
    m = online(migration, Client__Extra__Daemon=True)
    # Started by its bare name from a folder that a user owns, which holds a
    # program of that name: the detached copy is the program itself.
    planted = m.root.host_path("/tmp/planted")
    planted.mkdir(mode=0o777)
    os.chown(planted, 1000, 1000)
    shutil.copy(m.program_dir / "client.json", planted / "client.json")
    (planted / "lumaport").write_text("#!/bin/sh\ntouch /tmp/planted/ran\n")
    (planted / "lumaport").chmod(0o755)
    launcher = m.run(timeout=30, argv0="lumaport", cwd="/tmp/planted")
    assert launcher.returncode == 0, launcher

    m.wait_for_log(r"\]\[INFO\]  Migrate successfully\.", timeout=180)
    deadline = time.monotonic() + 10
    while m.root.host_path("/tmp/lumaport.lock").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    # The detached copy wrote on the launcher's standard output.
    console = m.run_output(1)
    assert "Start in daemon mode." in console.lines
    assert_succeeded(m, launcher.__class__(0, console.stdout, ""))
    assert not (planted / "ran").exists()


def stop_in_the_copy(m):
    """Starts a slowed run and stops it with Ctrl-C once its copy is under
    way: it ends with 6, to be resumed."""
    m.start()
    m.wait_for_log(r"\]\[INFO\]  Call: http://.*transmitted_size", timeout=30)
    m.signal(signal.SIGINT)
    assert m.wait(timeout=30).returncode == 6


def test_resume_after_the_target_left_migration_mode(migration):
    m = online(migration, Client__Rsync__BandwidthLimit="1500", Client__Rsync__Count=1)
    stop_in_the_copy(m)
    # Meanwhile someone took the target out of migration mode: it runs its
    # own system again, and no worker agent answers.
    m.services["worker"].stop()
    m.set_cloud_control({"states": {harness.INSTANCE_ID: "RUNNING"}})
    m.set_bandwidth_limit("")
    before = len(m.cloud_requests())
    resumed = m.run()

    # The copy gives up after its retries, the run fails clearly, and the
    # state is cleared: the next run starts a whole migration afresh.
    assert resumed.returncode == 6, resumed
    assert in_order(resumed.lines, ["Transmitting files...", "Files transmission failed.", "Migration failed."])
    assert "running `rsync` again (3 of 3)" in m.log_text()
    client = m.client_json()
    assert (client["Migrate"]["Result"], client["Migrate"]["State"]) == ("fail", "")
    assert client["Client"]["Rsync"]["Password"] == ""
    assert "LiveMigrateInstance" not in m.cloud_requests()[before:]
