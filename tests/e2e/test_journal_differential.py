"""The change journal is as safe as the full pass: whatever the services
changed before the last pass began, the journal-driven passes leave the
target as a full pass would, equal to the source byte for byte (a full pass
misses a same-size rewrite whose time was put back; the journal copies what
it saw whatever the quick check says).

One real migration per seed (journal on, three or four passes, the
verification on some seeds) while seeded random service operations
(service_ops) change the source root in batches: before the run, during the
first passes, and in the pre-script's hold, before the last pass.

    LUMAPORT_JOURNAL_SEED=<n>     runs seed n alone (a failure prints its replay line)
    LUMAPORT_JOURNAL_SOAK=<count> runs that many random seeds (scripts/soak-journal.sh)
    LUMAPORT_JOURNAL_KINDS=...    narrows the operations: "create,write" or "-aio_append,-mmap_write"
"""
import os
import random
import re
import subprocess
import time

import pytest

import harness
import service_ops
from test_journal import HOLD, journal_lines
from test_migration import online
from test_operator_view import status_json

# With test_journal.py: its overflow test shrinks the queue of every
# fanotify group made meanwhile.
pytestmark = pytest.mark.xdist_group("fanotify")

SEED_ENV, SOAK_ENV, SOAK_BASE_ENV, KINDS_ENV = (
    "LUMAPORT_JOURNAL_SEED", "LUMAPORT_JOURNAL_SOAK", "LUMAPORT_JOURNAL_SOAK_BASE", "LUMAPORT_JOURNAL_KINDS")
# Between them: three and four passes, the verification, hard links and a
# /tmp of its own, each on and off.
CI_SEEDS = (2, 5, 24)
WATCHING = "Journal: watching the changes of the tree."


def seeds():
    if os.environ.get(SEED_ENV):
        return [int(os.environ[SEED_ENV])]
    if os.environ.get(SOAK_ENV):
        base = os.environ.get(SOAK_BASE_ENV) or random.SystemRandom().randrange(1000, 2 ** 31)
        return list(range(int(base), int(base) + int(os.environ[SOAK_ENV])))
    return list(CI_SEEDS)


def differences(m, excludes):
    """Every way the target differs from the source under the run's
    exclude rules, folder times included, and any excluded name the target
    holds (`--delete-excluded`): a full pass never copies one."""
    out = subprocess.run(
        ["rsync", "-aHAXc", "--numeric-ids", "--dry-run", "--itemize-changes", "--delete", "--delete-excluded",
         f"--exclude-from={excludes}", f"--exclude={harness.PROGRAM_DIR}", f"{m.root.path}/", f"{m.target}/"],
        capture_output=True, text=True, errors="replace", timeout=300)
    assert out.returncode == 0, out.stderr
    return [line for line in out.stdout.splitlines() if line.strip()]


