#!/usr/bin/python3
"""Speed of the verification pass (Client.Rsync.Verify) on this machine: the
checksum dry run that the program runs after the last copy, against an rsync
daemon on loopback, over a tree that is already identical on both sides.

    scripts/bench-verify.py [--gib N] [--files N]

Prints the seconds per GiB (one large file) and per 100,000 files (small
files). Files are in the page cache after being written, so this measures
checksum and protocol cost, the lower bound; a cold disk adds its read time
on both sides."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The program's verification arguments, less the password, exclude and log
# files that only a migration has.
ARGS = ["-avzSXHA", "--partial", "--delete", "--dry-run", "--checksum", "--itemize-changes", "--stats"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def verify_seconds(port, source):
    began = time.monotonic()
    out = subprocess.run(["rsync", *ARGS, f"--port={port}", f"{source}/", "root@127.0.0.1::disk1/"],
                         capture_output=True, text=True, timeout=3600)
    took = time.monotonic() - began
    if out.returncode != 0:
        sys.exit(f"rsync failed ({out.returncode}): {out.stderr}")
    differences = [line for line in out.stdout.splitlines() if line[:1] in "<>ch.*" and line[11:12] == " "]
    if any(not line.startswith(".d") for line in differences):
        sys.exit(f"the trees differ: {differences[:5]}")
    return took


def bench(work, name, fill):
    source, target = os.path.join(work, name, "source"), os.path.join(work, name, "target")
    os.makedirs(source)
    fill(source)
    subprocess.run(["cp", "-a", f"{source}/.", target], check=True)
    port = free_port()
    conf = os.path.join(work, name, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"use chroot = no\n[disk1]\npath = {target}\nread only = no\nuid = root\ngid = root\n")
    # Ends by itself even if this script is killed.
    daemon = subprocess.Popen(["timeout", "3600", "rsync", "--daemon", "--no-detach", f"--config={conf}",
                               "--address=127.0.0.1", f"--port={port}"])
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.05)
        verify_seconds(port, source)  # warms the caches of both sides
        return min(verify_seconds(port, source) for _ in range(3))
    finally:
        daemon.terminate()
        daemon.wait(timeout=30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--gib", type=int, default=1)
    p.add_argument("--files", type=int, default=100000)
    opts = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-verify-")
    try:
        def large(source):
            chunk = os.urandom(1 << 20)
            with open(os.path.join(source, "large"), "wb") as f:
                for _ in range(opts.gib * 1024):
                    f.write(chunk)

        def small(source):
            body = os.urandom(2048)
            for i in range(opts.files):
                d = os.path.join(source, str(i // 1000))
                if i % 1000 == 0:
                    os.mkdir(d)
                with open(os.path.join(d, str(i)), "wb") as f:
                    f.write(body[: i % 2048])

        per_gib = bench(work, "large", large) / opts.gib
        per_files = bench(work, "small", small) * 100000 / opts.files
        print(f"rsync {subprocess.run(['rsync', '--version'], capture_output=True, text=True).stdout.split()[2]}, "
              f"{os.cpu_count()} cores")
        print(f"verification: {per_gib:.1f} s per GiB, {per_files:.1f} s per 100,000 files (up to 2 KiB each)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
