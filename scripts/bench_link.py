#!/usr/bin/python3
"""The driver of scripts/bench-link.sh; runs inside the benchmark's source
network namespace, as root:

    bench_link.py --workdir DIR --target-ns NS --target-addr IP --device DEV --binary PATH RATE...

For each rate (Mbit/s) it sets the HTB class of DEV, generates a tree sized
so that an uncompressed copy at that rate lasts about 20 s, and times
one-pass migrations of it with Client.Rsync.Compress true, false and "auto",
for a source whose rsync negotiates zstd and for one that gets zlib only.
The time of a run is the copy's: from the first rsync process of the run to
the end of its last one (polled every 100 ms). It prints one table.
"""
import argparse
import itertools
import os
import pathlib
import random
import shutil
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

SETTINGS = [("true", True), ("false", False), ("auto", "auto")]
SOURCES = ["zstd", "zlib only"]
# Seconds an uncompressed copy of a row's tree takes on the link alone.
PLAIN_SECONDS = 20
# ... but no larger than this (the gigabit row: some 13 s on the link).
MAX_TREE = 1600 * 1000 * 1000
# The tree's parts, as shares of its size, in rsync's order (names sort):
# incompressible data comes first, the hardest case for a measurement made
# early in the copy.
PARTS = [("a-compressed", 0.35), ("b-binaries", 0.15), ("c-small", 0.05), ("d-text", 0.45)]

# An rsync 3.0/3.1 source compresses with zlib only; --compress-choice
# would also switch compression on, so it is added to compressing runs only.
ZLIB_WRAPPER = """#!/bin/sh
case "$1" in
-[!-]*z*) exec /usr/bin/rsync --compress-choice=zlib "$@" ;;
esac
exec /usr/bin/rsync "$@"
"""

# Only the generated tree is copied.
EXCLUDES = "+ /srv/\n+ /srv/bench/***\n- /*\n"


