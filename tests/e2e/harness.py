#!/usr/bin/python3
"""End-to-end harness: the real static lumaport binary migrating a real,
minimal Debian root file system to a simulated target, as root, on loopback.

What it sets up for one migration:

* a source root: a minimal Debian root built once with debootstrap and kept
  under /var/cache/lumaport-e2e, given to each migration as a fresh
  copy-on-write view (overlay; a plain copy where overlay is unavailable),
  with /proc, /sys and a /dev of its own mounted inside, "instance.nimboraapi.com" in its
  /etc/hosts pointing at the simulated cloud, and the test CA as its CA
  bundle;
* the program folder inside it: the binary, the delivered exclude list and
  the two JSON files;
* the simulated services (tests/sim) on loopback addresses of their own: the
  cloud API (HTTPS), the worker agent with its rsync daemon, and the HTTP
  proxy;
* the run itself with chroot, a time limit, and the console turned into
  plain lines.

Everything it starts is stopped and every mount undone when the migration is
closed, whatever happened. Run it directly to build the cached root and run
one complete simulated migration:

    /usr/bin/python3 tests/e2e/harness.py [--keep]
"""
import contextlib
import ctypes
import errno
import fcntl
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import struct
import stat
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
SIM_DIR = REPO / "tests" / "sim"
EXCLUDES = REPO / "dist" / "rsync_excludes_linux.txt"
BINARY = REPO / "build" / "lumaport"

CACHE_DIR = pathlib.Path("/var/cache/lumaport-e2e")
# Bump the suffix when the recipe below changes: a new cache entry is built.
BASE_ROOT = CACHE_DIR / "bookworm-minbase-v1"
PYTHON_ROOT = CACHE_DIR / "bookworm-minbase-python3-v1"
DEBIAN_SUITE = "bookworm"
# Left out of the cached root: nothing the migration or the checks use.
PRUNED = ["usr/share/doc", "usr/share/man", "usr/share/info", "usr/share/locale",
          "var/cache/apt", "var/lib/apt/lists", "usr/share/lintian"]

API_HOST = "instance.nimboraapi.com"
# The program folder inside the root. Its name must not contain the
# program's name: the single-instance lock counts that name in `ps`.
PROGRAM_DIR = "/opt/migrate"
PYTHON = "/usr/bin/python3"

SECRET_ID = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE0"
SECRET_KEY = "Gu5t9xGARNpq86cd98joQYCN3EXAMPLEkey"
INSTANCE_ID = "ins-e2e0test"
RSYNC_PASSWORD = "Rs-pass-0123456789abcdef"


def log(msg):
    print(f"[harness] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- base root

def debian_mirror(suite=DEBIAN_SUITE, apt_dir=pathlib.Path("/etc/apt")):
    """The archive this machine installs its own packages from, for `suite`.

    Read from the machine's apt sources (deb822 `.sources` files and one-line
    `.list` files) so that no archive host is written into the repository.
    """
    entries = []  # (uri, suites)
    lists = [apt_dir / "sources.list"] + sorted((apt_dir / "sources.list.d").glob("*.list"))
    for path in lists:
        if not path.is_file():
            continue
        for line in path.read_text(errors="replace").splitlines():
            words = re.sub(r"\[[^\]]*\]", " ", line.split("#", 1)[0]).split()
            if len(words) >= 3 and words[0] == "deb":
                entries.append((words[1], [words[2]]))
    for path in sorted((apt_dir / "sources.list.d").glob("*.sources")):
        if not path.is_file():
            continue
        for stanza in re.split(r"\n\s*\n", path.read_text(errors="replace")):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line:
                    continue
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.split()
            if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                for uri in fields.get("uris", []):
                    entries.append((uri, fields.get("suites", [])))
    for uri, suites in entries:
        if suite in suites:
            return uri
    raise RuntimeError(f"no apt source of this machine serves '{suite}'; "
                       "debootstrap needs one to build the test root")


def ensure_base_root():
    """The cached minimal Debian root, built on first use."""
    return _ensure_root(BASE_ROOT, ["rsync", "procps"])


def ensure_python_root():
    """The cached root plus python3, for tools that run their own code
    inside the root (Ansible's chroot connection), built on first use."""
    return _ensure_root(PYTHON_ROOT, ["rsync", "procps", "python3"])


def _ensure_root(root, packages):
    if (root / ".complete").exists():
        return root
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    with open(CACHE_DIR / ".lock", "w") as lock:
        # Another run may be building it right now: wait for it.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (root / ".complete").exists():
            return root
        if shutil.which("debootstrap") is None:
            raise RuntimeError("debootstrap is not installed (scripts/setup.sh installs it)")
        building = pathlib.Path(tempfile.mkdtemp(prefix="building-", dir=CACHE_DIR))
        log(f"building the cached Debian root {root.name} in {building} (a few minutes, once)")
        started = time.monotonic()
        try:
            subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages),
                            DEBIAN_SUITE, str(building), debian_mirror()],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=1500)
            for rel in PRUNED:
                shutil.rmtree(building / rel, ignore_errors=True)
            (building / ".complete").write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))
            if root.exists():
                shutil.rmtree(root)
            building.rename(root)
        except BaseException:
            shutil.rmtree(building, ignore_errors=True)
            raise
        log(f"cached root ready after {time.monotonic() - started:.0f} s")
    return root