def wait_until(m, proc, pattern=None, path=None, timeout=120):
    """Until the log shows `pattern` or `path` exists; early when the run
    ended, which the checks after it report."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        if (pattern and re.search(pattern, m.log_text())) or (path and path.exists()):
            return
        time.sleep(0.05)


def report(seed, setting, batches, problems):
    replay = f"{SEED_ENV}={seed}"
    if os.environ.get(KINDS_ENV):
        replay += f" {KINDS_ENV}={os.environ[KINDS_ENV]!r}"
    text = [f"seed {seed} ({setting}) failed; replay: {replay} /usr/bin/python3 -m pytest "
            "tests/e2e/test_journal_differential.py"]
    for name, ops in batches.items():
        text += [f"-- {name}:"] + [f"   {op}" for op in ops]
    for title, lines in problems:
        text += [f"-- {title}:"] + [f"   {line}" for line in lines]
    return "\n".join(text)


def journal_run(migration, passes, verify):
    """A migration with the journal, the added exclude rules and the
    holding pre-script; gives it and its exclude list."""
    m = online(migration, binary=harness.BINARY, copy_root=True, Client__Rsync__Journal=True,
               Client__Rsync__Count=passes, Client__Rsync__Verify=verify,
               Client__Rsync__Scripts={"PreScript": "/root/pre.sh"})
    excludes = m.program_dir / "rsync_excludes_linux.txt"
    with excludes.open("a") as f:
        f.write("".join(rule + "\n" for rule in service_ops.EXTRA_EXCLUDES))
    m.root.host_path("/root/pre.sh").write_text(HOLD)
    return m, excludes


def run_in_batches(m, passes, batch):
    """Runs the migration while `batch(name)` changes the source: before
    the run, during pass 1 (and 2 of four), and in the pre-script's hold.
    Gives the run's result and what each batch said it did."""
    ready, tmp = m.root.host_path("/root/pre.ready"), m.root.host_path("/tmp")
    batches = {"before the run": batch("before the run")}
    proc = m.start()
    wait_until(m, proc, r"Journal: (watching|not used)")
    batches["during pass 1"] = batch("during pass 1")
    if passes == 4:
        wait_until(m, proc, r"Journal: pass 2 copies", path=ready)
        batches["during pass 2"] = batch("during pass 2")
    wait_until(m, proc, path=ready)
    batches["in the pre-script's hold"] = batch("in the pre-script's hold")
    # From here the run's only change is the removal of its lock from /tmp,
    # after the last pass.
    tmp_time = os.stat(tmp).st_mtime_ns
    m.root.host_path("/root/pre.go").write_text("")
    result = m.wait()
    os.utime(tmp, ns=(os.stat(tmp).st_atime_ns, tmp_time))
    return result, batches


def problems_of(m, result, diffs, verify):
    lines = journal_lines(m)
    problems = []
    if result.returncode != 0:
        problems.append(("the run", [f"ended with {result.returncode}", *result.lines[-5:]]))
    if not lines or lines[0] != WATCHING or any("not used" in line for line in lines):
        problems.append(("the journal did not drive the passes, so nothing was proven", lines))
    if diffs:
        problems.append(("differences (rsync -aHAXc --delete --delete-excluded, source to target)", diffs))
        problems.append(("journal", lines))
    if verify and (status_json(m) or {}).get("Verify") == "identical" and diffs:
        problems.append(("the verification found the copy identical", []))
    return problems


@pytest.mark.parametrize("seed", seeds())
def test_journal_driven_passes_leave_the_target_as_a_full_pass_would(migration, seed):
    rng = random.Random(seed)
    passes = rng.choice((3, 4))
    verify = rng.random() < 0.3
    kinds = service_ops.kinds_from(os.environ.get(KINDS_ENV))
    # A pass whose list holds a file with unseen hard links goes on with
    # the whole tree, which would hide what the journal missed: half the
    # seeds make none.
    links = rng.random() < 0.5
    if not links:
        kinds = {k: w for k, w in kinds.items() if k not in service_ops.HARD_LINKS}
    # A /tmp of its own, whose content the exclude list leaves out whole,
    # needs no watch of its own but has a mode and times of its own.
    tmpfs = rng.random() < 0.5
    setting = (f"Count {passes}, Verify {'on' if verify else 'off'}, hard links {'on' if links else 'off'}, "
               f"/tmp {'a tmpfs' if tmpfs else 'in the root'}")
    m, excludes = journal_run(migration, passes, verify)
    if tmpfs:
        m.root.tmpfs("/tmp")
    sizes = {"before the run": 15, "during pass 1": 20, "during pass 2": 15, "in the pre-script's hold": 30}

    holder = service_ops.Holder()
    try:
        ops = service_ops.ServiceOps(m.root.path, rng, holder, kinds)
        result, batches = run_in_batches(
            m, passes, lambda name: (ops.setup() if name == "before the run" else []) + ops.batch(sizes[name]))
        # The writers of the held files still run: the comparison reads
        # what they wrote, as the last pass could have.
        diffs = differences(m, excludes)
    finally:
        holder.close()

    problems = problems_of(m, result, diffs, verify)
    if problems:
        pytest.fail(report(seed, setting, batches, problems), pytrace=False)