def text_base(size, rng):
    """Text of made-up words, about as compressible as logs and sources."""
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    vocab = ["".join(rng.choices(letters, k=rng.randint(2, 11))).encode() for _ in range(20000)]
    # Word frequencies fall off as in natural language (Zipf).
    weights = list(itertools.accumulate(1 / (rank + 1) for rank in range(len(vocab))))
    words = rng.choices(vocab, cum_weights=weights, k=size // 6)
    lines = [b" ".join(words[i:i + 12]) for i in range(0, len(words), 12)]
    text = b"\n".join(lines)
    while len(text) < size:
        text += text[: size - len(text)]
    return text[:size]


def binaries_base(size):
    data = bytearray()
    for directory in ("/usr/bin", "/usr/sbin"):
        for path in sorted(pathlib.Path(directory).glob("*")):
            if len(data) >= size:
                return bytes(data[:size])
            if path.is_file() and not path.is_symlink():
                try:
                    data += path.read_bytes()[: 4 << 20]
                except OSError:
                    pass
    return bytes(data)


def make_tree(root, size, text, binaries, rng):
    """Files of the kinds PARTS names, adding up to about `size` bytes."""
    total = 0
    for name, share in PARTS:
        part = root / name
        part.mkdir(parents=True)
        want = int(size * share)
        n = 0
        while want > 0:
            if name == "c-small":
                length = rng.randint(1 << 10, 8 << 10)
            else:
                length = rng.randint(1 << 20, 4 << 20)
            length = min(length, want)
            if name == "a-compressed":
                data = os.urandom(length)
            else:
                base = binaries if name == "b-binaries" else text
                at = rng.randrange(0, len(base) - length)
                data = base[at:at + length]
            (part / f"{n // 100:03d}").mkdir(exist_ok=True)
            (part / f"{n // 100:03d}" / f"f{n:05d}").write_bytes(data)
            want -= length
            total += length
            n += 1
    return total


class RsyncSpan:
    """First start and last end of the rsync processes inside a root."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.first = self.last = None
        self._stop = threading.Event()
        self._task = threading.Thread(target=self._run, daemon=True)
        self._task.start()

    def _run(self):
        while not self._stop.is_set():
            now = time.monotonic()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink(f"/proc/{pid}/root") != self.root:
                        continue
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() != "rsync":
                            continue
                except OSError:
                    continue
                if self.first is None:
                    self.first = now
                self.last = now
            self._stop.wait(0.1)

    def seconds(self):
        self._stop.set()
        self._task.join()
        return None if self.first is None else self.last - self.first


class BenchMigration(harness.Migration):
    def __init__(self, workdir, ca, target_ns, target_addr, binary):
        super().__init__(workdir, ca, binary=binary)
        self.target_ns = target_ns
        self.worker_addr = target_addr

    def start_worker(self, *extra):
        ready = self.workdir / "worker.ready"
        argv = ["ip", "netns", "exec", self.target_ns, harness.PYTHON,
                str(harness.SIM_DIR / "worker_agent.py"), "--address", self.worker_addr,
                "--target", str(self.target), "--state-dir", str(self.workdir / "agent"),
                "--ready-file", str(ready), "--max-seconds", "1200", *extra]
        return self.add_service("worker", argv, ready.exists)


def run_once(args, ca, n, tree, source, setting):
    work = pathlib.Path(args.workdir) / f"run{n}"
    with BenchMigration(work, ca, args.target_ns, args.target_addr, args.binary) as m:
        bench = m.root.host_path("/srv/bench")
        bench.mkdir(parents=True)
        subprocess.run(["mount", "--bind", "-o", "ro", str(tree), str(bench)], check=True)
        m.root._mounts.append(bench)
        (m.program_dir / "rsync_excludes_linux.txt").write_text(EXCLUDES)
        if source == "zlib only":
            wrapper = m.root.host_path("/usr/local/bin/rsync")
            wrapper.parent.mkdir(parents=True, exist_ok=True)
            wrapper.write_text(ZLIB_WRAPPER)
            wrapper.chmod(0o755)
        client = harness.default_client(0)
        client["Client"]["Rsync"]["Count"] = 1
        client["Client"]["Rsync"]["Compress"] = setting
        m.write_client(client)
        m.start_cloud()
        m.start_worker()
        span = RsyncSpan(m.root.path)
        result = m.run(timeout=1800)
        seconds = span.seconds()
        if result.returncode != 0 or seconds is None:
            raise RuntimeError(f"run {n} ({source}, {setting}) failed: {result!r}\n{m.log_text()[-3000:]}")
        choice = [line.split("]  ", 1)[-1] for line in m.log_text().splitlines() if "Compression: chose" in line]
    # The target's copy and the run's root go at once: the gigabit rows
    # would otherwise keep gigabytes each until the end.
    shutil.rmtree(work, ignore_errors=True)
    return seconds, choice[0] if choice else ""


def set_rate(device, mbit):
    burst = max(16 * 1024, mbit * 1000 * 1000 // 8 // 250)
    subprocess.run(["tc", "class", "change", "dev", device, "parent", "1:", "classid", "1:10", "htb",
                    "rate", f"{mbit}mbit", "ceil", f"{mbit}mbit", "burst", str(burst), "cburst", str(burst)],
                   check=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--workdir", required=True)
    p.add_argument("--target-ns", required=True)
    p.add_argument("--target-addr", required=True)
    p.add_argument("--device", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("rates", nargs="+", type=int)
    args = p.parse_args()

    harness.ensure_base_root()
    rng = random.Random(21)
    text = text_base(64 << 20, rng)
    binaries = binaries_base(32 << 20)
    ca = harness.TestCA(pathlib.Path(args.workdir) / "ca")
    rows = []
    n = 0
    for mbit in args.rates:
        size = min(mbit * 1000 * 1000 // 8 * PLAIN_SECONDS, MAX_TREE)
        tree = pathlib.Path(args.workdir) / f"tree-{mbit}"
        total = make_tree(tree, size, text, binaries, rng)
        subprocess.run(["sync"], check=True)
        set_rate(args.device, mbit)
        link = total / (mbit * 1000 * 1000 / 8)
        for source in SOURCES:
            times = {}
            for name, setting in SETTINGS:
                n += 1
                seconds, choice = run_once(args, ca, n, tree, source, setting)
                times[name] = seconds
                print(f"[bench] {mbit} Mbit/s, {source}, {name}: {seconds:.1f} s {choice}", file=sys.stderr,
                      flush=True)
            best = min(times["true"], times["false"])
            rows.append((mbit, source, total, link, times, times["auto"] / best, times["true"] / times["auto"]))
        subprocess.run(["rm", "-rf", "--one-file-system", str(tree)], check=True)

    print("| rate | source | tree | link limit | true (-z) | false | auto | auto / best fixed | -z / auto |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mbit, source, total, link, times, ratio, gain in rows:
        print(f"| {mbit} Mbit/s | {source} | {total / 1e6:.0f} MB | {link:.1f} s | {times['true']:.1f} s "
              f"| {times['false']:.1f} s | {times['auto']:.1f} s | {ratio:.2f} | {gain:.2f} |")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