# ------------------------------------------------------------- addresses

_used_blocks = set()


def _free(addr, ports):
    for port in ports:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((addr, port))
            except OSError:
                return False
    return True


def _octet_range(worker, count):
    """The second octets worker "gwN" of `count` workers may use."""
    low, high = 20, 250
    if not (worker.startswith("gw") and worker[2:].isdigit() and count.isdigit()):
        return low, high
    n, total = int(worker[2:]), max(int(count), 1)
    span = (high - low + 1) // total
    return low + n * span, low + (n + 1) * span - 1


def allocate_block():
    """A block 127.A.B.0/24 of its own for one migration: .1 the cloud API
    (and its relay on port 8080), .2 the worker agent and its rsync daemon,
    .3 the proxy.
    Random second octet, so that runs of other checkouts do not clash; the
    workers of one parallel run draw from separate ranges of it."""
    first, last = _octet_range(os.environ.get("PYTEST_XDIST_WORKER", ""),
                               os.environ.get("PYTEST_XDIST_WORKER_COUNT", ""))
    for _ in range(200):
        a, b = random.randint(first, last), random.randint(1, 250)
        if (a, b) in _used_blocks:
            continue
        block = f"127.{a}.{b}"
        if (_free(f"{block}.1", [443, 8080]) and _free(f"{block}.2", [80, 443])
                and _free(f"{block}.3", [3128])):
            _used_blocks.add((a, b))
            return block
    raise RuntimeError("no free loopback block")


# -------------------------------------------------------------- test CA

