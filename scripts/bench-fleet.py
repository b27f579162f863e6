#!/usr/bin/python3
"""The fleet time of a small fleet of uneven hosts, started two at a time by
the role's rolling window, against the same hosts run as fixed batches (each
batch a run of its own, as a batch waits for its slowest host): real
ansible-playbook runs of the repository's role against Debian roots, each
migrating to a simulated cloud and worker of its own on loopback.

    scripts/bench-fleet.py [--limits 2500,20000,5000,10000] [--bound 2]
    scripts/bench-fleet.py --cost [--hosts 4] [--before REV]

Run as root from the repository after scripts/build.sh build. --limits gives
each host's copy speed (rsync's --bwlimit, KiB/s) in inventory order: the
hosts copy the same tree, so the slower the limit, the longer the host.

--cost measures what the role costs per migrated host instead: task steps
(results the controller handles), module runs on the host, and processor
seconds on the controller and on the host, for the role in the working tree
and, with --before, for the role of an earlier commit (its ansible/ folder,
run against the same build), side by side. The hosts are chroots on this
machine, so the host's share is told apart by a wrapper around each host's
python3 that records the processor time of every module it ran."""
import argparse
import json
import os
import resource
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402
import test_fleet  # noqa: E402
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


# Counts, per host, every result the controller handled (a task step).
STEPS_PLUGIN = """
import json, os
from collections import Counter
from ansible.plugins.callback import CallbackBase

class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'bench_steps'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.steps = Counter()
        self.skipped = Counter()

    def _count(self, result, skipped=False):
        (self.skipped if skipped else self.steps)[result._host.get_name()] += 1

    def v2_runner_on_ok(self, result): self._count(result)
    def v2_runner_on_failed(self, result, ignore_errors=False): self._count(result)
    def v2_runner_on_unreachable(self, result): self._count(result)
    def v2_runner_on_skipped(self, result): self._count(result, skipped=True)

    def v2_playbook_on_stats(self, stats):
        with open(os.environ['BENCH_STEPS'], 'w') as f:
            json.dump({'steps': self.steps, 'skipped': self.skipped}, f)
"""

# Stands in for a host's python3: runs the module, then adds the processor
# ticks of what it ran (the shell's reaped children) to a file of the host.
PYTHON_WRAPPER = r"""#!/bin/sh
/usr/bin/python3 "$@"
rc=$?
read -r stat </proc/$$/stat
set -- ${stat##*\) }
echo "${14} ${15}" >>/var/tmp/.bench-cpu
exit $rc
"""


def cost(work, ca, release, ansible_dir, hosts):
    """Per migrated host: task steps, skipped steps, module runs on the
    host, and controller and host processor seconds of one migrate.yml."""
    test_fleet.ANSIBLE_DIR = ansible_dir
    plugins = work / "bench-plugins"
    plugins.mkdir(exist_ok=True)
    (plugins / "bench_steps.py").write_text(STEPS_PLUGIN)
    steps_file = work / "steps.json"
    os.environ.update(BENCH_STEPS=str(steps_file),
                      ANSIBLE_CALLBACK_PLUGINS=f"{ansible_dir / 'callback_plugins'}:{plugins}",
                      ANSIBLE_CALLBACKS_ENABLED="lumaport_summary,bench_steps")
    fleet = Fleet(pathlib.Path(tempfile.mkdtemp(prefix="fleet-", dir=work)), ca, release)
    try:
        names = NAMES[:hosts]
        for name in names:
            m = fleet.add(name, variables={"ansible_python_interpreter": "/usr/local/bin/bench-python3"})
            wrapper = m.root.path / "usr/local/bin/bench-python3"
            wrapper.parent.mkdir(parents=True, exist_ok=True)
            wrapper.write_text(PYTHON_WRAPPER)
            wrapper.chmod(0o755)
        fleet.forks = hosts + 3
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        played = fleet.play("migrate.yml", "-e", f"lumaport_concurrency={hosts}")
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if played.returncode != 0:
            sys.exit(f"the fleet run failed:\n{played.output[-4000:]}")
        counted = json.loads(steps_file.read_text())
        tick = os.sysconf("SC_CLK_TCK")
        runs, host_cpu = 0, 0.0
        for name in names:
            lines = (fleet.hosts[name].root.path / "var/tmp/.bench-cpu").read_text().split("\n")
            for line in filter(None, lines):
                user, system = line.split()
                runs += 1
                host_cpu += (int(user) + int(system)) / tick
        total = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return {
            "task steps": sum(counted["steps"].values()) / hosts,
            "skipped steps": sum(counted["skipped"].values()) / hosts,
            "module runs on the host": runs / hosts,
            "controller CPU (s)": (total - host_cpu) / hosts,
            "host CPU (s)": host_cpu / hosts,
        }
    finally:
        fleet.close()


def role_of(rev, work):
    """The ansible/ folder of commit `rev`, unpacked into `work`."""
    out = work / f"ansible-{rev}"
    out.mkdir()
    archive = subprocess.run(["git", "-C", str(REPO), "archive", rev, "ansible"], check=True, capture_output=True)
    subprocess.run(["tar", "-x", "-C", str(out)], input=archive.stdout, check=True)
    return out / "ansible"


def main_cost(opts, work, ca, release):
    columns = {"working tree": cost(work, ca, release, REPO / "ansible", opts.hosts)}
    if opts.before:
        columns[opts.before] = cost(work, ca, release, role_of(opts.before, work), opts.hosts)
    names = list(columns)
    print(f"per migrated host, {opts.hosts} hosts migrated in one run of migrate.yml")
    print("| | " + " | ".join(reversed(names)) + " |\n|---|" + "---|" * len(names))
    for key in columns[names[0]]:
        print(f"| {key} | " + " | ".join(f"{columns[n][key]:.1f}" for n in reversed(names)) + " |")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cost", action="store_true", help="the role's cost per host instead of the fleet time")
    p.add_argument("--hosts", type=int, default=4, help="hosts for --cost")
    p.add_argument("--before", help="with --cost: also measure the role of this commit")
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
        if opts.cost:
            main_cost(opts, work, ca, release)
            return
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
