"""Paths an operator meets that the main migration tests do not take: the
forced clean-up asked for while a migration runs, the lock left by a run
interrupted in its start-up, a whole migration
through the proxy (mode 4), one with a data disk, and the verification's
exit-code rules."""
import json
import signal
import time

import pytest

import harness
from test_migration import assert_succeeded, online
from test_operator_view import status_json


def test_clean_while_a_migration_runs_is_refused_and_the_migration_goes_on(migration):
    m = migration()
    m.start_cloud()
    m.start_worker()
    m.hold_copy()
    running = m.start()
    m.wait_for_log(r"Executing rsync\.\.\.")
    requests = len(m.cloud_requests())

    clean = m._popen(("-clean",))
    clean.wait(timeout=60)
    console = harness.console_lines(m.console_text(clean))
    assert clean.returncode == 0
    assert console[-1] == "Other lumaport are running.", console
    # The refused clean-up asked nothing of the cloud and left the state.
    assert len(m.cloud_requests()) == requests
    assert m.client_json()["Client"]["Rsync"]["Password"] != ""

    m.release_copy()
    m._proc = running
    assert_succeeded(m, m.wait())
    assert m.tree_differences() == []


def test_the_lock_of_a_run_interrupted_in_its_start_up_is_taken_over(migration):
    m = migration()
    m.start_cloud()
    m.start_worker()
    # The cloud is slow to describe the target: the operator presses Ctrl-C
    # while the start-up waits, before the run handles signals, and the
    # interrupted run leaves its lock file behind.
    m.set_cloud_control({"faults": [{"action": "DescribeInstances", "kind": "slow", "seconds": 60}]})
    m.start()
    status = m.program_dir / "status.json"
    deadline = time.monotonic() + 60
    while not status.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert status.exists(), m.log_text()
    m.signal(signal.SIGINT)
    m.wait(timeout=60)
    assert m.root.host_path("/tmp/lumaport.lock").exists()

    # The next run finds no other run among the processes (here those of a
    # process namespace of its own, as on a server where nothing else runs
    # the program) and takes the lock over.
    m.set_cloud_control({})
    m.launcher = ["/usr/bin/unshare", "--pid", "--fork", "--mount-proc"]
    assert_succeeded(m, m.run())


def test_migration_with_both_apis_through_the_proxy(migration):
    proxy = {"Ip": "", "Port": 3128, "User": "", "Password": ""}
    m = migration(mode=4, client=harness.default_client(4, proxy=proxy))
    proxy["Ip"] = m.proxy_addr
    m.write_client(harness.default_client(4, proxy=proxy))
    m.start_cloud()
    m.start_worker()
    m.start_proxy()
    result = m.run()

    assert_succeeded(m, result)
    assert m.tree_differences() == []
    # The cloud through a tunnel, every worker command forwarded.
    records = m.proxy_records()
    assert {"method": "CONNECT", "target": f"{harness.API_HOST}:443", "status": 200} in [
        {k: r[k] for k in ("method", "target", "status")} for r in records], records
    forwarded = [r for r in records if r["status"] == "forwarded"]
    assert forwarded and all(r["target"] == f"http://{m.worker_addr}/" for r in forwarded), records
    # Nothing reached the worker around the proxy.
    assert len(forwarded) == len(m.worker_records()), (records, m.worker_records())
    assert m.cloud_requests()[-1] == "ExitLiveMigrateInstance"


@pytest.mark.parametrize("code, verdict", [(23, "failed"), (24, "identical")])
def test_verification_gives_a_verdict_after_vanished_files_only(migration, code, verdict):
    # 24 (files vanished meanwhile) leaves nothing unread; 23 (files that
    # could not be read) leaves files unchecked, so no verdict.
    m = online(migration, Client__Rsync__Count=1, Client__Rsync__Verify=True)
    wrapper = m.root.host_path("/usr/local/bin/rsync")
    wrapper.write_text('#!/bin/sh\ncase " $* " in *" --dry-run "*)\n'
                       f'  /usr/bin/rsync "$@"; exit {code};;\nesac\nexec /usr/bin/rsync "$@"\n')
    wrapper.chmod(0o755)
    result = m.run()

    assert result.returncode == 0 and "Migrate successfully." in result.lines, result
    assert status_json(m)["Verify"] == verdict
    unverified = [line for line in result.lines if line.startswith("The copy could not be verified: ")]
    if code == 23:
        assert unverified and unverified[0].startswith("The copy could not be verified: rsync exit code 23"), result
    else:
        assert not unverified, result
        assert any(line.startswith("The copy is identical to the source: ") for line in result.lines), result


def test_migration_with_a_data_disk_sends_its_file_system_and_copies_it(migration, tmp_path):
    disk = {"Index": 1, "Size": 20, "MountPoint": "/data"}
    m = migration(data_disks=[disk])
    disk_dir = tmp_path / "disk"
    disk_dir.mkdir()
    (disk_dir / "table.db").write_bytes(b"rows" * 1000)
    m.root.bind(disk_dir, "/data")
    m.start_cloud(data_disks=1)
    m.start_worker()
    result = m.run()

    assert_succeeded(m, result)
    assert (m.target / "data" / "table.db").read_bytes() == b"rows" * 1000
    # The worker learns the disk as the operator wrote it, with the type of
    # the file system found at its mount point.
    sent = [json.loads(r["body"])["DataDisk"] for r in m.worker_records() if r.get("command") == "init_server"]
    with open("/proc/self/mountinfo") as f:
        fs_type = [line.split(" - ")[1].split()[0] for line in f
                   if line.split()[4] == str(m.root.host_path("/data"))][-1]
    assert sent == [[dict(disk, FileSystemType=fs_type)]], sent
