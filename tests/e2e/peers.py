"""The simulated cloud API and worker agent of one migration, started so
that a test can make them misbehave: faults of the cloud API switched on and
off through its control file, worker commands made to fail, processes of
the worker killed."""
import contextlib
import json
import os
import signal

import pytest

import harness


def start_cloud(m, cert=None, key=None, state="RUNNING"):
    """The cloud API on HTTPS at m.api_addr:443, reporting the worker's
    address for both the public and the private address."""
    m.cloud_control = m.workdir / "cloud-control.json"
    m.cloud_record = m.workdir / "cloud-record.jsonl"
    set_cloud_faults(m, [])
    ready = m.workdir / "cloud-ready.json"
    argv = [harness.PYTHON, str(harness.SIM_DIR / "cloud_api.py"),
            "--listen", m.api_addr, "--port", "443", "--no-relay",
            "--cert", str(cert or m.ca.cert), "--key", str(key or m.ca.key),
            "--secret-id", m.user["SecretId"], "--secret-key", m.user["SecretKey"],
            "--instance", f"{m.user['InstanceId']}:{state}",
            "--ip", m.worker_addr, "--lan-ip", m.worker_addr, "--public-ip", m.worker_addr,
            "--control", str(m.cloud_control), "--record", str(m.cloud_record),
            "--ready-file", str(ready), "--max-seconds", "600"]
    return m.add_service("cloud", argv, ready.exists)


def start_worker(m, fail=()):
    ready = m.workdir / "worker-ready"
    with contextlib.suppress(FileNotFoundError):
        ready.unlink()
    argv = [harness.PYTHON, str(harness.SIM_DIR / "worker_agent.py"),
            "--address", m.worker_addr, "--target", str(m.target),
            "--state-dir", str(m.workdir / "agent"), "--ready-file", str(ready),
            "--max-seconds", "600"]
    for item in fail:
        argv += ["--fail", item]
    return m.add_service("worker", argv, ready.exists)


def start_peers(m, worker_fail=()):
    start_cloud(m)
    start_worker(m, worker_fail)


def set_cloud_faults(m, faults, states=None):
    """faults: [{"action": ..., "kind": ...}] as the simulated cloud reads
    them at every request; an empty list makes it behave again."""
    control = {"faults": faults}
    if states:
        control["states"] = states
    tmp = m.cloud_control.with_suffix(".tmp")
    tmp.write_text(json.dumps(control))
    os.replace(tmp, m.cloud_control)


def cloud_requests(m):
    """The actions the simulated cloud was asked for, in order ("" for the
    bare reachability probe)."""
    if not m.cloud_record.exists():
        return []
    return [json.loads(line).get("action") or "" for line in m.cloud_record.read_text().splitlines()]




def descendants(pid):
    """Every process below `pid`, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rpartition(")")[2].split()[1])
    found, frontier = [], [pid]
    while frontier:
        children = [p for p, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


def kill_worker_daemon(m):
    """SIGKILL to the worker's rsync daemon and every connection it serves;
    the agent itself goes on answering."""
    victims = descendants(m.services["worker"].proc.pid)
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return victims


def kill_worker_agent(m):
    """SIGKILL to the worker agent alone, as when the target vanishes."""
    os.kill(m.services["worker"].proc.pid, signal.SIGKILL)


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return harness.TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def migration(tmp_path, ca):
    """A source root and its program folder; no simulated peers yet."""
    with harness.Migration(tmp_path / "m", ca) as m:
        yield m
