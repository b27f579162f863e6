"""Files that others could change and replies that break: the program runs as
root and runs the hook scripts that client.json names, so a file or folder
that another user could change is refused before anything is sent; a reply
that does not parse leaves no secret of its body anywhere."""
import json

import harness
from secret_scan import assert_no_leaks


def test_a_folder_or_file_that_others_could_change_is_refused_before_any_request(migration):
    m = migration()
    hooks = m.root.host_path("/root/hooks")
    hooks.mkdir(mode=0o700)
    (hooks / "pre.sh").write_text("true\n")
    client = harness.default_client()
    client["Client"]["Rsync"]["Scripts"]["PreScript"] = "/root/hooks/pre.sh"
    m.write_client(client)
    m.start_cloud()
    m.start_worker()
    # A link planted where the log goes, pointing where its planter wants
    # root to create a file.
    planted = m.root.host_path("/root/planted-by-a-user")
    (m.program_dir / "log").symlink_to("/root/planted-by-a-user")
    before = m.client_json_text()
    program = harness.PROGRAM_DIR
    cases = [
        (m.program_dir, program, 0o777),
        (m.program_dir / "client.json", f"{program}/client.json", 0o666),
        (hooks / "pre.sh", "/root/hooks/pre.sh", 0o646),
    ]
    for host_path, path, mode in cases:
        kept = host_path.stat().st_mode & 0o7777
        host_path.chmod(mode)
        result = m.run()
        host_path.chmod(kept)
        assert result.returncode == 1, result
        assert result.lines == [
            f"Refusing to run: {path} is writable by group or others (mode {mode:04o}), so another user could "
            f"change what runs as root. Run: chmod go-w {path}",
            "Exit.",
        ], result
        assert m.client_json_text() == before
        # Judged before anything is written: no lock, status or log.
        assert not planted.exists()
        assert not (m.program_dir / "status.json").exists()
        assert not m.root.host_path("/tmp/lumaport.lock").exists()

    # A hook script in a folder that does not exist yet: anyone could create
    # both before the script runs, hours later, as root.
    client["Client"]["Rsync"]["Scripts"]["PreScript"] = "/var/tmp/lp-hooks/stop-db.sh"
    m.write_client(client)
    late = m.run()
    assert late.returncode == 1, late
    assert late.lines == [
        "Refusing to run: the hook script /var/tmp/lp-hooks/stop-db.sh (Client.Rsync.Scripts.PreScript) does not "
        "exist, so another user could create it before it runs as root. Create it, or set it to \"\" in "
        "client.json.",
        "Exit.",
    ], late
    client["Client"]["Rsync"]["Scripts"]["PreScript"] = "/root/hooks/pre.sh"
    m.write_client(client)

    # In a folder that passes, the log is still never opened through a link.
    linked = m.run()
    assert linked.returncode == 1, linked
    assert linked.lines[-2:] == [
        f"Open log file[{program}/log] failed: {program}/log is a symbolic link.", "Exit."], linked
    assert not planted.exists()
    assert m.cloud_requests() == []
    assert m.worker_records() == []

    # Nothing that only reads is refused.
    m.program_dir.chmod(0o777)
    assert m.run("-version").returncode == 0
    assert m.run("-status").stdout.startswith("lumaport ")
    m.program_dir.chmod(0o755)


def test_a_broken_reply_leaves_no_trace_of_its_password(migration):
    m = migration()
    password = "Br0kenReplyPassw0rd"
    body = '{"Response": {"Ip": "%s", "Password": "%s", x}}' % (m.worker_addr, password)
    m.set_cloud_control({"faults": [{"action": "LiveMigrateInstance", "kind": "notjson", "body": body}]})
    m.start_cloud()
    m.start_worker()
    result = m.run()
    assert result.returncode == 3, result
    assert "LiveMigrateInstance" in m.cloud_requests()
    status = (m.program_dir / "status.json").read_text()
    assert json.loads(status)["State"] == "failed"
    shown = m.run("-status")
    assert_no_leaks({"console": result.stdout + result.stderr, "log": m.log_text(), "status.json": status,
                     "-status": shown.stdout}, {"rsync password": password})