class TestCA:
    """A throw-away CA and a server certificate for the API host, made by
    the simulators' own certificate tool."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.ca_cert = self.dir / "ca.pem"
        self.cert = self.dir / "server.pem"
        self.key = self.dir / "server.key"
        if not self.cert.exists():
            self.dir.mkdir(parents=True, exist_ok=True)
            subprocess.run([PYTHON, str(SIM_DIR / "certs.py"), str(self.dir), "--name", API_HOST],
                           check=True, capture_output=True, timeout=120)


# ---------------------------------------------------------------- services

class Service:
    """A simulated service in a process group of its own."""

    def __init__(self, name, argv, log_path, ready=None, timeout=15):
        self.name = name
        self.log_path = pathlib.Path(log_path)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if ready is not None:
            deadline = time.monotonic() + timeout
            while not ready():
                if self.proc.poll() is not None:
                    raise RuntimeError(f"{name} ended at start:\n{self.output()}")
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"{name} not ready after {timeout} s:\n{self.output()}")
                time.sleep(0.05)

    def output(self):
        with contextlib.suppress(OSError):
            return self.log_path.read_text(errors="replace")[-4000:]
        return ""

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
        self._log.close()


def port_open(addr, port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((addr, port)) == 0


# ------------------------------------------------------------ source root

def _mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def _umount(path):
    for flags in ([], ["-l"]):
        if not _mounted(path):
            return
        subprocess.run(["umount", *flags, str(path)], capture_output=True, timeout=30)


# x86-64 system call numbers of the calls a test may take away.
SYSCALLS = {"fanotify_init": 300}


def syscall_denier(denied):
    """A function that makes each named system call fail with its errno for
    the calling process and its children, as on a kernel that lacks it (a
    seccomp filter). Built before a fork, called in the child."""
    ld_nr, jeq, ret = 0x20, 0x15, 0x06
    prog = [(ld_nr, 0, 0, 0)]
    for name, err in denied.items():
        prog += [(jeq, 0, 1, SYSCALLS[name]), (ret, 0, 0, 0x00050000 | err)]
    prog.append((ret, 0, 0, 0x7fff0000))
    return _seccomp(prog)


# The first x86-64 system call number that Linux 2.6.32 lacks: its last is
# perf_event_open (298); recvmmsg (299) came with 2.6.33, and every call
# after it (fanotify_init 300, prlimit64 302, ... getrandom 318, statx 332)
# later still. The table only grows at its end, so a kernel is "2.6.32" to
# a program when every number from here on is missing.
LINUX_2_6_32_END = 299
# The first call of 2.6.39 (name_to_handle_at), the release that also let
# fstatat() take an empty path (AT_EMPTY_PATH, 0x1000): an older kernel
# refuses any flag but AT_SYMLINK_NOFOLLOW (0x100) with EINVAL, and a C
# library that asks for fstat() that way fails on every open file.
LINUX_2_6_39_FIRST = 303
NEWFSTATAT = 262
# The personality under which uname() reports a 2.6 release ("2.6.6x" for
# Linux 6.x), as programs that parse the release meet it on such a kernel.
UNAME26 = 0x0020000


def old_kernel_entry(first_missing):
    """A function that makes the calling process and its children see a
    kernel whose system calls end before `first_missing` (each call from
    there on fails with ENOSYS, a seccomp filter) and whose uname() gives
    a 2.6 release. Built before a fork, called in the child.

    Below 2.6.39, fstatat() also refuses the flags that kernel did not
    know, but only for calls from code loaded below 4 GiB: the static,
    fixed-address program. The root's tools are today's Debian, built for
    today's kernels; on an old server its own tools are built for it.

    What it cannot show: other calls that the old kernel had with fewer
    flags behave as today's. A 32-bit call (int 0x80) is held to the same
    bound, stricter than such a kernel; nothing run here makes one."""
    ld, jeq, jge, jset, ret = 0x20, 0x15, 0x35, 0x45, 0x06
    nr, ip_high, arg3_low = 0, 12, 40   # offsets in struct seccomp_data
    allow, fail = 0x7fff0000, 0x00050000
    prog = [(ld, 0, 0, nr),
            (jge, 0, 1, first_missing),
            (ret, 0, 0, fail | errno.ENOSYS)]
    if first_missing <= LINUX_2_6_39_FIRST:
        prog += [(jeq, 0, 5, NEWFSTATAT),
                 (ld, 0, 0, ip_high),
                 (jeq, 0, 3, 0),
                 (ld, 0, 0, arg3_low),
                 (jset, 0, 1, 0xffffffff & ~0x100),
                 (ret, 0, 0, fail | errno.EINVAL)]
    prog.append((ret, 0, 0, allow))
    deny = _seccomp(prog)
    libc = ctypes.CDLL(None, use_errno=True)

    def apply():
        # 0xffffffff asks for the personality without changing it.
        current = libc.personality(ctypes.c_ulong(0xffffffff))
        if current == -1 or libc.personality(current | UNAME26) == -1:
            raise OSError(ctypes.get_errno(), "personality")
        deny()
    return apply


def _seccomp(prog):
    """A function that installs the classic BPF program `prog` (tuples of
    code, jt, jf, k) as a seccomp filter of the calling process."""
    filters = b"".join(struct.pack("HBBI", *insn) for insn in prog)
    buf = ctypes.create_string_buffer(filters)

    class Fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Fprog(len(prog), ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2

    def apply():
        keep = (buf, fprog)  # noqa: F841 -- the filter must outlive the call
        if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or \
                libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(fprog), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "seccomp")
    return apply


class SourceRoot:
    """A fresh, writable copy of the cached root with /proc, /sys and /dev
    mounted, ready to chroot into."""

    def __init__(self, workdir, api_addr, ca_cert, base=None, copy=False):
        """`copy`: a plain copy of the cached root instead of an overlay on
        it, on the file system of the work directory (an overlay cannot be
        watched for changes as a whole)."""
        self.workdir = pathlib.Path(workdir)
        self.path = self.workdir / "root"
        self._mounts = []
        base = base or ensure_base_root()
        self.path.mkdir(parents=True)
        upper, work = self.workdir / "upper", self.workdir / "work"
        upper.mkdir()
        work.mkdir()
        overlay = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={base},upperdir={upper},workdir={work}", str(self.path)],
            capture_output=True, timeout=30) if not copy else None
        if overlay is not None and overlay.returncode == 0:
            self._mounts.append(self.path)
        else:
            self.path.rmdir()
            subprocess.run(["cp", "-a", "--reflink=auto", str(base), str(self.path)],
                           check=True, timeout=600)
        try:
            for fs, target, opts in (("proc", "proc", ["-t", "proc"]),
                                     ("sysfs", "sys", ["-t", "sysfs"]),
                                     ("tmpfs", "dev", ["-t", "tmpfs", "-o", "mode=755,size=1m"])):
                subprocess.run(["mount", *opts, fs, str(self.path / target)],
                               check=True, capture_output=True, timeout=30)
                self._mounts.append(self.path / target)
            self._make_devices()
            (self.path / "etc/hosts").write_text(
                f"127.0.0.1\tlocalhost\n{api_addr}\t{API_HOST}\n")
            bundle = self.path / "etc/ssl/certs/ca-certificates.crt"
            bundle.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(ca_cert, bundle)
            (self.path / PROGRAM_DIR.lstrip("/")).mkdir(parents=True, exist_ok=True)
        except BaseException:
            self.close()
            raise

    def _make_devices(self):
        # A /dev of its own rather than a bind of the host's: a tree left
        # behind by a killed run can then be deleted without touching the
        # host's device nodes.
        dev = self.path / "dev"
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                                   ("urandom", 1, 9), ("tty", 5, 0)):
            os.mknod(dev / name, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod(dev / name, 0o666)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, dev / name)
        (dev / "pts").mkdir()
        (dev / "shm").mkdir(mode=0o1777)

    def host_path(self, inside):
        return self.path / str(inside).lstrip("/")

    def bind(self, source, inside):
        """Mounts the folder `source` at `inside` (made if missing), a file
        system of its own under the tree; close() unmounts it."""
        target = self.host_path(inside)
        target.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "--bind", str(source), str(target)], check=True, capture_output=True, timeout=30)
        self._mounts.append(target)
        return target

    def tmpfs(self, inside, mode="1777"):
        """Mounts a small memory file system at `inside` (made if missing),
        as many servers have at /tmp; close() unmounts it."""
        target = self.host_path(inside)
        target.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode},size=16m", "tmpfs", str(target)],
                       check=True, capture_output=True, timeout=30)
        self._mounts.append(target)
        return target

    def kill_processes(self):
        """Ends every process whose root is this tree (a detached daemon copy
        included): nothing started in it outlives the test."""
        real = os.path.realpath(self.path)
        for _ in range(50):
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/{pid}/root") == real:
                        found.append(int(pid))
            if not found:
                return
            for pid in found:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)

    def close(self):
        self.kill_processes()
        for mount in reversed(self._mounts):
            _umount(mount)
        self._mounts.clear()


# ----------------------------------------------------------- the run

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
STAMP = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ")


def console_lines(stdout):
    """Console text as plain message lines: colours, time stamps and the
    self-replacing status lines (which carry no time stamp) removed."""
    out = []
    for raw in stdout.splitlines():
        line = ANSI.sub("", raw)
        if STAMP.match(line):
            out.append(STAMP.sub("", line))
    return out


class RunResult:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.lines = console_lines(stdout)

    def __repr__(self):
        return f"RunResult(status={self.returncode}, lines={self.lines!r}, stderr={self.stderr[-500:]!r})"


class Migration:
    """One source root, its simulated target and services, and runs of the
    program in it. Use as a context manager."""

    def __init__(self, workdir, ca, user=None, client=None, mode=0, binary=BINARY, data_disks=None,
                 base=None, install=True, copy_root=False):
        """`base`: the cached root to start from (the plain one by default);
        `install`: put the program and its files in place (a fleet test
        leaves that to the tool under test); `copy_root`: see SourceRoot."""
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.ca = ca
        self.block = allocate_block()
        self.api_addr = f"{self.block}.1"
        self.worker_addr = f"{self.block}.2"
        self.proxy_addr = f"{self.block}.3"
        self.relay = f"{self.api_addr}:8080"
        self.mode = mode
        self.binary = pathlib.Path(binary)
        self.target = self.workdir / "target"
        self.target.mkdir()
        self.services = {}
        self.root = None
        self.user = user if user is not None else default_user(data_disks)
        self.client = client if client is not None else default_client(mode)
        # Extra environment of the runs (e.g. a shortened cloud time-out).
        self.env = {}
        # What runs the program (an emulator inside the root), if not itself.
        self.launcher = []
        self._proc = None
        self._runs = 0
        self._base = base
        self._copy_root = copy_root
        # System calls that the program's runs find missing from the kernel:
        # {name: errno}, see syscall_denier().
        self.denied_syscalls = {}
        # The first system call number that the runs find missing, with every
        # later one, and a 2.6 uname(): an old kernel (old_kernel_entry()).
        self.old_kernel = None
        self._install = install
        self.cloud_record = self.workdir / "cloud.jsonl"
        self.cloud_control = self.workdir / "cloud-control.json"
        self.worker_record = self.workdir / "worker.jsonl"
        self.proxy_record = self.workdir / "proxy.jsonl"
        self.set_cloud_control({})

    # -- set-up

    def __enter__(self):
        try:
            self.root = SourceRoot(self.workdir, self.api_addr, self.ca.ca_cert, self._base, self._copy_root)
            if self._install:
                self.install()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def install(self):
        # Modes set, not left to the umask: the program refuses a folder or
        # file that group or others may write.
        prog = self.program_dir
        prog.chmod(0o755)
        shutil.copy(self.binary, prog / "lumaport")
        (prog / "lumaport").chmod(0o755)
        shutil.copy(EXCLUDES, prog / "rsync_excludes_linux.txt")
        (prog / "rsync_excludes_linux.txt").chmod(0o644)
        self.write_user(self.user)
        self.write_client(self.client)

    @property
    def program_dir(self):
        return self.root.host_path(PROGRAM_DIR)

    def write_user(self, tree):
        path = self.program_dir / "user.json"
        path.write_text(json.dumps(tree, indent="\t"))
        path.chmod(0o600)

    def write_client(self, tree):
        path = self.program_dir / "client.json"
        path.write_text(json.dumps(tree, indent="\t"))
        path.chmod(0o600)

    def client_json(self):
        return json.loads((self.program_dir / "client.json").read_text())

    def run_under_emulator(self, emulator):
        """Runs the program under `emulator` (a static user-mode qemu), put
        into the root: for a kernel that does not run its architecture."""
        inside = f"/usr/local/bin/{pathlib.Path(emulator).name}"
        shutil.copy(emulator, self.root.host_path(inside))
        self.launcher = [inside]

    def hold_copy(self):
        """Every copy pass of the program waits, before its rsync starts,
        until release_copy(): a copy that is surely running (polled, stoppable)
        without slowing it down. `rsync --version` is not held."""
        gate = self.root.host_path("/usr/local/bin/rsync")
        gate.write_text('#!/bin/sh\ncase " $* " in *" --version "*) ;;\n'
                        '*) while [ ! -e /tmp/copy-go ]; do sleep 0.05; done;;\nesac\n'
                        'exec /usr/bin/rsync "$@"\n')
        gate.chmod(0o755)
        self.root.host_path("/tmp/copy-go").unlink(missing_ok=True)

    def release_copy(self):
        self.root.host_path("/tmp/copy-go").write_text("")

    def set_bandwidth_limit(self, limit):
        """Client.Rsync.BandwidthLimit in KiB/s, or "" for full speed: a
        slowed copy lasts long enough to be stopped or to lose a peer (on a
        fast machine the whole test tree is across in a second)."""
        client = self.client_json()
        client["Client"]["Rsync"]["BandwidthLimit"] = limit
        self.write_client(client)

    def client_json_text(self):
        return (self.program_dir / "client.json").read_text()

    def log_text(self):
        path = self.program_dir / "log"
        return path.read_text(errors="replace") if path.exists() else ""

    def add_service(self, name, argv, ready, timeout=15):
        self.services[name] = Service(name, argv, self.workdir / f"{name}.out", ready, timeout)
        return self.services[name]

    def start_cloud(self, *extra, state="RUNNING", data_disks=0, public_ip=True):
        """The cloud API: HTTPS on the API address, the relay on port 8080
        of the same address."""
        ready = self.workdir / "cloud.ready"
        argv = [PYTHON, str(SIM_DIR / "cloud_api.py"), "--cert", str(self.ca.cert), "--key", str(self.ca.key),
                "--secret-id", SECRET_ID, "--secret-key", SECRET_KEY, "--listen", self.api_addr,
                "--port", "443", "--relay-port", "8080", "--instance", f"{INSTANCE_ID}:{state}",
                "--ip", self.worker_addr, "--lan-ip", self.worker_addr, "--data-disks", str(data_disks),
                "--record", str(self.cloud_record), "--control", str(self.cloud_control),
                "--ready-file", str(ready), "--max-seconds", "1200", *extra]
        if public_ip:
            argv += ["--public-ip", "203.0.113.10"]
        return self.add_service("cloud", argv, ready.exists)

    def start_worker(self, *extra):
        """The worker agent on HTTP port 80 and, once initialised, its rsync
        daemon on port 443 of the worker address, writing into `target`."""
        ready = self.workdir / "worker.ready"
        argv = [PYTHON, str(SIM_DIR / "worker_agent.py"), "--address", self.worker_addr,
                "--target", str(self.target), "--state-dir", str(self.workdir / "agent"),
                "--record", str(self.worker_record), "--ready-file", str(ready),
                "--max-seconds", "1200", *extra]
        return self.add_service("worker", argv, ready.exists)

    def restart_worker(self, *extra):
        """A new worker agent in place of the running one (the same target)."""
        if "worker" in self.services:
            self.services.pop("worker").stop()
        (self.workdir / "worker.ready").unlink(missing_ok=True)
        return self.start_worker(*extra)

    def start_proxy(self, *extra):
        ready = self.workdir / "proxy.ready"
        argv = [PYTHON, str(SIM_DIR / "proxy.py"), "--listen", self.proxy_addr, "--port", "3128",
                "--map", f"{API_HOST}={self.api_addr}", "--record", str(self.proxy_record),
                "--ready-file", str(ready), "--max-seconds", "1200", *extra]
        return self.add_service("proxy", argv, ready.exists)

    def set_cloud_control(self, control):
        """Failure injection and instance states, read by the cloud at every
        request."""
        tmp = self.cloud_control.with_suffix(".tmp")
        tmp.write_text(json.dumps(control))
        tmp.rename(self.cloud_control)

    @staticmethod
    def _records(path):
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def cloud_requests(self):
        """The cloud API actions received, in order (the bare reachability
        probe as "")."""
        return [r.get("action") or "" for r in self._records(self.cloud_record)]

    def cloud_records(self):
        return self._records(self.cloud_record)

    def worker_records(self):
        return self._records(self.worker_record)

    def worker_commands(self):
        return [r.get("command") for r in self.worker_records()]

    def run_output(self, n):
        """The console of the n-th run (from 1), as far as it is written."""
        out = (self.workdir / f"run{n}.out").read_text(errors="replace")
        return RunResult(None, out, "")

    def proxy_records(self):
        return self._records(self.proxy_record)

    # -- runs

    def _popen(self, args, console=None, argv0=None, cwd=None):
        """`console`: where standard output goes instead of the run's file
        (subprocess.PIPE for a reader the test controls); `argv0`: the name
        the program is started by (its path by default); `cwd`: the folder
        it is started from, inside the root."""
        root = str(self.root.path)

        deny = syscall_denier(self.denied_syscalls) if self.denied_syscalls else None
        old = old_kernel_entry(self.old_kernel) if self.old_kernel is not None else None

        def enter():
            os.chroot(root)
            os.chdir(cwd or PROGRAM_DIR)
            if deny:
                deny()
            if old:
                old()

        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": "/root", "LANG": "C", **self.env}
        # Files, not pipes: a detached daemon copy keeps the standard streams
        # open after the launcher has ended.
        self._runs += 1
        out = open(self.workdir / f"run{self._runs}.out", "w+b")
        err = open(self.workdir / f"run{self._runs}.err", "w+b")
        with out, err:
            program = f"{PROGRAM_DIR}/lumaport"
            argv = [*self.launcher, argv0 or program, *args]
            proc = subprocess.Popen(argv, executable=None if self.launcher or not argv0 else program,
                                    preexec_fn=enter, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out if console is None else console,
                                    stderr=err,
                                    start_new_session=True)
        proc.out_path, proc.err_path = out.name, err.name
        return proc

    def run(self, *args, timeout=180, **launch):
        """Runs the program to its end; gives its status and console.
        `launch`: argv0 and cwd, as _popen takes them."""
        self._proc = self._popen(args, **launch)
        return self.wait(timeout)

    def start(self, *args, console=None):
        """Starts the program without waiting; finish with wait()."""
        self._proc = self._popen(args, console)
        return self._proc

    def wait(self, timeout=180):
        proc = self._proc
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            raise AssertionError(f"lumaport did not end within {timeout} s\n"
                                 f"console:\n{self.console_text(proc)[-3000:]}\n"
                                 f"log tail:\n{self.log_text()[-3000:]}")
        finally:
            self._proc = None
        err = pathlib.Path(proc.err_path).read_text(errors="replace")
        return RunResult(proc.returncode, self.console_text(proc), err)

    @staticmethod
    def console_text(proc):
        return pathlib.Path(proc.out_path).read_text(errors="replace")

    def signal(self, signo):
        os.kill(self._proc.pid, signo)

    def wait_for_log(self, pattern, timeout=60):
        """Waits until the log holds `pattern` (a regular expression)."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern, re.M)
        while time.monotonic() < deadline:
            if regex.search(self.log_text()):
                return
            if self._proc is not None and self._proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"log never showed {pattern!r}; tail:\n{self.log_text()[-3000:]}")

    # -- results

    def tree_differences(self):
        """What differs between the source root and the target, leaving out
        the exclude list and the program folder (an rsync dry run). The times
        of directories are left out: the run itself changes /tmp (its lock)
        after the copy, as a live system does."""
        out = subprocess.run(
            ["rsync", "-aHAX", "--numeric-ids", "-n", "-i", "-c", "--delete", "--omit-dir-times",
             f"--exclude-from={EXCLUDES}", f"--exclude={PROGRAM_DIR}",
             f"{self.root.path}/", f"{self.target}/"],
            capture_output=True, text=True, timeout=300)
        assert out.returncode in (0, 24), out.stderr
        return [line for line in out.stdout.splitlines() if line.strip()]

    def close(self):
        if self._proc is not None and self._proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc.wait(timeout=30)
        for service in self.services.values():
            service.stop()
        if self.root is not None:
            self.root.close()


