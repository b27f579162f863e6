import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The program's version, where the build takes it from.
VERSION = re.search(r"project\(lumaport VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
BINARIES = {
    "x86-64": ROOT / "build" / "lumaport",
    "i386": ROOT / "build-i386" / "lumaport",
}


def missing_prerequisite(reason):
    """A test that cannot run here: skipped on a developer's machine, a
    failure under CI (LUMAPORT_CI=1, set by scripts/test.sh), where every
    prerequisite is installed and a skip would hide a test that never ran."""
    if os.environ.get("LUMAPORT_CI") == "1":
        pytest.fail(f"prerequisite missing under CI: {reason}", pytrace=False)
    pytest.skip(reason)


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
        missing_prerequisite(f"{path} not built")
    return request.param, path


@pytest.fixture
def empty_chroot(tmp_path):
    """An empty directory to chroot into; needs root."""
    if os.geteuid() != 0:
        missing_prerequisite("chroot needs root")
    root = tmp_path / "root"
    root.mkdir()
    yield root
    shutil.rmtree(root, ignore_errors=True)


# ------------------------------------------------------------ migrations

import harness  # noqa: E402


FLEET_LANE = "fleet-"


def fleet_lane(number):
    """A lane of the fleet's playbook runs: its tests run in turn on one
    worker."""
    return pytest.mark.xdist_group(f"{FLEET_LANE}{number}")


def pytest_collection_modifyitems(items):
    # The fleet's lanes are the longest runs: dealt out first, they start at
    # once instead of after most of the other tests, which then fill the
    # other workers and the time that the lanes leave idle.
    def lane(item):
        group = item.get_closest_marker("xdist_group")
        return 0 if group is not None and str(group.args[0]).startswith(FLEET_LANE) else 1
    items.sort(key=lane)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


def _prerequisites():
    if os.geteuid() != 0:
        return "the end-to-end migrations need root (chroot, mounts, ports 80 and 443)"
    if not harness.BINARY.exists():
        return f"{harness.BINARY} not built"
    for path in (harness.EXCLUDES, harness.SIM_DIR / "cloud_api.py", harness.SIM_DIR / "worker_agent.py"):
        if not path.exists():
            return f"{path} missing"
    for tool in ("rsync", "openssl", "debootstrap", "chroot", "mount"):
        if shutil.which(tool) is None:
            return f"{tool} not installed (scripts/setup.sh installs it)"
    return None


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    missing = _prerequisites()
    if missing:
        missing_prerequisite(missing)
    harness.ensure_base_root()
    return harness.TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def migration(request, test_ca, tmp_path):
    """Makes a Migration (source root, target, services) for this test;
    everything it started is stopped and unmounted afterwards. A failed
    test prints the tail of the program's log and keeps its directory."""
    made = []

    def make(**kwargs):
        m = harness.Migration(tmp_path / f"m{len(made)}", test_ca, **kwargs)
        made.append(m)
        return m.__enter__()

    yield make
    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for m in made:
        if failed and m.root is not None:
            print(f"\n--- log of {m.workdir} ---\n{m.log_text()[-4000:]}")
            for name, service in m.services.items():
                print(f"--- {name} ---\n{service.output()[-1500:]}")
        m.close()


# Every migration of the suite is watched for secrets in clear.
from secret_guard import no_secret_in_clear  # noqa: E402,F401
