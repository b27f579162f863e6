#!/usr/bin/python3
"""What the services of a live server do to its files, at random but
replayable: the operations of the change journal's differential test.

`ServiceOps` picks each operation from a seeded random generator and the
tree as it is at that moment (so one seed gives one sequence), applies it to
the source root from the host, and says in one line what it did. `Holder`
is a process of its own that writes through Linux native AIO and through
shared writable mappings, and keeps those files open and mapped until it is
closed: the writes that raise no fanotify event while their writer lives.

Run as `service_ops.py holder [SECONDS]` it is that process (JSON lines on
standard input, "ok" or an error on standard output; it ends at the end of
its input or after SECONDS)."""
import ctypes
import errno
import json
import mmap
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import threading

# The folders the services work in; they stay in place, everything in them
# moves. /tmp/dd is inside the exclude list's /tmp/*.
HOMES = ("/srv/dd", "/var/lib/dd", "/opt/dd", "/tmp/dd")
# Rules added to the run's exclude list: anchored, by name, and by folder.
EXTRA_EXCLUDES = ("/var/lib/dd/cache/*", "*.swp", "scratch/")
# Names directly in the tree's root carry this prefix, so that the walk
# finds them among the root's own folders.
ROOT_PREFIX = "dd-"

# Each kind of operation and its weight.
KINDS = {
    "create": 4, "mkdirs": 2, "write": 4, "same_size_rewrite": 2, "truncate": 1, "append": 2,
    "aio_append": 1, "mmap_write": 1, "mmap_append": 1,
    "unlink": 2, "rmtree": 1, "rename": 3, "rename_dir": 2, "rename_over": 2, "exchange": 2,
    "dir_to_symlink": 1, "dir_to_file": 1, "back_to_dir": 1,
    "hardlink": 1, "link_and_write": 1,
    "chmod": 1, "chown": 1, "setxattr": 1, "symlink": 1, "retarget": 1, "fifo": 1,
    "dir_meta": 1, "root_change": 1, "tmp_meta": 1, "dev_change": 1, "from_excluded": 1,
}

HARD_LINKS = ("hardlink", "link_and_write")
OWNERS = ((0, 0), (1, 1), (1234, 1234), (65534, 65534), (0, 1234))
FILE_MODES = (0o600, 0o640, 0o644, 0o700, 0o755, 0o444)
DIR_MODES = (0o755, 0o750, 0o700, 0o775, 0o711)
TMP_MODES = (0o1777, 0o1775, 0o777, 0o1755)
SYLLABLES = ("ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "po")

AT_FDCWD = -100
RENAME_EXCHANGE = 2
_libc = ctypes.CDLL(None, use_errno=True)


def kinds_from(text):
    """The kinds a comma list names ("create,write"), or all but the ones
    it names with a "-" ("-aio_append,-mmap_write"); all for ""."""
    words = [w.strip() for w in (text or "").split(",") if w.strip()]
    unknown = [w for w in words if w.lstrip("-") not in KINDS]
    if unknown:
        raise ValueError(f"unknown kinds of operation: {unknown}; known: {sorted(KINDS)}")
    if not words:
        return dict(KINDS)
    if all(w.startswith("-") for w in words):
        return {k: v for k, v in KINDS.items() if "-" + k not in words}
    return {k: KINDS[k] for k in words if not k.startswith("-")}


def show(path):
    return path if path.isprintable() and " " not in path else repr(path)


def excluded(path, folder=False):
    """Whether the run's exclude rules (EXTRA_EXCLUDES and /tmp/*) leave
    `path` out: how the generator tells moves into and out of them."""
    parts = path.strip("/").split("/")
    return (parts[0] == "tmp" and len(parts) > 1) or path.startswith("/var/lib/dd/cache/") \
        or any(p.endswith(".swp") for p in parts) or "scratch" in parts[:-1] or (folder and parts[-1] == "scratch")


def owned(path):
    """Whether `path` is the services' own, which they may move or remove."""
    return any(path.startswith(home + "/") for home in HOMES) or path.startswith("/" + ROOT_PREFIX)


def exchange(a, b):
    if _libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), a)


