"""The read-only pre-flight, the refusal to migrate a finished migration
again, and the warning for mounts that the copy would take along: the
static binary in a chroot of a real Debian root against the simulated
cloud, as root on loopback."""
import json
import os
import shutil
import subprocess

import pytest

import harness
from conftest import ROOT, VERSION

READY = "Ready to migrate."
BLOCKED = "Not ready to migrate; what blocks:"


def leaves_no_trace(m, client_before):
    """A pre-flight writes nothing: no client.json change, no log, no status
    file, no lock, no copy of the kernel configuration."""
    assert m.client_json_text() == client_before
    for name in ("log", "status.json", "test.config", "pwd.txt"):
        assert not (m.program_dir / name).exists(), name
    assert not m.root.host_path("/tmp/lumaport.lock").exists()
    assert "LiveMigrateInstance" not in m.cloud_requests()


def test_a_ready_host_passes_and_nothing_changes(migration):
    m = migration()
    m.start_cloud()
    before = m.client_json_text()
    result = m.run("-preflight")

    assert result.returncode == 0, result
    assert result.lines[-1] == READY, result
    assert "Load user.json successfully." in result.lines and "Check network ok." in result.lines
    # The checks that the run skips (IgnoreCheck) are still shown.
    assert any("skips the environment checks" in line for line in result.lines)
    assert m.cloud_requests() == ["DescribeInstances", ""]
    leaves_no_trace(m, before)


@pytest.mark.parametrize("case", ["invalid region", "target in migration mode", "unreachable API"])
def test_what_blocks_is_listed_and_ends_with_2(migration, case):
    user = harness.default_user()
    if case == "invalid region":
        # The form every earlier example gave.
        user["Region"] = "ap-example-1"
    m = migration(user=user)
    if case == "target in migration mode":
        m.start_cloud(state="SERVICE_LIVE_MIGRATE")
    elif case == "invalid region":
        m.start_cloud()
    before = m.client_json_text()
    result = m.run("-preflight")

    assert result.returncode == 2, result
    expected = {
        "invalid region": ["Load user.json failed: `Region` is invalid."],
        "target in migration mode": ["The current remote instance state[SERVICE_LIVE_MIGRATE] does not allow "
                                     "migration."],
        "unreachable API": ["Call CloudAPI failed.", "Check network failed: cannot call CloudAPI."],
    }[case]
    tail = result.lines[result.lines.index(BLOCKED) + 1:]
    assert [line.strip() for line in tail] == expected, result
    if case == "invalid region":
        assert m.cloud_requests() == []
    leaves_no_trace(m, before)


def test_a_finished_migration_is_not_started_again(migration):
    m = migration()
    m.start_cloud()
    m.start_worker()
    first = m.run()
    assert first.returncode == 0 and "Migrate successfully." in first.lines, first
    requests = m.cloud_requests()
    worker = m.worker_records()
    client = m.client_json_text()
    status = (m.program_dir / "status.json").read_text()
    succeeded_at = json.loads(status)["UpdatedAt"]

    again = m.run()
    assert again.returncode == 2, again
    refusal = next(line for line in again.lines if "The last migration from this folder" in line)
    assert f"succeeded at {succeeded_at}" in refusal
    assert 'set "Result" in "Migrate" of client.json to ""' in refusal
    assert again.lines[-1] == "Exit."
    # Nothing sent, nothing written: the status file still tells the success.
    assert m.cloud_requests() == requests and m.worker_records() == worker
    assert m.client_json_text() == client
    assert (m.program_dir / "status.json").read_text() == status
    assert not m.root.host_path("/tmp/lumaport.lock").exists()

    checked = m.run("-preflight")
    assert checked.returncode == 2 and refusal in [line.strip() for line in checked.lines], checked

    # Cleared on purpose, the run goes ahead.
    tree = m.client_json()
    tree["Migrate"]["Result"] = ""
    m.write_client(tree)
    redo = m.run()
    assert redo.returncode == 0 and "Migrate successfully." in redo.lines, redo


def test_a_memory_file_system_under_the_tree_is_named_with_its_exclude_line(migration):
    m = migration()
    m.start_cloud()
    cache = m.root.host_path("/srv/cache")
    cache.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(cache)], check=True, timeout=30)
    m.root._mounts.append(cache)
    (cache / "blob").write_bytes(b"x" * 1024 * 1024)

    result = m.run("-preflight")
    assert result.returncode == 0, result
    (warning,) = [line for line in result.lines if "/srv/cache" in line]
    assert warning.startswith("The tmpfs mount at /srv/cache (1.0 MiB used) would be copied"), warning
    assert 'add the line "/srv/cache/*" to rsync_excludes_linux.txt' in warning

    # Left out as the warning says: no warning any more.
    with open(m.program_dir / "rsync_excludes_linux.txt", "a") as excludes:
        excludes.write("/srv/cache/*\n")
    again = m.run("-preflight")
    assert again.returncode == 0 and not any("/srv/cache" in line for line in again.lines), again


def test_the_release_examples_reach_ready_with_only_credentials_and_instance(migration, tmp_path):
    """The operator's way: unpack the tarball, copy the two examples, fill in
    the credentials and the instance, run the pre-flight."""
    out = tmp_path / "dist"
    built = subprocess.run([str(ROOT / "scripts" / "dist.sh"), "--no-build", "--arch", "x86_64", "--out", str(out)],
                           capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, built.stderr
    name = f"lumaport-{VERSION}-linux-x86_64"
    subprocess.run(["tar", "-xzf", str(out / f"{name}.tar.gz")], cwd=tmp_path, check=True, timeout=60)
    folder = tmp_path / name

    m = migration(install=False)
    m.start_cloud()
    for file in os.listdir(folder):
        shutil.copy2(folder / file, m.program_dir / file)
    shutil.copy(folder / "user.json.example", m.program_dir / "user.json")
    shutil.copy(folder / "client.json.example", m.program_dir / "client.json")
    user = json.loads((m.program_dir / "user.json").read_text())
    user.update(SecretId=harness.SECRET_ID, SecretKey=harness.SECRET_KEY, InstanceId=harness.INSTANCE_ID)
    (m.program_dir / "user.json").write_text(json.dumps(user, indent="\t"))
    # The source needs the boot loader tool the checks look for; the test
    # root has none.
    grub = m.root.host_path("/usr/sbin/grub-install")
    grub.write_text("#!/bin/sh\nexit 0\n")
    grub.chmod(0o755)

    result = m.run("-preflight")
    assert result.returncode == 0, result
    assert result.lines[-1] == READY, result
    # Ready because the cloud was asked, signed, about the operator's
    # instance in the example's region, and nothing else.
    asked = [r for r in m.cloud_records() if r.get("action")]
    assert [r["action"] for r in asked] == ["DescribeInstances"], asked
    params = dict(asked[0]["params"])
    assert asked[0]["signature_ok"] and params["SecretId"] == harness.SECRET_ID, asked
    assert harness.INSTANCE_ID in params.values() and params["Region"] == user["Region"], asked
