import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARIES = {
    "x86-64": ROOT / "build" / "lumaport",
    "i386": ROOT / "build-i386" / "lumaport",
}


def runs_natively(binary):
    try:
        subprocess.run([str(binary), "-version"], capture_output=True, timeout=30)
        return True
    except OSError:
        return False


@pytest.fixture(params=sorted(BINARIES))
def static_binary(request):
    path = BINARIES[request.param]
    if not path.exists():
        pytest.skip(f"{path} not built")
    return request.param, path


@pytest.fixture
def empty_chroot(tmp_path):
    """An empty directory to chroot into; needs root."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    root = tmp_path / "root"
    root.mkdir()
    yield root
    shutil.rmtree(root, ignore_errors=True)

# Every migration of the suite is watched for secrets in clear.
from secret_guard import no_secret_in_clear  # noqa: E402,F401