class ServiceOps:
    def __init__(self, root, rng, holder, kinds=None):
        self.root = pathlib.Path(root)
        self.r = rng
        self.holder = holder
        self.kinds = kinds or dict(KINDS)

    def host(self, inside):
        return str(self.root / inside.lstrip("/"))

    def dev(self, inside):
        return os.lstat(self.host(inside)).st_dev

    # -- the tree as it is

    def entries(self):
        """(path, lstat) of every name the services own, sorted; folders
        that became links are not entered."""
        found = []

        def visit(path):
            st = os.lstat(self.host(path))
            found.append((path, st))
            if stat.S_ISDIR(st.st_mode):
                for name in sorted(os.listdir(self.host(path))):
                    visit(f"{path}/{name}")

        for name in sorted(os.listdir(self.host("/"))):
            if name.startswith(ROOT_PREFIX):
                visit("/" + name)
        for home in HOMES:
            for name in sorted(os.listdir(self.host(home))):
                visit(f"{home}/{name}")
        return found

    def pick(self, test, exclude=()):
        paths = [p for p, st in self.entries() if test(st) and p not in exclude]
        return self.r.choice(paths) if paths else None

    def pick_file(self, nonempty=False):
        return self.pick(lambda st: stat.S_ISREG(st.st_mode) and (st.st_size > 0 or not nonempty))

    def pick_other(self):
        """A name that is no folder: file, link or fifo."""
        return self.pick(lambda st: not stat.S_ISDIR(st.st_mode))

    def pick_dir(self, outside=None, movable=False, root=True):
        """A folder (the services' homes too unless `movable`; the tree's
        root now and then), never `outside` or one below it."""
        dirs = [p for p, st in self.entries() if stat.S_ISDIR(st.st_mode)
                and not (outside and (p == outside or p.startswith(outside + "/")))]
        if not movable:
            dirs += [h for h in HOMES if not (outside and h.startswith(outside + "/"))]
            if root and self.r.random() < 0.08:
                return "/"
        return self.r.choice(sorted(dirs)) if dirs else None

    def new_name(self, parent, kind="file", plain=False):
        while True:
            name = "".join(self.r.choice(SYLLABLES) for _ in range(self.r.randint(1, 3)))
            roll = 1.0 if plain else self.r.random()
            if roll < 0.06:
                name += ".swp"
            elif roll < 0.09 and kind == "dir":
                name = "scratch"
            elif roll < 0.17:
                name += self.r.choice((" x", "-é", "\tt", "\nn"))
            else:
                name += str(self.r.randint(0, 99))
            if parent == "/":
                name = ROOT_PREFIX + name
            path = f"{parent.rstrip('/')}/{name}"
            if not os.path.lexists(self.host(path)):
                return path

    def data(self):
        size = self.r.randint(10_000, 150_000) if self.r.random() < 0.1 else self.r.randint(0, 3000)
        return self.r.randbytes(size)

    def put(self, path, body):
        with open(self.host(path), "wb") as f:
            f.write(body)

    # -- one batch

    def batch(self, count):
        done = []
        names, weights = zip(*sorted(self.kinds.items()))
        while len(done) < count:
            kind = self.r.choices(names, weights)[0]
            try:
                said = getattr(self, "op_" + kind)()
            except OSError as e:
                # A move or a link across file systems (/tmp of its own)
                # fails before it changes anything.
                if e.errno != errno.EXDEV:
                    raise
                said = None
            if said:
                done.append(f"{kind}: {said}")
        return done

    def setup(self):
        """The homes with a few folders and files in them."""
        for home in HOMES + ("/var/lib/dd/cache",):
            os.makedirs(self.host(home), exist_ok=True)
        said = [f"mkdir {' '.join(HOMES)} /var/lib/dd/cache"]
        for _ in range(6):
            said.append("mkdirs: " + self.op_mkdirs())
        for _ in range(12):
            said.append("create: " + self.op_create())
        return said

    # -- the operations: each says what it did, or gives None when the tree
    # has nothing it applies to.

    def op_create(self):
        path = self.new_name(self.pick_dir())
        body = self.data()
        self.put(path, body)
        return f"{show(path)} ({len(body)} bytes)"

    def op_mkdirs(self):
        path = self.pick_dir()
        for depth in range(self.r.randint(6, 10) if self.r.random() < 0.1 else self.r.randint(1, 3)):
            path = self.new_name(path, "dir", plain=depth > 0)
            os.mkdir(self.host(path))
        leaf = self.new_name(path)
        self.put(leaf, self.data())
        return f"{show(path)} with {show(os.path.basename(leaf))}"

    def op_write(self):
        path = self.pick_file()
        if path is None:
            return None
        size = os.lstat(self.host(path)).st_size
        at, body = self.r.randint(0, size), self.data()
        fd = os.open(self.host(path), os.O_WRONLY)
        try:
            os.pwrite(fd, body, at)
        finally:
            os.close(fd)
        return f"{show(path)} at {at} ({len(body)} bytes)"

    def op_same_size_rewrite(self):
        path = self.pick_file(nonempty=True)
        if path is None:
            return None
        host = self.host(path)
        st = os.lstat(host)
        with open(host, "r+b") as f:
            old = f.read()
            at = self.r.randrange(len(old))
            span = min(len(old) - at, self.r.randint(1, 64))
            f.seek(at)
            f.write(bytes(b ^ 0x5A for b in old[at:at + span]))
        # rsync's quick check then sees the file unchanged.
        os.utime(host, ns=(st.st_atime_ns, st.st_mtime_ns))
        return f"{show(path)} ({span} bytes at {at}, time put back)"

    def op_truncate(self):
        path = self.pick_file(nonempty=True)
        if path is None:
            return None
        size = self.r.randrange(os.lstat(self.host(path)).st_size)
        os.truncate(self.host(path), size)
        return f"{show(path)} to {size}"

    def op_append(self):
        path = self.pick_file()
        if path is None:
            return None
        body = self.data()
        with open(self.host(path), "ab") as f:
            f.write(body)
        return f"{show(path)} (+{len(body)} bytes)"

    def _held(self, op, in_place=False):
        path = self.pick_file(nonempty=in_place)
        if path is None:
            return None
        size = os.lstat(self.host(path)).st_size
        body = self.r.randbytes(self.r.randint(1, 4000))
        at = 0
        if in_place:
            at = self.r.randrange(size)
            body = body[:size - at]
        self.holder.call(op, path=self.host(path), data=body.hex(), at=at)
        return f"{show(path)} ({len(body)} bytes{f' at {at}' if in_place else ''}; held open)"

    def op_aio_append(self):
        return self._held("aio_append")

    def op_mmap_write(self):
        return self._held("mmap_write", in_place=True)

    def op_mmap_append(self):
        return self._held("mmap_append")

    def op_unlink(self):
        path = self.pick_other()
        if path is None:
            return None
        os.unlink(self.host(path))
        return show(path)

    def op_rmtree(self):
        path = self.pick_dir(movable=True)
        if path is None:
            return None
        shutil.rmtree(self.host(path))
        return show(path)

    def op_rename(self):
        path = self.pick_other()
        if path is None:
            return None
        to = self.new_name(self.pick_dir())
        os.rename(self.host(path), self.host(to))
        return f"{show(path)} -> {show(to)}"

    def op_rename_dir(self):
        path = self.pick_dir(movable=True)
        if path is None:
            return None
        to = self.new_name(self.pick_dir(outside=path), "dir")
        os.rename(self.host(path), self.host(to))
        return f"{show(path)} -> {show(to)}"

    def op_rename_over(self):
        if self.r.random() < 0.7:
            path = self.pick_other()
            over = path and self.pick(lambda st: not stat.S_ISDIR(st.st_mode), exclude=(path,))
        else:
            path = self.pick_dir(movable=True)
            empty = [p for p, st in self.entries() if stat.S_ISDIR(st.st_mode) and not os.listdir(self.host(p))
                     and path and not (p + "/").startswith(path + "/") and not (path + "/").startswith(p + "/")]
            over = self.r.choice(empty) if empty else None
        if not path or not over:
            return None
        os.rename(self.host(path), self.host(over))
        return f"{show(path)} over {show(over)}"

    def op_exchange(self):
        a = self.pick(lambda st: True)
        b = a and self.pick(lambda st: True, exclude=(a,))
        if not a or not b or (b + "/").startswith(a + "/") or (a + "/").startswith(b + "/"):
            return None
        exchange(self.host(a), self.host(b))
        return f"{show(a)} <-> {show(b)}"

    def _move_dir_away(self):
        path = self.pick_dir(movable=True)
        if path is None:
            return None, None
        to = self.new_name(self.pick_dir(outside=path, root=False), "dir")
        os.rename(self.host(path), self.host(to))
        return path, to

    def op_dir_to_symlink(self):
        path, to = self._move_dir_away()
        if path is None:
            return None
        link = os.path.relpath(to, os.path.dirname(path))
        os.symlink(link, self.host(path))
        return f"mv {show(path)} {show(to)}; ln -s {show(link)} {show(path)}"

    def op_dir_to_file(self):
        path, to = self._move_dir_away()
        if path is None:
            return None
        self.put(path, self.data())
        return f"mv {show(path)} {show(to)}; a file at {show(path)}"

    def op_back_to_dir(self):
        """A link to a folder gives way to that folder again; a file or a
        fifo to a new folder."""
        path = self.pick_other()
        if path is None:
            return None
        host = self.host(path)
        target = os.path.realpath(host)
        root = os.path.realpath(self.root)
        inside = "/" + os.path.relpath(target, root) if target.startswith(root + "/") else None
        back = inside is not None and owned(inside) and os.path.isdir(target) \
            and not (path + "/").startswith(inside + "/") and self.dev(inside) == self.dev(os.path.dirname(path) or "/")
        os.unlink(host)
        if not back:
            os.mkdir(host)
            self.put(path + "/f", self.data())
            return f"rm {show(path)}; mkdir {show(path)} with f"
        os.rename(target, host)
        return f"rm {show(path)}; mv {show(inside)} {show(path)}"

    def op_hardlink(self):
        path = self.pick_file()
        if path is None:
            return None
        to = self.new_name(self.pick_dir())
        os.link(self.host(path), self.host(to))
        return f"{show(path)} also as {show(to)}"

    def op_link_and_write(self):
        """A second name in a folder the journal has not seen yet, written
        through at once."""
        path = self.pick_file()
        if path is None:
            return None
        if self.r.random() < 0.5:
            folder = self.new_name(self.pick_dir(), "dir")
            if self.dev(os.path.dirname(folder) or "/") != self.dev(path):
                return None
            os.mkdir(self.host(folder))
            how = f"new folder {show(folder)}"
        else:
            old = self.pick_dir(movable=True)
            if old is None or self.dev(old) != self.dev(path):
                return None
            folder = self.new_name(os.path.dirname(old) or "/", "dir")
            os.rename(self.host(old), self.host(folder))
            how = f"folder {show(old)} renamed {show(folder)}"
            if path.startswith(old + "/"):
                path = folder + path[len(old):]
        name = self.new_name(folder)
        os.link(self.host(path), self.host(name))
        body = self.data()
        with open(self.host(name), "r+b") as f:
            f.seek(self.r.randint(0, os.fstat(f.fileno()).st_size))
            f.write(body)
        return f"{how}; {show(path)} also as {show(name)}, {len(body)} bytes written through it"

    def op_chmod(self):
        path = self.pick(lambda st: stat.S_ISREG(st.st_mode) or stat.S_ISFIFO(st.st_mode))
        if path is None:
            return None
        mode = self.r.choice(FILE_MODES)
        os.chmod(self.host(path), mode)
        return f"{show(path)} {mode:o}"

    def op_chown(self):
        path = self.pick(lambda st: True)
        if path is None:
            return None
        uid, gid = self.r.choice(OWNERS)
        os.chown(self.host(path), uid, gid, follow_symlinks=False)
        return f"{show(path)} {uid}:{gid}"

    def op_setxattr(self):
        path = self.pick(lambda st: stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode))
        if path is None:
            return None
        host = self.host(path)
        names = sorted(os.listxattr(host, follow_symlinks=False))
        if names and self.r.random() < 0.3:
            os.removexattr(host, names[0], follow_symlinks=False)
            return f"{show(path)} without {names[0]}"
        key, value = f"user.dd{self.r.randint(0, 3)}", self.r.randbytes(self.r.randint(0, 40))
        os.setxattr(host, key, value, follow_symlinks=False)
        return f"{show(path)} {key}={value.hex()}"

    def _link_target(self, parent):
        roll = self.r.random()
        other = self.pick(lambda st: True)
        if roll < 0.2 or other is None:
            return "missing-" + str(self.r.randint(0, 99))
        if roll < 0.4:
            return other
        return os.path.relpath(other, parent)

    def op_symlink(self):
        path = self.new_name(self.pick_dir())
        target = self._link_target(os.path.dirname(path) or "/")
        os.symlink(target, self.host(path))
        return f"{show(path)} -> {show(target)}"

    def op_retarget(self):
        path = self.pick(lambda st: stat.S_ISLNK(st.st_mode))
        if path is None:
            return None
        target = self._link_target(os.path.dirname(path) or "/")
        if self.r.random() < 0.5:
            os.unlink(self.host(path))
            os.symlink(target, self.host(path))
            return f"{show(path)} -> {show(target)} (unlink, symlink)"
        tmp = self.new_name(os.path.dirname(path) or "/")
        os.symlink(target, self.host(tmp))
        os.rename(self.host(tmp), self.host(path))
        return f"{show(path)} -> {show(target)} (renamed over)"

    def op_fifo(self):
        path = self.new_name(self.pick_dir())
        os.mkfifo(self.host(path), 0o640)
        return show(path)

    def op_dir_meta(self):
        path = self.pick_dir()
        host = self.host(path)
        if self.r.random() < 0.5:
            mode = self.r.choice(DIR_MODES)
            os.chmod(host, mode)
            return f"chmod {mode:o} {show(path)}"
        when = self.r.randint(1_000_000_000, 1_700_000_000)
        os.utime(host, (when, when))
        return f"touch {show(path)} at {when}"

    def op_root_change(self):
        roll = self.r.random()
        if roll < 0.3:
            when = self.r.randint(1_000_000_000, 1_700_000_000)
            os.utime(self.host("/"), (when, when))
            return f"touch / at {when}"
        if roll < 0.45:
            mode = self.r.choice((0o755, 0o751))
            os.chmod(self.host("/"), mode)
            return f"chmod {mode:o} /"
        path = self.new_name("/")
        self.put(path, self.data())
        return f"a file {show(path)} in the root"

    def op_tmp_meta(self):
        if self.r.random() < 0.5:
            mode = self.r.choice(TMP_MODES)
            os.chmod(self.host("/tmp"), mode)
            return f"chmod {mode:o} /tmp"
        when = self.r.randint(1_000_000_000, 1_700_000_000)
        os.utime(self.host("/tmp"), (when, when))
        return f"touch /tmp at {when}"

    def op_dev_change(self):
        """/dev is a file system of its own whose content the copy leaves
        out: only the folder's own mode and times are copied."""
        dev = self.host("/dev")
        mine = sorted(n for n in os.listdir(dev) if n.startswith(ROOT_PREFIX))
        roll = self.r.random()
        if roll < 0.3 and mine:
            os.unlink(f"{dev}/{mine[0]}")
            return f"rm /dev/{mine[0]}"
        if roll < 0.5:
            mode = self.r.choice((0o755, 0o751))
            os.chmod(dev, mode)
            return f"chmod {mode:o} /dev"
        name = f"{ROOT_PREFIX}{self.r.randint(0, 999)}"
        if name in mine:
            return None
        open(f"{dev}/{name}", "wb").close()
        return f"a file /dev/{name}"

    def op_from_excluded(self):
        """A folder filled where the copy does not look, then moved where it
        does."""
        parent = self.r.choice(["/tmp/dd", "/var/lib/dd/cache", self.pick_dir(movable=True) or "/srv/dd"])
        if not os.path.isdir(self.host(parent)) or os.path.islink(self.host(parent)):
            parent = "/tmp/dd"
        if parent in ("/tmp/dd", "/var/lib/dd/cache"):
            made = self.new_name(parent, "dir")
        else:
            made = self.new_name(parent, "dir") + ".swp"
        to_parent = self.pick_dir(outside=made)
        if os.path.lexists(self.host(made)) or excluded(to_parent + "/x") or self.dev(parent) != self.dev(to_parent):
            return None
        to = self.new_name(to_parent, "dir")
        if excluded(to, folder=True):
            return None
        os.makedirs(self.host(made + "/sub"))
        self.put(made + "/a", self.data())
        self.put(made + "/sub/b", self.data())
        os.rename(self.host(made), self.host(to))
        return f"made {show(made)} with a, sub/b; moved it to {show(to)}"


