#!/usr/bin/python3
"""The demo migration, run by scripts/demo.sh as root:

    /usr/bin/python3 scripts/demo.py WORKDIR

A minimal Debian root (cached) plays the source server. The simulated cloud
API and worker agent, with a real rsync daemon, play the target VM, each on
a loopback address of its own. The real static lumaport runs inside the
root with chroot, as an operator would run it on the server, migrates it in
mode 0, and the demo shows the console of the run, the client.json the run
left behind and a comparison of the source and target trees.

Everything lives under WORKDIR; the end-to-end harness stops every service
and undoes every mount when the migration is closed, interrupted or not.
"""
import hashlib
import json
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

RUN_TIMEOUT = 600
BOLD, RESET = ("\x1b[1m", "\x1b[0m") if sys.stdout.isatty() else ("", "")
SECRET_KEYS = {"SecretId", "SecretKey", "Password"}


def heading(text):
    print(f"\n{BOLD}== {text}{RESET}", flush=True)


def interrupt_once(signo, frame):
    # The terminal's Ctrl-C reaches this process and its launcher both; a
    # second interrupt must not break off the clean-up the first one started.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


def masked(tree):
    if isinstance(tree, dict):
        return {k: ("********" if k in SECRET_KEYS and v else masked(v)) for k, v in tree.items()}
    return tree


def stream_run(m):
    """Starts the program and copies its console to ours as it comes, colours
    and progress bar included; gives the run's result."""
    proc = m.start()
    deadline = time.monotonic() + RUN_TIMEOUT
    with open(proc.out_path, "rb") as console:
        while True:
            ended = proc.poll() is not None
            chunk = console.read()
            if chunk:
                sys.stdout.buffer.write(chunk)
                sys.stdout.flush()
            # Read once more after the end: the last lines come just before it.
            if ended or time.monotonic() > deadline:
                break
            if not chunk:
                time.sleep(0.1)
    return m.wait(timeout=max(1, deadline - time.monotonic()))


# ------------------------------------------------------------ comparison

UNESCAPE = re.compile(r"\\#([0-7]{3})")


def listed_paths(tree):
    """The paths of `tree` that the migration is meant to copy, as rsync's
    own filter reads the delivered exclude list."""
    out = subprocess.run(
        ["rsync", "-a", "--list-only", f"--exclude-from={harness.EXCLUDES}",
         f"--exclude={harness.PROGRAM_DIR}", f"{tree}/"],
        capture_output=True, text=True, timeout=300, check=True)
    paths = []
    for line in out.stdout.splitlines():
        fields = line.split(None, 4)
        if len(fields) < 5:
            continue
        name = fields[4]
        if fields[0].startswith("l"):
            name = name.rsplit(" -> ", 1)[0]
        paths.append(UNESCAPE.sub(lambda g: chr(int(g.group(1), 8)), name))
    return sorted(paths)


def describe(path):
    """What must match for one entry: type, permissions, owner, size, time,
    content or link target. Directory times are left out: a live system
    changes them (the run itself takes its lock in /tmp after the copy)."""
    st = os.lstat(path)
    entry = {"mode": oct(st.st_mode), "uid": st.st_uid, "gid": st.st_gid}
    if stat.S_ISREG(st.st_mode):
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        entry.update(kind="files", size=st.st_size, mtime=st.st_mtime_ns, sha256=digest.hexdigest())
    elif stat.S_ISLNK(st.st_mode):
        entry.update(kind="links", target=os.readlink(path), mtime=st.st_mtime_ns)
    elif stat.S_ISDIR(st.st_mode):
        entry.update(kind="directories")
    else:
        entry.update(kind="special files", rdev=st.st_rdev)
    return entry


def manifest(tree):
    return {p: describe(os.path.join(tree, p)) for p in listed_paths(tree)}


