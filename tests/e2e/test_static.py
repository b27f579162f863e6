"""The release binaries must start on any Linux kernel with nothing else."""
import shutil
import subprocess

from conftest import VERSION, runs_natively


def test_version_in_empty_chroot(static_binary, empty_chroot):
    arch, binary = static_binary
    shutil.copy(binary, empty_chroot / "lumaport")
    cmd = ["chroot", str(empty_chroot), "/lumaport", "-version"]
    if not runs_natively(binary):
        # A kernel without 32-bit support: the user-mode emulator, itself
        # static, goes into the chroot beside the program.
        emulator = shutil.which("qemu-i386-static")
        assert emulator, "no way to run i386 programs here"
        shutil.copy(emulator, empty_chroot / "qemu")
        cmd = ["chroot", str(empty_chroot), "/qemu", "/lumaport", "-version"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"{VERSION}\n"


def test_binaries_need_no_interpreter(static_binary):
    _, binary = static_binary
    info = subprocess.run(["file", "-L", str(binary)], capture_output=True, text=True).stdout
    assert "statically linked" in info
    assert "interpreter" not in info