# ---------------------------------------------------------------- holder

class Holder:
    """The process that writes through AIO and shared mappings and keeps
    those files open until close()."""

    def __init__(self, max_seconds=900):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "holder", str(max_seconds)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"holder: {op} {args.get('path')}: {answer or 'ended'}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class _Iocb(ctypes.Structure):
    _fields_ = [("aio_data", ctypes.c_uint64), ("aio_key", ctypes.c_uint32), ("aio_rw_flags", ctypes.c_int32),
                ("aio_lio_opcode", ctypes.c_uint16), ("aio_reqprio", ctypes.c_int16),
                ("aio_fildes", ctypes.c_uint32), ("aio_buf", ctypes.c_uint64), ("aio_nbytes", ctypes.c_uint64),
                ("aio_offset", ctypes.c_int64), ("aio_reserved2", ctypes.c_uint64), ("aio_flags", ctypes.c_uint32),
                ("aio_resfd", ctypes.c_uint32)]


class _IoEvent(ctypes.Structure):
    _fields_ = [("data", ctypes.c_uint64), ("obj", ctypes.c_uint64), ("res", ctypes.c_int64),
                ("res2", ctypes.c_int64)]


# x86-64 system call numbers.
IO_SETUP, IO_GETEVENTS, IO_SUBMIT = 206, 208, 209
IOCB_CMD_PWRITE = 1


