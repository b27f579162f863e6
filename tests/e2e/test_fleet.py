"""Fleet runs: the real ansible-playbook with the repository's role and
playbooks, against Debian roots (with python3) reached through Ansible's
chroot connection, each migrating at the same time to a simulated cloud and
worker of its own on its own loopback block."""
import csv
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

import harness
from secret_scan import find_leaks, read_texts

sys.path.insert(0, str(harness.REPO / "ansible" / "roles" / "lumaport_migrate" / "filter_plugins"))
import lumaport as role_filters  # noqa: E402

ANSIBLE_DIR = harness.REPO / "ansible"
CHROOT_PLUGIN = pathlib.Path(
    "/usr/lib/python3/dist-packages/ansible_collections/community/general/plugins/connection/chroot.py")
PLAY_TIMEOUT = 600


def _missing():
    if shutil.which("ansible-playbook") is None:
        return "ansible-playbook not installed (scripts/setup.sh installs it)"
    if not CHROOT_PLUGIN.exists():
        return "Ansible's community.general.chroot connection is not installed"
    return None


@pytest.fixture(scope="module")
def release(test_ca, tmp_path_factory):
    """The release folder the role installs from, made by the release
    script from the tested build."""
    missing = _missing()
    if missing:
        pytest.skip(missing)
    harness.ensure_python_root()
    out = tmp_path_factory.mktemp("release")
    done = subprocess.run([str(harness.REPO / "scripts" / "dist.sh"), "--no-build", "--arch", "x86_64",
                           "--out", str(out)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return out


class Play:
    def __init__(self, returncode, output, results):
        self.returncode = returncode
        self.output = output
        self.results = results

    def rows(self, name="summary.csv"):
        with open(self.results / name, newline="") as f:
            return {row["host"]: row for row in csv.DictReader(f)}

    def __repr__(self):
        return f"Play(status={self.returncode}, output tail:\n{self.output[-6000:]})"


class Fleet:
    """Hosts (a source root with its own cloud and worker each) and runs of
    the playbooks against them."""

    def __init__(self, workdir, ca, release):
        self.workdir = workdir
        self.ca = ca
        self.release = release
        self.results = workdir / "results"
        self.hosts = {}
        self.options = {}

    def add(self, name, *worker_options, client=None):
        m = harness.Migration(self.workdir / name, self.ca, base=harness.PYTHON_ROOT, install=False)
        self.hosts[name] = m.__enter__()
        m.start_cloud()
        m.start_worker(*worker_options)
        self.options[name] = client or {}
        return m

    def host_vars(self, name):
        m = self.hosts[name]
        client = {"Extra": {"IgnoreCheck": True}, "Rsync": {"Count": 2}}
        for section, values in self.options[name].items():
            client.setdefault(section, {}).update(values)
        return {
            "ansible_connection": "community.general.chroot",
            "ansible_host": str(m.root.path),
            "ansible_python_interpreter": "/usr/bin/python3",
            "lumaport_secret_id": harness.SECRET_ID,
            "lumaport_secret_key": harness.SECRET_KEY,
            "lumaport_region": "ap-testland",
            "lumaport_instance_id": harness.INSTANCE_ID,
            "lumaport_client": client,
        }

    def play(self, playbook="migrate.yml", *args):
        return self.finish(self.start(playbook, *args))

    def start(self, playbook="migrate.yml", *args):
        """Starts ansible-playbook; finish() waits for it."""
        inventory = self.workdir / "inventory.json"
        inventory.write_text(json.dumps({"lumaport": {
            "hosts": {name: self.host_vars(name) for name in self.hosts},
            "vars": {"lumaport_release_dir": str(self.release), "lumaport_results_dir": str(self.results),
                     "lumaport_poll_interval": 1, "lumaport_start_timeout": 30, "lumaport_timeout": 300},
        }}))
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", ANSIBLE_CONFIG=str(ANSIBLE_DIR / "ansible.cfg"),
                   ANSIBLE_HOME=str(self.workdir / "ansible-home"), ANSIBLE_FORKS="3", ANSIBLE_NOCOLOR="1",
                   ANSIBLE_LOCAL_TEMP=str(self.workdir / "ansible-local"), ANSIBLE_PIPELINING="1",
                   # Inside each root under /tmp, which the copy leaves out:
                   # the module files come and go while the copy runs.
                   ANSIBLE_REMOTE_TEMP="/tmp/.ansible-remote")
        out = open(self.workdir / "playbook.out", "w+")
        with out:
            return subprocess.Popen(["ansible-playbook", "-i", str(inventory), str(ANSIBLE_DIR / playbook), *args],
                                    cwd=ANSIBLE_DIR, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)

    def finish(self, proc):
        try:
            proc.wait(timeout=PLAY_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            raise AssertionError("ansible-playbook did not end in time:\n"
                                 + (self.workdir / "playbook.out").read_text()[-6000:])
        play = Play(proc.returncode, (self.workdir / "playbook.out").read_text(), self.results)
        self.assert_no_secret(play)
        return play

    def assert_no_secret(self, play):
        secrets = {"SecretKey": harness.SECRET_KEY}
        for name, m in self.hosts.items():
            for path in m.workdir.glob("*/rsyncd.secrets"):
                secrets[f"rsync password of {name}"] = path.read_text().partition(":")[2].strip()
        texts = {"playbook output": play.output}
        if self.results.exists():
            texts.update(read_texts(self.results, skip={"lumaport"}))
        leaks = [f"{label} ({form}) in {where}" for where, text in texts.items()
                 for label, form in find_leaks(text, secrets)]
        assert not leaks, leaks

    def close(self):
        for m in self.hosts.values():
            m.close()


@pytest.fixture
def fleet(request, test_ca, release, tmp_path):
    f = Fleet(tmp_path, test_ca, release)
    yield f
    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for name, m in f.hosts.items():
        if failed and m.root is not None:
            print(f"\n--- log of {name} ---\n{m.log_text()[-3000:]}")
    f.close()


LAUNCH = "2024-05-01T10:00:00Z"
RUNNING = {"Pid": 7, "Kind": "migrate", "State": "running", "StartedAt": "2024-05-01T10:00:02Z"}


@pytest.mark.parametrize("status, alive, now, phase", [
    (None, False, 110, "waiting"),
    # A status of an earlier run, or of a clean-up, is not this run's.
    (dict(RUNNING, StartedAt="2024-05-01T09:00:00Z", State="stopped"), False, 110, "waiting"),
    (dict(RUNNING, Kind="clean", State="success"), False, 110, "waiting"),
    (None, False, 200, "lost"),
    (RUNNING, True, 110, "running"),
    (RUNNING, False, 110, "vanished"),
    (dict(RUNNING, State="stopped", ExitCode=6), False, 110, "ended"),
    # Fractions of a second do not make a run older than its launch.
    (dict(RUNNING, StartedAt="2024-05-01T10:00:00.250Z", State="failed"), False, 110, "ended"),
])
def test_where_a_run_stands(status, alive, now, phase):
    seen = json.dumps({"now": now, "status": status, "alive": alive})
    assert role_filters.poll(seen, LAUNCH, 100, 60)["phase"] == phase


@pytest.mark.parametrize("report, count", [
    ("", 0),
    ("4096\t/var/lib/db/data\n12\t/var/log/syslog\n", 2),
    ("# 1500 files changed during the last pass; the 1000 largest are listed\n4096\t/a\n", 1500),
])
def test_files_still_changing_are_counted(report, count):
    assert role_filters.changes_count(report) == count


def wait_for_copy(status, playbook, timeout=PLAY_TIMEOUT):
    """The process of the run that status.json shows copying."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and playbook.poll() is None:
        try:
            st = json.loads(status.read_text())
        except (OSError, ValueError):
            st = {}
        if st.get("State") == "running" and st.get("Stage") == "sync" and st.get("TransmittedKiB"):
            return int(st["Pid"])
        time.sleep(0.2)
    raise AssertionError(f"the copy never showed in {status}")


def started_runs(m):
    return m.cloud_requests().count("LiveMigrateInstance")


def assert_migrated(m):
    client = m.client_json()
    assert client["Migrate"]["Result"] == "succ" and client["Migrate"]["State"] == "", client["Migrate"]
    assert m.tree_differences() == []
    assert m.cloud_requests()[-1] == "ExitLiveMigrateInstance"


def test_three_hosts_migrate_at_once_and_are_summed_up(fleet):
    for name in ("alpha", "bravo", "charlie"):
        fleet.add(name)
    # One host's own exclude pattern and option reach its files.
    fleet.options["charlie"]["Rsync"] = {"BandwidthLimit": "900000"}
    play = fleet.play("migrate.yml", "-e", json.dumps({"lumaport_extra_excludes": ["/srv/scratch/"]}))

    assert play.returncode == 0, play
    rows = play.rows()
    assert set(rows) == {"alpha", "bravo", "charlie"}, play
    for name, m in fleet.hosts.items():
        assert_migrated(m)
        row = rows[name]
        assert (row["result"], row["exit_code"]) == ("success", "0"), row
        # Nothing writes in these roots while they are copied. A program
        # that writes no report leaves the column empty.
        report = fleet.results / name / "last-pass-changes.txt"
        assert row["changing_files"] == ("0" if report.exists() else ""), row
        assert int(row["copied_kib"]) > 10000 and int(row["duration_s"]) >= 1, row
        assert float(row["throughput_kibps"]) == pytest.approx(
            int(row["copied_kib"]) / int(row["duration_s"]), abs=0.1), row
        for file in ("log", "status.json", "console.out"):
            assert (fleet.results / name / file).exists(), (name, file)
        assert json.loads((fleet.results / name / "status.json").read_text())["State"] == "success"

        prog = m.program_dir
        assert oct(prog.stat().st_mode & 0o777) == "0o700"
        assert oct((prog / "user.json").stat().st_mode & 0o777) == "0o600"
        assert json.loads((prog / "user.json").read_text())["SecretKey"] == harness.SECRET_KEY
        assert (prog / "rsync_excludes_linux.txt").read_text().endswith("\n/srv/scratch/\n")
    assert fleet.hosts["charlie"].client_json()["Client"]["Rsync"]["BandwidthLimit"] == "900000"
    assert fleet.hosts["charlie"].client_json()["Client"]["Extra"]["Daemon"] is True
    # The table printed at the end names every host with its result.
    table = play.output[play.output.index("LUMAPORT SUMMARY"):]
    assert all(any(line.startswith(name) and "success" in line for line in table.splitlines())
               for name in fleet.hosts), table


def test_a_failing_host_leaves_the_others_going_and_migrates_on_the_next_run(fleet):
    fleet.add("alpha")
    broken = fleet.add("bravo", "--fail", "init_server=refuse")
    fleet.add("charlie")
    first = fleet.play()

    assert first.returncode != 0, first
    rows = first.rows()
    assert (rows["bravo"]["result"], rows["bravo"]["exit_code"]) == ("failed", "5"), rows["bravo"]
    for name in ("alpha", "charlie"):
        assert (rows[name]["result"], rows[name]["exit_code"]) == ("success", "0"), rows[name]
        assert_migrated(fleet.hosts[name])
    assert broken.client_json()["Migrate"]["Result"] == "fail"

    broken.restart_worker()
    before = {name: len(m.cloud_requests()) for name, m in fleet.hosts.items()}
    second = fleet.play()

    assert second.returncode == 0, second
    rows = second.rows()
    assert rows["bravo"]["result"] == "success", rows["bravo"]
    assert_migrated(broken)
    for name in ("alpha", "charlie"):
        assert rows[name]["result"] == "already-migrated", rows[name]
        # Left alone: not a single request to its cloud.
        assert len(fleet.hosts[name].cloud_requests()) == before[name]


def test_a_host_stopped_in_the_copy_resumes_on_the_next_run(fleet):
    fleet.add("alpha")
    slow = fleet.add("bravo", client={"Rsync": {"BandwidthLimit": "1000"}})
    status = slow.program_dir / "status.json"

    running = fleet.start()
    try:
        pid = wait_for_copy(status, running)
        os.kill(pid, signal.SIGINT)
    finally:
        first = fleet.finish(running)

    assert first.returncode != 0, first
    rows = first.rows()
    assert (rows["bravo"]["result"], rows["bravo"]["exit_code"]) == ("stopped", "6"), rows["bravo"]
    assert rows["alpha"]["result"] == "success", rows["alpha"]
    assert slow.client_json()["Migrate"]["State"] == "File Transmission Stopped"

    fleet.options["bravo"] = {"Rsync": {"BandwidthLimit": ""}}
    entered = started_runs(slow)
    second = fleet.play()

    assert second.returncode == 0, second
    assert second.rows()["bravo"]["result"] == "success"
    assert_migrated(slow)
    # Resumed at the copy: migration mode was not entered again.
    assert started_runs(slow) == entered
    assert "Continue to transmit files..." in slow.log_text()


def test_a_failed_check_stops_the_host_and_clean_needs_a_limit(fleet):
    m = fleet.add("alpha", client={"Extra": {"IgnoreCheck": False}})
    play = fleet.play()

    assert play.returncode != 0, play
    row = play.rows()["alpha"]
    # The test root has no boot loader tools: the program's own line says so.
    assert row["result"] == "check-failed", row
    assert "Cannot find grub-install or grub2-install." in row["message"]
    assert "Cannot find grub-install or grub2-install." in play.output
    assert "LiveMigrateInstance" not in m.cloud_requests()

    refused = fleet.play("clean.yml")
    assert refused.returncode != 0 and "--limit" in refused.output, refused
    assert m.client_json()["Migrate"]["Result"] == ""

    cleaned = fleet.play("clean.yml", "--limit", "alpha")
    assert cleaned.returncode == 0, cleaned
    row = cleaned.rows("clean-summary.csv")["alpha"]
    assert (row["result"], row["exit_code"]) == ("cleaned", "0"), row
    assert m.client_json()["Migrate"]["Result"] == "fail"
