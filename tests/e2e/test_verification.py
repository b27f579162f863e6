"""Proof of the copy and of the downtime it cost: the checksum verification
after the last pass (Client.Rsync.Verify) and the cut-over window between the
hook scripts. Real migrations with the real rsync against the simulated
cloud and worker."""
import os
import signal
import stat
import time

import pytest

from test_migration import STOPPED, in_order, online
from test_operator_view import status_command, status_json, writer_running

IDENTICAL = "The copy is identical to the source: "


def regular_files(tree):
    return sum(1 for parent, _, files in os.walk(tree) for name in files
               if stat.S_ISREG(os.lstat(os.path.join(parent, name)).st_mode))


def wait_for_stage(m, stage, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = status_json(m)
        if s and s.get("Stage") == stage:
            return s
        time.sleep(0.05)
    raise AssertionError(f"status.json never showed stage {stage!r}: {status_json(m)}")


def test_quiet_tree_verifies_identical_with_every_file_counted(migration):
    m = online(migration, Client__Rsync__Count=2, Client__Rsync__Verify=True)
    result = m.run()

    assert result.returncode == 0, result
    s = status_json(m)
    files = regular_files(m.target)
    assert (s["Verify"], s["VerifyDifferences"], s["VerifyFiles"]) == ("identical", 0, files)
    assert s["VerifySeconds"] >= 0 and s["LastPassSeconds"] >= 0 and "DowntimeSeconds" not in s
    identical = [line for line in result.lines if line.startswith(IDENTICAL)]
    assert len(identical) == 1 and identical[0].startswith(f"{IDENTICAL}{files} files compared in 00:00:")
    # Shown after the bar's last redraw, so nothing erased it.
    assert in_order(result.lines, ["Verifying the copy...", "Transmit files successfully.", identical[0],
                                   "Migrate successfully."])
    assert f"][INFO]  {identical[0]}" in m.log_text()
    report = m.program_dir / "verify-report.txt"
    assert report.read_text() == "" and stat.S_IMODE(report.stat().st_mode) == 0o600
    # The verification's own lines in rsync.log are no part of the last pass.
    assert (m.program_dir / "last-pass-changes.txt").read_text() == ""
    code, text = status_command(m)
    assert code == 0 and f"Verify: identical, {files} files compared in 00:00:" in text


def test_differences_that_every_copy_pass_misses_are_reported_and_the_run_succeeds(migration):
    m = online(migration, Client__Rsync__Count=2, Client__Rsync__Verify=True)
    # The quick check's blind spot: the target holds a file of the same size
    # and modification time as the source's, with other content. A tab in
    # the name shows the report's escaping.
    name = "srv/blind\tspot.bin"
    source = m.root.host_path(name)
    source.parent.mkdir(parents=True, exist_ok=True)
    source.write_bytes(b"A" * 4096)
    target = m.target / name
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(b"B" * 4096)
    st = source.stat()
    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
    # A file that its writer changes all the time, with no pre-script to stop
    # it.
    with writer_running(m.root.host_path("/var/lib/busy.db")):
        result = m.run()

    assert result.returncode == 0 and "Migrate successfully." in result.lines, result
    assert target.read_bytes() == b"B" * 4096, "the verification changed the target"
    report = (m.program_dir / "verify-report.txt").read_text().splitlines()
    assert "<fc........\t/srv/blind\\tspot.bin" in report, report
    assert any(line.endswith("\t/var/lib/busy.db") for line in report), report
    s = status_json(m)
    assert s["Verify"] == "differs" and s["VerifyDifferences"] == len(report) >= 2
    warning = f"The copy differs from the source in {len(report)} files; see verify-report.txt."
    assert in_order(result.lines, ["Verifying the copy...", "Transmit files successfully.", warning])
    assert "First differences: " in m.log_text()
    code, text = status_command(m)
    assert f"Verify: differs in {len(report)} files (see verify-report.txt)" in text


def test_stop_during_verification_is_resumed_by_the_next_run(migration):
    m = online(migration, Client__Rsync__Count=1, Client__Rsync__Verify=True)
    # The verification pass waits at its start until the test lets it go,
    # so that the stop surely falls into it.
    gate = m.root.host_path("/usr/local/bin/rsync")
    gate.write_text('#!/bin/sh\ncase " $* " in *" --dry-run "*)\n'
                    '  while [ ! -e /tmp/verify-go ]; do sleep 0.1; done;;\nesac\nexec /usr/bin/rsync "$@"\n')
    gate.chmod(0o755)
    m.start()
    wait_for_stage(m, "verify")
    m.signal(signal.SIGINT)
    stopped = m.wait(timeout=60)

    assert stopped.returncode == 6, stopped
    assert in_order(stopped.lines, ["Verifying the copy...", "Stopping files transmission.",
                                    "Files transmission stopped."])
    assert m.client_json()["Migrate"]["State"] == STOPPED
    s = status_json(m)
    assert (s["State"], s["Stage"]) == ("stopped", "verify") and "Verify" not in s
    assert not (m.program_dir / "verify-report.txt").exists()
    assert not (m.program_dir / "pwd.txt").exists()

    m.root.host_path("/tmp/verify-go").write_text("")
    resumed = m.run()
    assert resumed.returncode == 0 and "Migrate successfully." in resumed.lines, resumed
    assert status_json(m)["Verify"] == "identical"


def test_failed_verification_is_reported_and_the_migration_still_succeeds(migration):
    m = online(migration, Client__Rsync__Count=1, Client__Rsync__Verify=True)
    # The daemon refuses the verification pass; the copy passes run as usual.
    gate = m.root.host_path("/usr/local/bin/rsync")
    gate.write_text('#!/bin/sh\ncase " $* " in *" --dry-run "*)\n'
                    '  echo "@ERROR: max connections (1) reached -- try again later" >&2; exit 5;;\n'
                    'esac\nexec /usr/bin/rsync "$@"\n')
    gate.chmod(0o755)
    result = m.run()

    assert result.returncode == 0 and "Migrate successfully." in result.lines, result
    warning = ("The copy could not be verified: rsync exit code 5: "
               "@ERROR: max connections (1) reached -- try again later")
    assert in_order(result.lines, ["Verifying the copy...", "Transmit files successfully.", warning])
    assert f"][ERROR] {warning}" in m.log_text()
    s = status_json(m)
    assert s["Verify"] == "failed" and "VerifyDifferences" not in s and "VerifyFiles" not in s
    assert status_command(m)[1].count("Verify: failed after 00:00:0") == 1


VERIFYING = '#!/bin/sh\ncase " $* " in *" --dry-run "*)\n{}\nesac\nexec /usr/bin/rsync "$@"\n'
OLD_STATS = "printf 'Number of files: 812\\ntotal size is 20  speedup is 0.08 (DRY RUN)\\n'; exit 0;;"


@pytest.mark.parametrize("verification,line,verdict", [
    # rsync says nothing and ends with 0: no proof of anything.
    ("exit 0;;", "The copy could not be verified: rsync's statistics are missing.", "failed"),
    # The output breaks off after a difference, before the statistics.
    ("echo '<fc........ srv/x'; exit 0;;",
     "The copy could not be verified: rsync's statistics are missing.", "failed"),
    # rsync's first error line is shown, escaped, whatever the name in it.
    ("printf '\\nrsync: read \"/srv/\\033[2Jx\": Permission denied (13)\\nrsync error: some files\\n' >&2; "
     "exit 23;;",
     'The copy could not be verified: rsync exit code 23: rsync: read "/srv/\\x1b[2Jx": Permission denied (13)',
     "failed"),
    # Files that vanish meanwhile are said to be uncompared.
    ('/usr/bin/rsync "$@"; exit 24;;',
     "Files vanished from the source during the verification (rsync exit code 24); they were not compared.",
     "identical"),
    # rsync before 3.1 counts every entry of its list.
    (OLD_STATS, "The copy is identical to the source: 812 entries (files, directories, links) compared in 00:00:",
     "identical"),
])
def test_the_verification_fails_closed_and_says_what_it_saw(migration, verification, line, verdict):
    m = online(migration, Client__Rsync__Count=1, Client__Rsync__Verify=True)
    gate = m.root.host_path("/usr/local/bin/rsync")
    gate.write_text(VERIFYING.format(verification))
    gate.chmod(0o755)
    result = m.run()

    assert result.returncode == 0 and "Migrate successfully." in result.lines, result
    assert any(shown.startswith(line) for shown in result.lines), result.lines
    assert "\x1b[2J" not in result.stdout
    assert status_json(m)["Verify"] == verdict
    report = m.program_dir / "verify-report.txt"
    assert report.exists() == (verdict != "failed")
    assert not any("see verify-report.txt" in shown for shown in result.lines)


def test_downtime_spans_pre_script_to_post_script(migration):
    m = online(migration, Client__Rsync__Count=3,
               Client__Rsync__Scripts={"PreScript": "/root/pre.sh", "PostScript": "/root/post.sh"})
    # Each script notes when it started; the pre-script then holds the
    # cut-over for a known time.
    m.root.host_path("/root/pre.sh").write_text("date +%s.%N > /root/pre.at\nsleep 2\n")
    m.root.host_path("/root/post.sh").write_text("date +%s.%N > /root/post.at\n")
    result = m.run()

    assert result.returncode == 0, result
    window = float(m.root.host_path("/root/post.at").read_text()) - \
        float(m.root.host_path("/root/pre.at").read_text())
    s = status_json(m)
    assert window >= 2 and abs(s["DowntimeSeconds"] - window) < 1, (s, window)
    assert 0 <= s["LastPassSeconds"] < s["DowntimeSeconds"] - 2
    assert "Services were stopped for 00:00:0" in m.log_text()
    # The key absent, nothing of the verification shows.
    assert "Verify" not in s and not (m.program_dir / "verify-report.txt").exists()
    assert not any("Verif" in line or "verif" in line for line in result.lines), result.lines
