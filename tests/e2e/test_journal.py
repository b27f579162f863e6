"""The change journal (Client.Rsync.Journal): the passes after the first copy
only what changed, and every way the journal cannot be trusted falls back to
the full pass with its log line. Real migrations with the real rsync; the
source root is a plain copy on the work directory's file system, which the
worker's target shares, so the target's writes arrive as events too."""
import errno
import os
import pathlib
import shutil
import time

import pytest

import harness
from test_migration import STOPPED, online, stop_in_the_copy
from test_operator_view import status_command, status_json
from test_verification import regular_files

# One worker runs them all: the overflow test shrinks the kernel queue of
# every fanotify group made meanwhile, for a moment.
pytestmark = pytest.mark.xdist_group("fanotify")

FULL = "the passes copy the whole tree"
MAX_EVENTS = pathlib.Path("/proc/sys/fs/fanotify/max_queued_events")


def journal_migration(migration, copy_root=True, **client):
    return online(migration, copy_root=copy_root, Client__Rsync__Journal=True, **client)


def journal_lines(m):
    return [line.split("][INFO]  ", 1)[1] for line in m.log_text().splitlines() if "][INFO]  Journal: " in line]


def in_order_prefixes(lines, prefixes):
    it = iter(lines)
    return all(any(line.startswith(prefix) for line in it) for prefix in prefixes)


def wait_for(path, proc_alive, timeout=120):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert proc_alive() and time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)


# The pre-script holds the cut-over until the test has made its changes, so
# that they happen where a stopped service's last writes would.
HOLD = """touch /root/pre.ready
i=0
while [ ! -e /root/pre.go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
"""


def prepare_tree(m):
    j = m.root.host_path("/srv/j")
    (j / "olddir/sub").mkdir(parents=True)
    (j / "rmdir/sub").mkdir(parents=True)
    for name, body in {"keep.txt": b"old\n", "same.bin": b"A" * 4096, "del.txt": b"x", "ren.txt": b"r",
                       "mode.txt": b"m", "owner.txt": b"o", "xattr.txt": b"x", "olddir/x": b"1",
                       "olddir/sub/y": b"2", "rmdir/a": b"a", "rmdir/sub/b": b"b", "linked": b"l"}.items():
        (j / name).write_bytes(body)
    # Directly in the root, which every pass lists, and left alone: one
    # file to copy, one the exclude list leaves out.
    m.root.host_path("/journal-root.txt").write_bytes(b"unchanged")
    m.root.host_path("/swapfile").write_bytes(b"\0" * 4096)
    return j


def change_everything(m, j):
    same = j / "same.bin"
    st = same.stat()
    (j / "new.txt").write_bytes(b"new\n")
    (j / "keep.txt").write_bytes(b"changed, longer\n")
    # The quick check's blind spot: same size, same modification time.
    same.write_bytes(b"B" * 4096)
    os.utime(same, ns=(st.st_atime_ns, st.st_mtime_ns))
    (j / "del.txt").unlink()
    (j / "ren.txt").rename(j / "ren2.txt")
    (j / "newdir/sub").mkdir(parents=True)
    (j / "newdir/sub/f").write_bytes(b"f")
    (j / "olddir").rename(j / "movedir")
    shutil.rmtree(j / "rmdir")
    os.chmod(j / "mode.txt", 0o600)
    os.chown(j / "owner.txt", 1234, 1234)
    os.setxattr(j / "xattr.txt", "user.k", b"v")
    # A new file with a second name, and a second name for an old file.
    (j / "link1").write_bytes(b"linked twice")
    os.link(j / "link1", j / "link2")
    os.link(j / "linked", j / "linked2")
    os.chmod(j, 0o750)
    # Excluded: stays out of the copy.
    m.root.host_path("/tmp/journal-excluded").write_bytes(b"no")


def run_with_changes(m):
    j = prepare_tree(m)
    m.root.host_path("/root/pre.sh").write_text(HOLD)
    proc = m.start()
    wait_for(m.root.host_path("/root/pre.ready"), lambda: proc.poll() is None)
    change_everything(m, j)
    m.root.host_path("/root/pre.go").write_text("")
    return m.wait()