class _Aio:
    def __init__(self):
        self.sys = _libc.syscall
        self.sys.restype = ctypes.c_long
        self.ctx = ctypes.c_ulong(0)
        if self.sys(ctypes.c_long(IO_SETUP), ctypes.c_long(8), ctypes.byref(self.ctx)) != 0:
            raise OSError(ctypes.get_errno(), "io_setup")

    def pwrite(self, fd, body, at):
        buf = ctypes.create_string_buffer(body, len(body))
        cb = _Iocb(aio_lio_opcode=IOCB_CMD_PWRITE, aio_fildes=fd, aio_buf=ctypes.addressof(buf),
                   aio_nbytes=len(body), aio_offset=at)
        cbs = (ctypes.POINTER(_Iocb) * 1)(ctypes.pointer(cb))
        if self.sys(ctypes.c_long(IO_SUBMIT), self.ctx, ctypes.c_long(1), cbs) != 1:
            raise OSError(ctypes.get_errno(), "io_submit")
        event = _IoEvent()
        if self.sys(ctypes.c_long(IO_GETEVENTS), self.ctx, ctypes.c_long(1), ctypes.c_long(1),
                    ctypes.byref(event), None) != 1:
            raise OSError(ctypes.get_errno(), "io_getevents")
        if event.res != len(body):
            raise OSError(-event.res if event.res < 0 else 0, f"AIO wrote {event.res} of {len(body)} bytes")


