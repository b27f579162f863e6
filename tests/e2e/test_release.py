"""The release packages: what the operator downloads must unpack to a folder
that runs as its README says, on any Linux, with nothing else installed."""
import hashlib
import json
import os
import shutil
import stat
import struct
import subprocess
import tarfile

import pytest

from conftest import BINARIES, ROOT, VERSION, missing_prerequisite, runs_natively
ARCHES = {"x86_64": BINARIES["x86-64"], "i386": BINARIES["i386"]}
FILES = {
    "lumaport": 0o755,
    "rsync_excludes_linux.txt": 0o644,
    "user.json.example": 0o644,
    "client.json.example": 0o644,
    "README": 0o644,
}
PT_DYNAMIC, PT_INTERP = 2, 3
ANSIBLE_PACKAGE = f"lumaport-ansible-{VERSION}"


def package_name(arch):
    return f"lumaport-{VERSION}-linux-{arch}"


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    missing = [str(b) for b in ARCHES.values() if not b.exists()]
    if missing:
        missing_prerequisite(f"not built: {', '.join(missing)}")
    out = tmp_path_factory.mktemp("dist-out")
    done = subprocess.run([str(ROOT / "scripts" / "dist.sh"), "--no-build", "--out", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return out


@pytest.fixture(params=sorted(ARCHES))
def unpacked(request, packages, tmp_path):
    arch = request.param
    subprocess.run(["tar", "-xzf", str(packages / f"{package_name(arch)}.tar.gz")],
                   cwd=tmp_path, check=True, timeout=60)
    return arch, tmp_path / package_name(arch)


def run_in_folder(arch, folder, *args):
    """Runs ./lumaport from its folder as the README tells the operator; an
    i386 binary on a kernel without 32-bit support goes through the emulator."""
    cmd = ["./lumaport", *args]
    if not runs_natively(folder / "lumaport"):
        cmd = ["qemu-i386-static", *cmd]
    return subprocess.run(cmd, cwd=folder, capture_output=True, text=True, timeout=120)


def program_header_types(path):
    """Types of an ELF file's program headers (32- or 64-bit, little endian)."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF"
    if data[4] == 2:
        phoff, = struct.unpack_from("<Q", data, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    else:
        phoff, = struct.unpack_from("<I", data, 0x1C)
        phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    return {struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)}


@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_tarball_holds_one_folder_with_the_documented_files(packages, arch):
    name = package_name(arch)
    tarball = packages / f"{name}.tar.gz"
    with tarfile.open(tarball) as tar:
        members = {m.name: m for m in tar.getmembers()}
    assert set(members) == {name} | {f"{name}/{f}" for f in FILES}
    assert members[name].isdir()
    for file, mode in FILES.items():
        member = members[f"{name}/{file}"]
        assert member.isfile() and stat.S_IMODE(member.mode) == mode, file
        assert (member.uid, member.gid) == (0, 0), file

    digest = hashlib.sha256(tarball.read_bytes()).hexdigest()
    assert (packages / f"{name}.tar.gz.sha256").read_text() == f"{digest}  {name}.tar.gz\n"


def test_packages_are_reproducible(packages, tmp_path):
    again = subprocess.run([str(ROOT / "scripts" / "dist.sh"), "--no-build", "--out", str(tmp_path)],
                           capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    for name in [package_name(arch) for arch in ARCHES] + [ANSIBLE_PACKAGE]:
        sums = f"{name}.tar.gz.sha256"
        assert (tmp_path / sums).read_text() == (packages / sums).read_text()


def test_ansible_tarball_holds_the_role_and_playbooks(packages):
    tarball = packages / f"{ANSIBLE_PACKAGE}.tar.gz"
    digest = hashlib.sha256(tarball.read_bytes()).hexdigest()
    assert (packages / f"{ANSIBLE_PACKAGE}.tar.gz.sha256").read_text() == f"{digest}  {ANSIBLE_PACKAGE}.tar.gz\n"
    with tarfile.open(tarball) as tar:
        members = {m.name: m for m in tar.getmembers()}
    assert all(name == ANSIBLE_PACKAGE or name.startswith(ANSIBLE_PACKAGE + "/") for name in members)
    for file in ("migrate.yml", "clean.yml", "preflight.yml", "status.yml", "stop.yml", "ansible.cfg", "README.md",
                 "inventory/hosts.yml", "roles/lumaport_migrate/tasks/main.yml",
                 "roles/lumaport_migrate/files/probe.sh", "roles/lumaport_migrate/meta/argument_specs.yml",
                 "callback_plugins/lumaport_summary.py", "callback_plugins/lumaport_report/__init__.py"):
        assert members[f"{ANSIBLE_PACKAGE}/{file}"].isfile(), file
    for member in members.values():
        assert stat.S_IMODE(member.mode) == (0o755 if member.isdir() else 0o644), member.name
        assert (member.uid, member.gid) == (0, 0), member.name
        # Nothing a local run leaves behind: results, byte code.
        assert "/results" not in member.name and "__pycache__" not in member.name, member.name


def test_release_binary_is_static_and_stripped(unpacked):
    arch, folder = unpacked
    binary = folder / "lumaport"
    types = program_header_types(binary)
    assert PT_INTERP not in types and PT_DYNAMIC not in types
    info = subprocess.run(["file", "-L", str(binary)], capture_output=True, text=True).stdout
    assert ", stripped" in info
    assert ("80386" if arch == "i386" else "x86-64") in info


def test_release_binary_runs_in_empty_chroot(unpacked, empty_chroot):
    _, folder = unpacked
    shutil.copy(folder / "lumaport", empty_chroot / "lumaport")
    cmd = ["chroot", str(empty_chroot), "/lumaport", "-version"]
    if not runs_natively(folder / "lumaport"):
        shutil.copy(shutil.which("qemu-i386-static"), empty_chroot / "qemu")
        cmd = ["chroot", str(empty_chroot), "/qemu", "/lumaport", "-version"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout) == (0, f"{VERSION}\n"), out.stderr


def test_unpacked_folder_runs_as_documented(unpacked):
    arch, folder = unpacked
    before = os.listdir(folder)

    version = run_in_folder(arch, folder, "-version")
    assert (version.returncode, version.stdout) == (0, f"{VERSION}\n"), version.stderr

    # The check only reports: it ends normally whatever it finds on this
    # machine, and leaves no log, lock or state behind (a kernel that offers
    # /proc/config.gz gets its copy of the kernel configuration).
    check = run_in_folder(arch, folder, "-check")
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout.strip(), "the check printed nothing"
    assert set(os.listdir(folder)) - set(before) <= {"test.config"}

    assert (folder / "README").read_text().startswith(f"lumaport {VERSION} for Linux {arch}\n")
    # Every value the operator must supply is a visible placeholder, never
    # something that could pass for a real credential or instance.
    user = json.loads((folder / "user.json.example").read_text())
    assert all(v.startswith("<") and v.endswith(">") for v in user.values()), user
    client = json.loads((folder / "client.json.example").read_text())
    assert client["Client"]["Rsync"]["Password"] == "" and client["Migrate"]["State"] == ""
