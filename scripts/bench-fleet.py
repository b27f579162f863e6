#!/usr/bin/python3
"""The fleet time of a small fleet of uneven hosts, started two at a time by
the role's rolling window, against the same hosts run as fixed batches (each
batch a run of its own, as a batch waits for its slowest host): real
ansible-playbook runs of the repository's role against Debian roots, each
migrating to a simulated cloud and worker of its own on loopback.

    scripts/bench-fleet.py [--limits 2500,20000,5000,10000] [--bound 2]

Run as root from the repository after scripts/build.sh build. --limits gives
each host's copy speed (rsync's --bwlimit, KiB/s) in inventory order: the
hosts copy the same tree, so the slower the limit, the longer the host."""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402
from test_fleet import Fleet  # noqa: E402

NAMES = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]


def fleet_time(work, ca, release, limits, bound, batches):
    """Seconds from the first ansible-playbook start to the last one's end."""
    fleet = Fleet(pathlib.Path(tempfile.mkdtemp(prefix="fleet-", dir=work)), ca, release)
    try:
        names = NAMES[:len(limits)]
        for name, limit in zip(names, limits):
            fleet.add(name, client={"Rsync": {"BandwidthLimit": str(limit)}})
        fleet.forks = len(names) + 1
        runs = [names[i:i + bound] for i in range(0, len(names), bound)] if batches else [names]
        started = time.monotonic()
        for hosts in runs:
            played = fleet.play("migrate.yml", "-e", f"lumaport_concurrency={bound}", "--limit", ",".join(hosts))
            if played.returncode != 0:
                sys.exit(f"the fleet run failed:\n{played.output[-4000:]}")
        took = time.monotonic() - started
        rows = played.rows()
        return took, {name: int(rows[name]["duration_s"]) for name in names}
    finally:
        fleet.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--limits", default="2500,20000,5000,10000", help="KiB/s per host, in inventory order")
    p.add_argument("--bound", type=int, default=2, help="migrations at once (lumaport_concurrency)")
    opts = p.parse_args()
    limits = [int(n) for n in opts.limits.split(",")]
    if not harness.BINARY.exists():
        sys.exit(f"{harness.BINARY} is missing: run scripts/build.sh build first")
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-fleet-"))
    try:
        harness.ensure_python_root()
        ca = harness.TestCA(work / "ca")
        release = work / "release"
        subprocess.run([str(REPO / "scripts" / "dist.sh"), "--no-build", "--arch", "x86_64", "--out", str(release)],
                       check=True, capture_output=True, timeout=300)
        window, hosts = fleet_time(work, ca, release, limits, opts.bound, batches=False)
        batched, _ = fleet_time(work, ca, release, limits, opts.bound, batches=True)
        print(f"{len(limits)} hosts at {', '.join(f'{n} KiB/s' for n in limits)}, {opts.bound} at once")
        print("each host's migration (window run): " + ", ".join(f"{k} {v} s" for k, v in hosts.items()))
        print("| pace | fleet time |\n|---|---|")
        print(f"| rolling window | {window:.0f} s |")
        print(f"| batches of {opts.bound} | {batched:.0f} s |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
