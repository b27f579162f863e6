"""Pieces every simulated service shares: stopping by itself, telling the
test it listens, and recording requests as JSON lines."""

import json
import os
import sys
import threading
import time


def add_common_options(parser):
    parser.add_argument("--ready-file", help="write the listening ports here as JSON once ready")
    parser.add_argument("--record", help="append one JSON line per request to this file")
    parser.add_argument("--max-seconds", type=float, default=300.0,
                        help="stop after this many seconds (default 300)")


def stop_by_itself(max_seconds):
    """Ends the process after max_seconds or as soon as the parent dies, so
    that a test that crashed leaves nothing behind."""
    parent = os.getppid()
    deadline = time.monotonic() + max_seconds

    def watch():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def write_ready(ready_file, ports):
    """Writes the ports as JSON in one step: a test that sees the file can
    read them."""
    tmp = ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(json.dumps(ports, sort_keys=True))
    os.rename(tmp, ready_file)


def announce(ready_file, ports):
    """Prints one READY line and, when asked, writes the ports atomically."""
    if ready_file:
        write_ready(ready_file, ports)
    print("READY " + json.dumps(ports, sort_keys=True), flush=True)


class Recorder:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def write(self, entry):
        if not self._path:
            return
        line = json.dumps(entry, sort_keys=True)
        with self._lock, open(self._path, "a") as f:
            f.write(line + "\n")


def log(msg):
    print(msg, file=sys.stderr, flush=True)
