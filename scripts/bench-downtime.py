#!/usr/bin/python3
"""The cut-over window of a migration (the DowntimeSeconds that status.json
records, pre-script to the end of the transfer) with the change journal off
and on, with the verification off and on, side by side: real migrations of
the static program against the simulated cloud and worker (an rsync daemon
on loopback), three passes, a pre-script that changes 200 files.

    scripts/bench-downtime.py [--files 300000,20000] [--changed 200]

Run as root from the repository after scripts/build.sh build. Each size gets
a generated tree of small files (up to 2 KiB, 1,000 a directory) on top of
the end-to-end tests' minimal root; every configuration starts from a fresh
copy of it and a fresh target, so the first pass copies everything and the
window holds the last two passes (and the verification)."""
import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402

CONFIGS = [(False, False), (True, False), (False, True), (True, True)]


def make_base(work, files):
    base = work / f"base-{files}"
    subprocess.run(["cp", "-a", f"{harness.ensure_base_root()}/.", str(base)], check=True, timeout=3600)
    body = os.urandom(2048)
    bench = base / "srv/bench"
    for i in range(files):
        d = bench / str(i // 1000)
        if i % 1000 == 0:
            d.mkdir(parents=True)
        (d / str(i)).write_bytes(body[: i % 2048])
    return base


def window(work, ca, base, files, changed, journal, verify):
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="run-", dir=work))
    with harness.Migration(workdir, ca, base=base, copy_root=True) as m:
        tree = harness.default_client(0)
        rsync = tree["Client"]["Rsync"]
        # The window is measured from the pre-script to the post-script that
        # brings the services back.
        rsync.update({"Count": 3, "Journal": journal, "Verify": verify,
                      "Scripts": {"PreScript": "/root/pre.sh", "PostScript": "/root/post.sh"}})
        m.write_client(tree)
        picks = random.Random(files).sample(range(files), changed)
        (m.root.host_path("/root/changes.txt")).write_text(
            "".join(f"/srv/bench/{i // 1000}/{i}\n" for i in picks))
        m.root.host_path("/root/pre.sh").write_text(
            'while read -r f; do printf x >> "$f"; done < /root/changes.txt\n')
        m.root.host_path("/root/post.sh").write_text("true\n")
        m.start_cloud()
        m.start_worker()
        result = m.run(timeout=7200)
        if result.returncode != 0:
            sys.exit(f"the migration failed ({result.returncode}):\n{m.log_text()[-3000:]}")
        status = json.loads((m.program_dir / "status.json").read_text())
        differences = m.tree_differences()
    shutil.rmtree(workdir, ignore_errors=True)
    if differences:
        sys.exit(f"the target differs from the source: {differences[:5]}")
    return status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--files", default="300000,20000", help="tree sizes, comma-separated")
    p.add_argument("--changed", type=int, default=200)
    opts = p.parse_args()
    if not harness.BINARY.exists():
        sys.exit(f"{harness.BINARY} is missing: run scripts/build.sh build first")
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-downtime-"))
    try:
        ca = harness.TestCA(work / "ca")
        rows = []
        for files in (int(n) for n in opts.files.split(",")):
            base = make_base(work, files)
            for journal, verify in CONFIGS:
                s = window(work, ca, base, files, opts.changed, journal, verify)
                rows.append((files, journal, verify, s))
                print(f"{files} files, journal {'on' if journal else 'off'}, verify {'on' if verify else 'off'}: "
                      f"{s['DowntimeSeconds']:.1f} s down", flush=True)
            shutil.rmtree(base, ignore_errors=True)
        # The migrations run the source root's rsync, not this machine's.
        version = subprocess.run(["chroot", str(harness.ensure_base_root()), "rsync", "--version"],
                                 capture_output=True, text=True).stdout.split()[2]
        print(f"\nrsync {version}, {os.cpu_count()} cores, {opts.changed} files changed by the pre-script, "
              "3 passes\n")
        print("| files | journal | verify | DowntimeSeconds | LastPassSeconds | last pass paths |")
        print("|---|---|---|---|---|---|")
        for files, journal, verify, s in rows:
            print(f"| {files:,} | {'on' if journal else 'off'} | {'on' if verify else 'off'} | "
                  f"{s['DowntimeSeconds']:.1f} | {s.get('LastPassSeconds', 0):.1f} | "
                  f"{s.get('JournalPaths', s.get('JournalReason', '-'))} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