def compare_trees(m):
    source, target = manifest(m.root.path), manifest(m.target)
    kinds = {}
    for entry in source.values():
        kinds[entry["kind"]] = kinds.get(entry["kind"], 0) + 1
    size = sum(e.get("size", 0) for e in source.values())
    print(f"entries compared: {len(source)} ("
          + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items()))
          + f"), {size / 2**20:.1f} MiB of file content")

    digests = []
    for name, tree in (("source", source), ("target", target)):
        digest = hashlib.sha256(json.dumps(tree, sort_keys=True).encode()).hexdigest()
        digests.append(digest)
        print(f"{name} tree digest (type, mode, owner, size, time, content): {digest}")
    only_source = sorted(set(source) - set(target))
    only_target = sorted(set(target) - set(source))
    changed = sorted(p for p in set(source) & set(target) if source[p] != target[p])
    for label, paths in (("missing on the target", only_source), ("only on the target", only_target),
                         ("different", changed)):
        for p in paths[:20]:
            print(f"  {label}: {p}")

    rsync_diff = m.tree_differences()
    for line in rsync_diff[:20]:
        print(f"  rsync: {line}")
    print("rsync checksum dry run (-aHAX --delete -c, same excludes): "
          f"{len(rsync_diff)} differences")

    left_out = [f"/{p}/*" for p in ("proc", "sys", "dev", "tmp")
                if os.listdir(m.root.path / p) and not os.listdir(m.target / p)]
    print("left out as the exclude list says: " + ", ".join(left_out))
    return digests[0] == digests[1] and not rsync_diff


# ------------------------------------------------------------------ main

def main(workdir):
    signal.signal(signal.SIGINT, interrupt_once)
    signal.signal(signal.SIGTERM, interrupt_once)
    if os.geteuid() != 0:
        print("the demo must run as root (chroot, mounts, ports 80 and 443)", file=sys.stderr)
        return 2

    heading("Source server: a minimal Debian root")
    if not (harness.BASE_ROOT / ".complete").exists():
        print("building it with debootstrap (a few minutes, once; kept in "
              f"{harness.CACHE_DIR})", flush=True)
    base = harness.ensure_base_root()
    print(f"cached root {base}")

    ca = harness.TestCA(workdir / "ca")
    with harness.Migration(workdir / "migration", ca) as m:
        heading("Simulated target on loopback")
        m.start_cloud()
        m.start_worker()
        print(f"cloud API     https://{harness.API_HOST} -> {m.api_addr}:443 (in the root's /etc/hosts)")
        print(f"worker agent  http://{m.worker_addr}:80, its rsync daemon on {m.worker_addr}:443")
        print(f"source root   {m.root.path} (copy-on-write view, /proc, /sys, /dev mounted)")
        print(f"target disk   {m.target}")

        heading(f"Program folder {harness.PROGRAM_DIR} inside the root")
        for entry in sorted(os.listdir(m.program_dir)):
            print(f"  {entry}")
        print("user.json (secrets masked here):")
        print(json.dumps(masked(m.user), indent="\t"))
        client = m.client["Client"]
        print(f"client.json: Client.Net.Mode {client['Net']['Mode']}, "
              f"Client.Rsync.Count {client['Rsync']['Count']}, "
              f"Client.Extra.IgnoreCheck {json.dumps(client['Extra']['IgnoreCheck'])} "
              "(the root has no kernel or boot loader of its own to check)")

        heading(f"Running: chroot {m.root.path} {harness.PROGRAM_DIR}/lumaport (mode 0)")
        result = stream_run(m)
        print(f"\nexit status: {result.returncode}")

        heading(f"client.json after the run ({harness.PROGRAM_DIR}/client.json)")
        print(json.dumps(masked(m.client_json()), indent="\t", sort_keys=True))

        heading("Target compared with the source (minus the exclude list and the program folder)")
        identical = compare_trees(m)
        migrated = result.returncode == 0 and m.client_json()["Migrate"]["Result"] == "succ"

        heading("Result")
        if migrated and identical:
            print("The migration succeeded and the target tree is an identical copy of the source.")
            return 0
        print("The demo migration did not give an identical copy; "
              f"the program's log ends with:\n{m.log_text()[-3000:]}")
        return 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: demo.py WORKDIR", file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(pathlib.Path(sys.argv[1])))
    except KeyboardInterrupt:
        print("\ninterrupted: services stopped and mounts undone", file=sys.stderr)
        sys.exit(130)
