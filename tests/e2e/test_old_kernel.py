"""The oldest kernel the x86-64 program is known to run on: whole
migrations where every system call that Linux 2.6.32 lacks fails with
ENOSYS and uname() reports a 2.6 release, for the program and everything it
starts (the copy's rsync), not for the simulated peers. fstatat() refuses
the flags of 2.6.39 and later too, as the C library that the program is
linked with asks for fstat() with one of them."""
import json
import subprocess

import pytest

import harness
from conftest import missing_prerequisite
from test_journal import journal_lines
from test_migration import assert_succeeded, online
from test_operator_view import status_json

# A probe started the way the program is: under the old kernel's rules, its
# child processes too.
PROBE = 'uname -r; prlimit --nofile >/dev/null; echo "prlimit: $?"'


def test_the_old_kernel_takes_away_the_later_calls_and_reports_2_6(migration):
    m = migration()
    m.old_kernel = harness.LINUX_2_6_32_END
    m.launcher = ["/bin/sh", "-c", PROBE]
    result = m.run()

    release, status = result.stdout.splitlines()
    assert release.startswith("2.6."), result
    # prlimit64 (302), which 2.6.36 added.
    assert status == "prlimit: 1", result
    assert "Function not implemented" in result.stderr, result


@pytest.mark.parametrize("settings", [
    {},
    # The cut-over's settings: the journal needs Linux 5.9, so it steps aside.
    {"Client__Rsync__Verify": True, "Client__Rsync__Journal": True},
    {"Client__Rsync__Compress": "auto"},
], ids=["default", "verify", "compress-auto"])
def test_a_migration_on_linux_2_6_32(migration, settings):
    m = online(migration, copy_root="Client__Rsync__Journal" in settings, Client__Rsync__Count=2, **settings)
    m.old_kernel = harness.LINUX_2_6_32_END
    result = m.run()

    assert_succeeded(m, result)
    # The kernel version the worker is told comes from `uname -r`, a child.
    (after_sync,) = [r for r in m.worker_records() if r.get("command") == "after_sync"]
    assert json.loads(after_sync["body"])["Version"].startswith("2.6."), after_sync
    if "Client__Rsync__Verify" in settings:
        assert status_json(m)["Verify"] == "identical"
        lines = journal_lines(m)
        assert lines == ["Journal: not used: this kernel has no fanotify; every pass copies the whole tree."], lines
    if "Client__Rsync__Compress" in settings:
        assert "][INFO]  Compression: " in m.log_text()


def test_the_program_names_2_6_32_as_its_oldest_kernel():
    if not harness.BINARY.exists():
        missing_prerequisite(f"{harness.BINARY} not built")
    # The ELF note that `file` reports; the C library's own says 3.2.
    notes = subprocess.run(["readelf", "-n", str(harness.BINARY)], capture_output=True, text=True, check=True).stdout
    assert "OS: Linux, ABI: 2.6.32" in notes, notes