def default_user(data_disks=None):
    user = {"SecretId": SECRET_ID, "SecretKey": SECRET_KEY, "Region": "ap-testland",
            "InstanceId": INSTANCE_ID}
    if data_disks:
        user["DataDisks"] = data_disks
    return user


def default_client(mode=0, proxy=None):
    return {
        "Client": {
            "Net": {"Mode": mode, "Proxy": proxy or {"Ip": "", "Port": 3128, "User": "", "Password": ""}},
            "Rsync": {"RemoteIp": "", "Password": "", "Protocol": "", "BandwidthLimit": "",
                      "Checksum": False, "Count": 1, "Scripts": {"PreScript": "", "PostScript": ""}},
            "Api": {"ProxyApiSvr": "", "SkipAfterSync": False, "SkipExit": False},
            "Extra": {"Daemon": False, "IgnoreCheck": True},
        },
        "Migrate": {"Stage": "", "State": "", "Result": "", "Progress": 0},
        "Target": {"CloudInit": {"DisableCloudInitNetwork": False}},
    }


def main(argv):
    keep = "--keep" in argv
    if os.geteuid() != 0:
        print("the end-to-end harness needs root", file=sys.stderr)
        return 2
    root = ensure_base_root()
    print(f"cached source root: {root}")
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="lumaport-e2e-"))
    try:
        ca = TestCA(workdir / "ca")
        with Migration(workdir / "migration", ca) as m:
            m.start_cloud()
            m.start_worker()
            result = m.run()
            print(result.stdout, end="")
            print(f"exit status: {result.returncode}")
            diff = m.tree_differences()
            print("target equals source" if not diff else f"{len(diff)} differences")
            return 0 if result.returncode == 0 and not diff else 1
    finally:
        if keep:
            print(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