def test_journal_driven_passes_copy_every_kind_of_change(migration):
    m = journal_migration(migration, Client__Rsync__Count=4,
                          Client__Rsync__Scripts={"PreScript": "/root/pre.sh"})
    result = run_with_changes(m)

    assert result.returncode == 0 and "Migrate successfully." in result.lines, result
    assert m.tree_differences() == []
    assert not (m.target / "tmp/journal-excluded").exists()
    # The root is listed in every pass, but its files that did not change
    # are not sent again, nor is its excluded one.
    sent = [line.split("\t", 1)[1] for line in (m.program_dir / "last-pass-changes.txt").read_text().splitlines()
            if not line.startswith("#")]
    assert not [path for path in sent if path.count("/") == 1], sent
    assert (m.target / "journal-root.txt").exists() and not (m.target / "swapfile").exists()
    lines = journal_lines(m)
    assert lines[0] == "Journal: watching the changes of the tree.", lines
    # A new name for an old file may leave one pass to join the links by a
    # full pass after its list.
    assert [line.split(" copies ")[0] for line in lines[1:]] == [
        "Journal: pass 2", "Journal: pass 3", "Journal: the last pass"], lines
    s = status_json(m)
    last = int(lines[-1].split(" copies ")[1].split()[0])
    assert (s["Journal"], s["JournalPaths"]) == ("used", last) and "JournalReason" not in s
    code, text = status_command(m)
    assert code == 0 and f"Journal: the last pass copied {last} changed paths" in text
    # The lists are gone with the passes.
    assert not list(m.program_dir.glob(".journal-*"))


def test_verification_with_the_journal_checks_the_changes_after_the_cut_over(migration):
    m = journal_migration(migration, Client__Rsync__Count=3, Client__Rsync__Verify=True,
                          Client__Rsync__Scripts={"PreScript": "/root/pre.sh"})
    result = run_with_changes(m)

    assert result.returncode == 0, result
    assert m.tree_differences() == []
    log = m.log_text()
    # The checksum pass runs before the pre-script, the short check after
    # the last pass.
    assert in_order_prefixes([line.split("][INFO]  ", 1)[-1] for line in log.splitlines()], [
        "Journal: comparing the whole tree by checksum before the pre-script...",
        "Journal: the checksum pass compared ",
        "Journal: the last pass copies ",
        "Journal: the verification compares the ",
    ]), log
    s = status_json(m)
    assert (s["Verify"], s["VerifyDifferences"]) == ("identical", 0), s
    # Every file was compared, most of them before the cut-over.
    assert abs(s["VerifyFiles"] - regular_files(m.target)) < 20, s


def test_every_fall_back_gives_the_full_pass_with_its_reason(migration):
    # A queue overflow, a kernel without name reports, a root that cannot
    # be marked, an edited exclude list, side by side.
    overflow = journal_migration(migration, Client__Rsync__Count=2)
    old_kernel = journal_migration(migration, Client__Rsync__Count=2)
    old_kernel.denied_syscalls = {"fanotify_init": errno.EINVAL}
    overlay = journal_migration(migration, copy_root=False, Client__Rsync__Count=2)
    # The exclude list edited between two passes: paths dropped by the old
    # rules may be copied under the new ones.
    edited = journal_migration(migration, Client__Rsync__Count=3, Client__Rsync__Scripts={"PreScript": "/root/pre.sh"})
    edited.root.host_path("/root/pre.sh").write_text(
        f"echo /srv/never-there >> {harness.PROGRAM_DIR}/rsync_excludes_linux.txt\n")

    old = MAX_EVENTS.read_text()
    MAX_EVENTS.write_text("16")
    try:
        proc = overflow.start()
        overflow.wait_for_log(r"Journal: watching the changes of the tree\.")
    finally:
        MAX_EVENTS.write_text(old)
    assert overflow.wait().returncode == 0
    for m in (old_kernel, overlay, edited):
        assert m.run().returncode == 0

    for m, why in [
        (overflow, f"Journal: not used from here on: the event queue overflowed; {FULL}."),
        (old_kernel, "Journal: not used: this kernel cannot report the names of changes (Linux 5.9 or later can); "
                     "every pass copies the whole tree."),
        (overlay, "Journal: not used: the file system at / cannot be marked: "),
        (edited, f"Journal: not used from here on: the exclude list changed; {FULL}."),
    ]:
        lines = journal_lines(m)
        assert any(line.startswith(why) for line in lines), lines
        assert not any(" copies " in line and "changed paths" in line for line in lines), lines
        assert m.tree_differences() == []
        s = status_json(m)
        assert s["Journal"] == "not used" and s["JournalReason"], s
    del proc


def test_a_resumed_run_copies_the_whole_tree(migration):
    m = journal_migration(migration, Client__Rsync__BandwidthLimit="1500", Client__Rsync__Count=2)
    stop_in_the_copy(m)
    assert m.client_json()["Migrate"]["State"] == STOPPED

    m.set_bandwidth_limit("")
    resumed = m.run()

    assert resumed.returncode == 0, resumed
    assert m.tree_differences() == []
    lines = journal_lines(m)
    assert lines[-1] == ("Journal: not used: the run resumes a stopped transfer, whose changes before this run "
                         "were not watched; every pass copies the whole tree."), lines
    assert status_json(m)["Journal"] == "not used"
