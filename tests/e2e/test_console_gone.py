"""A console whose reader goes away (`| head`, `| tee` over an SSH session
that drops) must not end the run: the program carries on without console
lines and logs as usual."""
import os
import subprocess

import pytest

from conftest import ROOT, missing_prerequisite
from test_migration import online

BINARY = ROOT / "build" / "lumaport"
GONE = "][ERROR] Console output stopped: Broken pipe"


def test_check_piped_into_a_reader_that_is_gone_is_not_killed(tmp_path):
    if not BINARY.exists():
        missing_prerequisite(f"{BINARY} not built")
    # As `lumaport -check | head -c1` once head has ended: the reader is
    # gone before the first line, so every console write fails.
    reader, writer = os.pipe()
    os.close(reader)
    try:
        proc = subprocess.Popen([str(BINARY), "-check"], cwd=tmp_path, stdout=writer, stderr=subprocess.PIPE)
    finally:
        os.close(writer)
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 0, (proc.returncode, err)
    assert err == b""


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon copy"])
def test_migration_completes_after_its_console_reader_went_away(migration, daemon):
    m = online(migration, Client__Extra__Daemon=daemon)
    proc = m.start(console=subprocess.PIPE)
    if daemon:
        # The launcher ends at once; the detached copy writes on the same pipe.
        assert m.wait(timeout=30).returncode == 0
    m.wait_for_log(r"Start calling CloudAPI\[liveMigrateInstance\]")
    seen = proc.stdout.read1(65536).decode(errors="replace")
    proc.stdout.close()
    if daemon:
        m.wait_for_log(r"\]\[INFO\]  Migrate successfully\.", timeout=180)
    else:
        result = m.wait()
        assert result.returncode == 0, result

    assert "Start lumaport" in seen
    log = m.log_text()
    assert log.count(GONE) == 1
    # The steps after the console went are logged, and all were done.
    assert log.index(GONE) < log.index("][INFO]  Migrate successfully.")
    assert m.cloud_requests()[-1] == "ExitLiveMigrateInstance"
    assert m.client_json()["Migrate"]["Result"] == "succ"
    assert m.tree_differences() == []