def _hold(max_seconds):
    aio = None
    files = {}    # (dev, inode) -> descriptor, kept open
    mappings = []  # kept until the end
    # Ends by itself should its caller never close it.
    timer = threading.Timer(max_seconds, os._exit, (0,))
    timer.daemon = True
    timer.start()

    def opened(path):
        st = os.lstat(path)
        key = (st.st_dev, st.st_ino)
        if key not in files:
            files[key] = os.open(path, os.O_RDWR)
        return files[key]

    for line in sys.stdin:
        try:
            req = json.loads(line)
            fd, body = opened(req["path"]), bytes.fromhex(req["data"])
            size = os.fstat(fd).st_size
            if req["op"] == "aio_append":
                aio = aio or _Aio()
                aio.pwrite(fd, body, size)
            else:
                at = req["at"]
                if req["op"] == "mmap_append":
                    # The size change alone raises an event; the bytes
                    # written through the mapping do not.
                    os.ftruncate(fd, size + len(body))
                    at, size = size, size + len(body)
                if body:
                    m = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
                    m[at:at + len(body)] = body
                    mappings.append(m)
            answer = "ok"
        except Exception as e:  # noqa: BLE001 -- told to the caller
            answer = f"{type(e).__name__}: {e}"
        print(answer, flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["holder"]:
        _hold(float(sys.argv[2]) if len(sys.argv) > 2 else 900)
