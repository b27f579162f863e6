"""What the operator sees beside the console: status.json and -status, the
metrics for Prometheus, the early capacity warning, and the report of what
was still changing during the last pass. Real migrations against the
simulated cloud and worker."""
import contextlib
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import harness
from conftest import VERSION
from test_migration import STAGE_LINES, assert_succeeded, in_order, online, rsync_password


def status_json(m):
    """status.json as the program left it, or None; a reader never sees a
    half-written file."""
    path = m.program_dir / "status.json"
    if not path.exists():
        return None
    return json.loads(path.read_text())


def status_command(m):
    """-status, run like the program itself; gives (exit status, text)."""
    result = m.run("-status", timeout=30)
    return result.returncode, result.stdout


def poll_copy(m, timeout=60):
    """Readings of status.json during the copy until the per cent has risen
    and a throughput and a time left have been shown."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = status_json(m)
        if s and s.get("Stage") == "sync" and "TransmittedKiB" in s:
            seen.append(s)
            progress = [r["Progress"] for r in seen]
            if progress[-1] > progress[0] and "RateKiBps" in s and "EtaSeconds" in s:
                return seen
        time.sleep(0.5)
    raise AssertionError(f"no rising copy in status.json: {seen[-3:]}")


def assert_no_secret_in_status(m, *secrets):
    text = (m.program_dir / "status.json").read_text()
    for secret in secrets:
        assert secret not in text


def test_status_follows_the_copy_and_tells_how_each_run_ended(migration):
    # Slow enough to watch the copy for some seconds.
    m = online(migration, Client__Rsync__BandwidthLimit="2000", Client__Rsync__Count=1)
    assert status_command(m) == (1, "No migration has run from this directory.\n")

    # -status and the second client are runs of their own: the harness
    # follows the last run started, so the first is put back before it is
    # stopped.
    running = m.start()
    seen = poll_copy(m)
    last = seen[-1]
    assert (last["Kind"], last["Mode"], last["State"], last["Pass"], last["Passes"]) == ("migrate", 0, "running", 1, 1)
    assert last["TotalKiB"] > last["TransmittedKiB"] > 0 and last["RateKiBps"] > 0 and last["EtaSeconds"] > 0
    assert last["Version"] == VERSION and last["StartedAt"].endswith("Z")
    code, text = status_command(m)
    assert code == 0 and "State: running\n" in text and "Stage: sync, pass 1 of 1\n" in text
    assert "/s, about " in text

    # A second client is refused and leaves the file to the running one.
    second = m.run()
    assert second.lines[-1] == "Other lumaport are running."
    assert status_json(m)["Pid"] == last["Pid"]
    m._proc = running

    # A stop keeps the copy resumable.
    m.signal(signal.SIGINT)
    stopped = m.wait(timeout=30)
    assert stopped.returncode == 6, stopped
    s = status_json(m)
    assert (s["State"], s["Stage"], s["ExitCode"], s["Message"]) == ("stopped", "sync", 6,
                                                                     "Files transmission stopped.")
    assert "RateKiBps" not in s and "EtaSeconds" not in s
    code, text = status_command(m)
    assert code == 0 and "State: stopped (the copy resumes on the next run), exit code 6\n" in text

    # The resumed run ends the migration.
    m.set_bandwidth_limit("")
    resumed = m.run()
    assert_succeeded(m, resumed, stages=STAGE_LINES[1:])
    s = status_json(m)
    assert (s["State"], s["Stage"], s["ExitCode"], s["Message"]) == ("success", "done", 0, "Migrate successfully.")
    assert s["Progress"] == 100
    code, text = status_command(m)
    assert code == 0 and "State: success, exit code 0\n" in text and "Message: Migrate successfully.\n" in text
    assert_no_secret_in_status(m, harness.SECRET_KEY, harness.SECRET_ID, rsync_password(m))


def spoil_after(text, key, secret, spoil):
    """`text` with the value of its `key` replaced by `secret` and `spoil`."""
    start = text.index(f'"{key}": ""') + len(f'"{key}": ')
    return text[:start] + secret + spoil + text[start + 2:]


@pytest.mark.parametrize("name,key,spoil", [
    ("user.json", "SecretKey", '\t"'),
    ("client.json", "Password", '", x'),
])
def test_a_malformed_file_shows_no_secret_anywhere(migration, name, key, spoil):
    m = migration()
    if name == "user.json":
        m.write_user({**harness.default_user(), "SecretKey": ""})
    path = m.program_dir / name
    secret = "TOPSECRETvalue"
    path.write_text(spoil_after(path.read_text(), key, '"' + secret, spoil))
    result = m.run()
    assert result.returncode == 1 if name == "user.json" else result.returncode == 0, result
    failure = [line for line in result.lines if line.startswith(f"Load {name} failed: parse error at line ")]
    assert len(failure) == 1, result.lines
    for where, text in {"console": result.stdout + result.stderr, "log": m.log_text(),
                        "status.json": (m.program_dir / "status.json").read_text()
                        if (m.program_dir / "status.json").exists() else ""}.items():
        assert secret not in text, f"the secret in clear in the {where}"


def test_status_after_a_failed_copy_and_after_a_kill(migration):
    failing = online(migration, Client__Rsync__Protocol="1")
    failed = failing.run()
    assert failed.returncode == 6, failed
    s = status_json(failing)
    assert (s["State"], s["Stage"], s["ExitCode"], s["Message"]) == ("failed", "sync", 6,
                                                                     "Files transmission failed.")
    code, text = status_command(failing)
    assert code == 0 and "State: failed, exit code 6\n" in text

    killed = online(migration, Client__Rsync__BandwidthLimit="2000")
    killed.start()
    poll_copy(killed)
    killed.signal(signal.SIGKILL)
    assert killed.wait(timeout=30).returncode == -signal.SIGKILL
    assert status_json(killed)["State"] == "running"
    code, text = status_command(killed)
    assert code == 0 and "State: ended without a final status (killed or crashed)\n" in text


def test_small_system_disk_warns_early_and_the_migration_goes_on(migration):
    m = migration()
    m.start_cloud("--system-disk", "0")
    m.start_worker()
    result = m.run()

    assert_succeeded(m, result)
    warning = [line for line in result.lines if line.startswith("The source uses ")]
    assert len(warning) == 1, result.lines
    assert warning[0].endswith(" but the target's system disk holds 0 B; the copy may run out of space.")
    assert in_order(result.lines, [warning[0], "[1/3] Initialize instance"])
    assert f"][INFO]  {warning[0]}" in m.log_text()
    # One pass: no report of what changed during it.
    assert not (m.program_dir / "last-pass-changes.txt").exists()


@contextlib.contextmanager
def writer_running(path):
    """Keeps rewriting `path` until the block ends, as a busy service would."""
    stop = threading.Event()
    writer = threading.Thread(target=rewrite_continuously, args=(path, stop), daemon=True)
    writer.start()
    try:
        yield
    finally:
        stop.set()
        writer.join(timeout=10)


def rewrite_continuously(path, stop):
    # rsync's quick check compares whole seconds of the mtime: two short
    # passes can both see the same second, so only a size that changes with
    # every write makes the file differ from one pass to the next for sure.
    n = 0
    while not stop.is_set():
        n += 1
        path.write_bytes(b"%08d" % n * 2500 + b"+" * n)
        time.sleep(0.05)


def test_file_changing_during_a_two_pass_copy_is_reported(migration):
    m = online(migration, Client__Rsync__Count=2)
    with writer_running(m.root.host_path("/var/lib/busy.db")):
        result = m.run()
    assert result.returncode == 0, result

    report = (m.program_dir / "last-pass-changes.txt").read_text().splitlines()
    assert any(line.endswith("\t/var/lib/busy.db") for line in report), report
    warnings = [line for line in result.lines if "still changing during the last pass" in line]
    assert len(warnings) == 1, result.lines
    assert "/var/lib/busy.db" in warnings[0]
    assert "/opt/migrate/last-pass-changes.txt" in warnings[0] and "pre-script" in warnings[0]
    # Printed after the bar's last redraw, so nothing erased it.
    assert in_order(result.lines, ["Transmit files successfully.", warnings[0], "[3/3] Release instance"])


def test_quiet_two_pass_copy_gives_an_empty_report_and_no_line(migration):
    m = online(migration, Client__Rsync__Count=2)
    result = m.run()

    assert_succeeded(m, result)
    assert (m.program_dir / "last-pass-changes.txt").read_text() == ""
    assert not any("still changing" in line for line in result.lines)


def metrics_of(path):
    """lumaport.prom once promtool has accepted it, as {sample: value}."""
    text = path.read_text()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                           timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def test_metrics_of_a_running_a_stopped_and_a_finished_migration_pass_promtool(migration):
    m = online(migration, Client__Rsync__BandwidthLimit="2000", Client__Rsync__Count=1,
               Client__Extra__MetricsDir="metrics")
    folder = m.program_dir / "metrics"
    folder.mkdir()
    prom = folder / "lumaport.prom"
    m.start()
    poll_copy(m)
    running = metrics_of(prom)
    assert running['lumaport_state{state="running"}'] == 1 and running['lumaport_stage{stage="sync"}'] == 1
    assert 0 < running["lumaport_copy_transmitted_bytes"] < running["lumaport_copy_size_bytes"]
    assert 0 <= running["lumaport_progress_ratio"] < 1
    assert running["lumaport_last_update_timestamp_seconds"] >= running["lumaport_start_timestamp_seconds"] > 0
    assert "lumaport_exit_code" not in running

    m.signal(signal.SIGINT)
    assert m.wait(timeout=30).returncode == 6
    stopped = metrics_of(prom)
    assert stopped['lumaport_state{state="stopped"}'] == 1 and stopped["lumaport_exit_code"] == 6

    m.set_bandwidth_limit("")
    assert m.run().returncode == 0
    done = metrics_of(prom)
    assert done['lumaport_state{state="success"}'] == 1 and done['lumaport_stage{stage="done"}'] == 1
    assert (done["lumaport_exit_code"], done["lumaport_progress_ratio"], done["lumaport_copy_passes"]) == (0, 1, 1)
    assert "lumaport_copy_rate_bytes_per_second" not in done
    # The collector reads every *.prom: nothing else is left in the folder.
    assert sorted(os.listdir(folder)) == ["lumaport.prom"]
    text = prom.read_text()
    for secret in (harness.SECRET_KEY, harness.SECRET_ID, rsync_password(m)):
        assert secret not in text
