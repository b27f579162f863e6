"""Killing the simulated worker's processes the way a target fails: its
rsync daemon alone (with every connection it serves), or the agent alone."""
import contextlib
import os
import signal


def descendants(pid):
    """Every process below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rpartition(")")[2].split()[1])
    found, frontier = [], {pid}
    while frontier:
        children = {p for p, parent in parents.items() if parent in frontier}
        found += sorted(children)
        frontier = children
    return found


def kill_worker_daemon(m):
    """SIGKILL to the worker's rsync daemon and every connection it serves;
    the agent itself goes on answering. Gives the processes killed."""
    victims = descendants(m.services["worker"].proc.pid)
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return victims


def kill_worker_agent(m):
    """SIGKILL to the worker agent alone, as when the target vanishes."""
    os.kill(m.services["worker"].proc.pid, signal.SIGKILL)


def copy_connected(m):
    """True once the worker's rsync daemon serves a connection: a process
    forked by the daemon below the agent."""
    agent = m.services["worker"].proc.pid
    for pid in descendants(agent):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read()
            name, parent = fields.partition("(")[2].rpartition(")")[0], int(fields.rpartition(")")[2].split()[1])
            if name == "rsync" and parent != agent:
                return True
    return False
