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
import threading
import time

import pytest

import harness
import report_browser
from conftest import fleet_lane, missing_prerequisite, runs_natively
from secret_scan import find_leaks, read_texts

sys.path.insert(0, str(harness.REPO / "ansible" / "roles" / "lumaport_migrate" / "filter_plugins"))
import lumaport as role_filters  # noqa: E402

ANSIBLE_DIR = harness.REPO / "ansible"
CHROOT_PLUGIN = pathlib.Path(
    "/usr/lib/python3/dist-packages/ansible_collections/community/general/plugins/connection/chroot.py")
PLAY_TIMEOUT = 600
VAULT_PASSWORD = "fleet-test-vault"
# Each playbook run keeps a core busy: Ansible forks a process for every task
# of every host. The runs go in two lanes, each on one test worker and about
# as long as the other, and the other tests share the remaining workers.
LANE_1 = fleet_lane(1)
LANE_2 = fleet_lane(2)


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
        missing_prerequisite(missing)
    harness.ensure_python_root()
    out = tmp_path_factory.mktemp("release")
    package(out, "x86_64")
    return out


def package(out, arch):
    """Adds the program of `arch` (from its build) and the Ansible tarball to
    the release folder `out`, as the release script makes them."""
    done = subprocess.run([str(harness.REPO / "scripts" / "dist.sh"), "--no-build", "--arch", arch,
                           "--out", str(out)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


class Play:
    def __init__(self, returncode, output, results):
        self.returncode = returncode
        self.output = output
        self.results = results

    def rows(self, name="summary.csv"):
        with open(self.results / name, newline="") as f:
            return {row["host"]: row for row in csv.DictReader(f)}

    def run_rows(self):
        """The lines of this run's own summary (results/<run time>/)."""
        latest = max(p.parent.name for p in self.results.glob("*/summary.csv"))
        return latest, self.rows(f"{latest}/summary.csv")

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
        self.variables = {}
        # The group's own variables (group_vars), over the defaults below.
        self.group_vars = {}
        self.forks = 3
        self.runs = 0
        self.control_tmp = workdir / "control-tmp"
        # More of ansible-playbook's environment, for a test's own settings.
        self.environment = {}

    def add(self, name, *worker_options, client=None, variables=None, data_disk=None):
        """`variables`: the host's own inventory variables, over the
        defaults below. `data_disk`: a folder mounted at /data in the host,
        its one data disk, which its target has too."""
        m = harness.Migration(self.workdir / name, self.ca, base=harness.PYTHON_ROOT, install=False)
        self.hosts[name] = m.__enter__()
        if data_disk is not None:
            m.root.bind(data_disk, "/data")
        m.start_cloud(data_disks=1 if data_disk is not None else 0)
        m.start_worker(*worker_options)
        self.options[name] = client or {}
        self.variables[name] = variables or {}
        return m

    def add_migrated(self, name):
        """A host whose client.json records a finished migration: the role
        only looks at it."""
        m = self.add(name)
        m.write_client(dict(harness.default_client(), Migrate={"Result": "succ", "State": "", "Stage": ""}))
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
            # In Ansible Vault, mapped to the role's variables as the shipped
            # group_vars do.
            "vault_lumaport_secret_id": self.vaulted(harness.SECRET_ID),
            "vault_lumaport_secret_key": self.vaulted(harness.SECRET_KEY),
            "lumaport_secret_id": "{{ vault_lumaport_secret_id }}",
            "lumaport_secret_key": "{{ vault_lumaport_secret_key }}",
            "lumaport_region": "ap-testland",
            "lumaport_instance_id": harness.INSTANCE_ID,
            "lumaport_client": client,
            **self.variables[name],
        }

    def vaulted(self, secret):
        """The secret as the README has operators keep it, in Ansible Vault
        (in a JSON inventory, as an object of its own)."""
        from ansible.parsing.vault import VaultLib, VaultSecret
        return {"__ansible_vault": VaultLib([("default", VaultSecret(VAULT_PASSWORD.encode()))]).encrypt(
            secret).decode()}

    def play(self, playbook="migrate.yml", *args):
        return self.finish(self.start(playbook, *args))

    def start(self, playbook="migrate.yml", *args):
        """Starts ansible-playbook; finish() waits for it."""
        inventory = self.workdir / "inventory.json"
        inventory.write_text(json.dumps({"lumaport": {
            "hosts": {name: self.host_vars(name) for name in self.hosts},
            "vars": {"lumaport_release_dir": str(self.release), "lumaport_results_dir": str(self.results),
                     "lumaport_poll_interval": 1, "lumaport_start_timeout": 30, "lumaport_timeout": 300,
                     **self.group_vars},
        }}))
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", ANSIBLE_CONFIG=str(ANSIBLE_DIR / "ansible.cfg"),
                   ANSIBLE_HOME=str(self.workdir / "ansible-home"), ANSIBLE_FORKS=str(self.forks),
                   ANSIBLE_CONNECTION_PLUGINS=str(pathlib.Path(__file__).parent / "fleet_plugins"), ANSIBLE_NOCOLOR="1",
                   ANSIBLE_LOCAL_TEMP=str(self.workdir / "ansible-local"),
                   # Where the run unpacks the release on the control machine.
                   TMPDIR=str(self.control_tmp),
                   # Inside each root under /tmp, which the copy leaves out:
                   # the module files come and go while the copy runs.
                   ANSIBLE_REMOTE_TEMP="/tmp/.ansible-remote", **self.environment)
        # The chroot connection hands this environment to every module on the
        # hosts, which a host reached over SSH never sees. Unbuffered, the
        # host's python3 reads each piped module a byte at a time: over a
        # hundred thousand reads a task.
        env.pop("PYTHONUNBUFFERED", None)
        self.control_tmp.mkdir(exist_ok=True)
        # status.yml and stop.yml read no credential: an operator runs them
        # without the vault password, and so do the tests.
        vault = self.workdir / "vault-password"
        vault.write_text(VAULT_PASSWORD + "\n")
        if playbook not in ("status.yml", "stop.yml"):
            args = ("--vault-password-file", str(vault), *args)
        self.runs += 1
        path = self.workdir / f"playbook-{self.runs}.out"
        with open(path, "w+") as out:
            proc = subprocess.Popen(["ansible-playbook", "-i", str(inventory), str(ANSIBLE_DIR / playbook), *args],
                                    cwd=ANSIBLE_DIR, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        proc.out_path = path
        return proc

    @staticmethod
    def output(proc):
        return proc.out_path.read_text()

    def finish(self, proc):
        try:
            proc.wait(timeout=PLAY_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            raise AssertionError("ansible-playbook did not end in time:\n" + self.output(proc)[-6000:])
        play = Play(proc.returncode, self.output(proc), self.results)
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


HOSTILE = "<script>alert(1)</script>"


@LANE_2
def test_three_hosts_migrate_at_once_and_are_summed_up(fleet):
    fleet.add("alpha")
    # One host has a data disk, named in the inventory.
    disk = fleet.workdir / "bravo-disk"
    disk.mkdir()
    (disk / "table.db").write_bytes(b"rows" * 1000)
    fleet.add("bravo", data_disk=disk,
              variables={"lumaport_data_disks": [{"Index": 1, "Size": 20, "MountPoint": "/data"}]})
    # One host keeps the disks of its VM (a cut-over after a rehearsal).
    fleet.add("charlie", variables={"lumaport_keep_disks": True})
    # One host's own exclude pattern and option reach its files.
    fleet.options["charlie"]["Rsync"] = {"BandwidthLimit": "900000"}
    # One host proves its copy and measures its cut-over (two passes, a
    # pre-script that holds the services down for a second).
    fleet.options["alpha"]["Rsync"] = {"Count": 2, "Verify": True,
                                       "Scripts": {"PreScript": "/root/pre.sh", "PostScript": "/root/post.sh"}}
    fleet.hosts["alpha"].root.host_path("/root/pre.sh").write_text("sleep 1\n")
    fleet.hosts["alpha"].root.host_path("/root/post.sh").write_text("true\n")
    # Fleet-wide options merge with each host's own.
    fleet.group_vars["lumaport_client_defaults"] = {"Net": {"Proxy": {"Port": 3129}}}
    # A host whose message carries markup, for the report: its cloud names
    # a state that the program quotes in its refusal.
    fleet.add("delta").set_cloud_control({"states": {harness.INSTANCE_ID: HOSTILE}})
    play = fleet.play("migrate.yml", "-e", json.dumps({"lumaport_extra_excludes": ["/srv/scratch/"]}))

    assert play.returncode != 0, play
    # Four hosts on three forks cannot fill a window of ten: said, not refused.
    assert "[WARNING]: forks is 3, below lumaport_concurrency (10) plus one" in play.output, play
    rows = play.rows()
    assert set(rows) == {"alpha", "bravo", "charlie", "delta"}, play
    assert rows["delta"]["result"] == "failed" and HOSTILE in rows["delta"]["message"], rows["delta"]
    migrated = {name: fleet.hosts[name] for name in ("alpha", "bravo", "charlie")}
    # The release is unpacked once for the run, not once per host, and its
    # folder is gone with the run.
    assert play.output.count("-> localhost] => (item=x86_64)") == 2, play  # stat and unarchive
    assert list(fleet.control_tmp.iterdir()) == []
    for name, m in migrated.items():
        assert_migrated(m)
        row = rows[name]
        assert (row["result"], row["exit_code"]) == ("success", "0"), row
        # Nothing writes in these roots while they are copied: each run's
        # report is there, and its count (an empty column without one) is 0.
        assert (fleet.results / name / "last-pass-changes.txt").exists(), name
        assert row["changing_files"] == "0", row
        assert int(row["copied_kib"]) > 10000 and int(row["duration_s"]) >= 1, row
        assert float(row["throughput_kibps"]) == pytest.approx(
            int(row["copied_kib"]) / int(row["duration_s"]), abs=0.1), row
        for file in ("log", "status.json", "console.out"):
            assert (fleet.results / name / file).exists(), (name, file)
        assert json.loads((fleet.results / name / "status.json").read_text())["State"] == "success"

        prog = m.program_dir
        assert oct(prog.stat().st_mode & 0o777) == "0o700"
        # The cloud key leaves a migrated host.
        assert not (prog / "user.json").exists()
        assert (prog / "rsync_excludes_linux.txt").read_text().endswith("\n/srv/scratch/\n")
    bravo = fleet.hosts["bravo"]
    assert (bravo.target / "data" / "table.db").read_bytes() == b"rows" * 1000
    sent = [json.loads(r["body"])["DataDisk"] for r in bravo.worker_records() if r.get("command") == "init_server"]
    assert [[{k: d[k] for k in ("Index", "Size", "MountPoint")} for d in disks] for disks in sent] == \
        [[{"Index": 1, "Size": 20, "MountPoint": "/data"}]], sent
    formats = {name: [json.loads(r["body"])["Formart"] for r in m.worker_records() if r.get("command") == "init_server"]
               for name, m in migrated.items()}
    assert formats == {"alpha": ["true"], "bravo": ["true"], "charlie": ["false"]}, formats
    charlie = fleet.hosts["charlie"].client_json()["Client"]
    assert (charlie["Rsync"]["BandwidthLimit"], charlie["Net"]["Proxy"]["Port"]) == ("900000", 3129), charlie
    # Logs, file lists and reports: for the results' owner only.
    run, _ = play.run_rows()
    assert oct(fleet.results.stat().st_mode & 0o777) == "0o700"
    for path in [fleet.results / "summary.csv", *(fleet.results / run).rglob("*")]:
        assert oct(path.stat().st_mode & 0o777) == ("0o700" if path.is_dir() else "0o600"), path
    proved = rows["alpha"]
    assert proved["verified"] == "identical" and float(proved["downtime_s"]) >= 1, proved
    assert 0 <= float(proved["last_pass_s"]) <= float(proved["downtime_s"]), proved
    assert (fleet.results / "alpha" / "verify-report.txt").read_text() == ""
    assert all(rows[name]["verified"] == rows[name]["downtime_s"] == "" for name in ("bravo", "charlie")), rows
    assert fleet.hosts["charlie"].client_json()["Client"]["Extra"]["Daemon"] is True
    # The table printed at the end names every host with its result.
    table = play.output[play.output.index("LUMAPORT SUMMARY"):]
    assert all(any(line.startswith(name) and "success" in line for line in table.splitlines())
               for name in migrated), table

    # The report of the run, as a browser shows it, and the fleet's view.
    run, _ = play.run_rows()
    for name in migrated:
        assert (fleet.results / run / name / "progress.csv").read_text().startswith("time,percent,bytes,"), name
    dom = report_browser.assert_report_shows(fleet.results / run / "report.html",
                                             {name: row["result"] for name, row in rows.items()}, HOSTILE,
                                             fleet.workdir)
    assert {"verify", "cutover"} <= set(dom.lanes["alpha"]), dom.lanes["alpha"]
    view = report_browser.Dom((fleet.results / "report.html").read_text())
    assert set(view.rows) == set(view.lanes) == set(rows)


@LANE_1
def test_a_failing_host_leaves_the_others_going_and_migrates_on_the_next_run(fleet):
    # One migration at once, set where operators set it: the first host's
    # cloud refuses, and the next host still starts.
    fleet.group_vars["lumaport_concurrency"] = 1
    broken = fleet.add("alpha", "--fail", "init_server=refuse")
    differs = fleet.add("bravo", client={"Rsync": {"Count": 2, "Verify": True}})
    blind_spot(differs)
    # A program folder that holds someone else's files is never used.
    fleet.add("charlie", variables={"lumaport_dir": "/srv/app"})
    app = fleet.hosts["charlie"].root.path / "srv" / "app"
    app.mkdir(parents=True)
    (app / "app.conf").write_text("port = 80\n")
    with MostRunning([broken, differs]) as sampler:
        first = fleet.play()

    assert first.returncode != 0, first
    assert sampler.most == 1
    rows = first.rows()
    assert (rows["alpha"]["result"], rows["alpha"]["exit_code"]) == ("failed", "5"), rows["alpha"]
    assert broken.client_json()["Migrate"]["Result"] == "fail"
    # Migrated, but its verification found a difference: said so.
    assert (rows["bravo"]["result"], rows["bravo"]["verified"]) == ("success-with-differences", "differs 1"), rows
    assert differs.client_json()["Migrate"]["Result"] == "succ"
    assert rows["charlie"]["result"] == "error" and "did not put there" in rows["charlie"]["message"], rows
    assert sorted(p.name for p in app.iterdir()) == ["app.conf"]
    # The cloud key leaves the migrated host only; the failed one starts over
    # with it.
    assert not (differs.program_dir / "user.json").exists()
    assert (broken.program_dir / "user.json").exists()

    broken.restart_worker()
    before = len(differs.cloud_requests())
    second = fleet.play()

    assert second.returncode != 0, second
    rows = second.rows()
    assert rows["alpha"]["result"] == "success", rows["alpha"]
    assert_migrated(broken)
    assert not (broken.program_dir / "user.json").exists()
    # Its differences stay said, and fail the run, until the operator accepts
    # them; left alone: not a single request to its cloud.
    assert rows["bravo"]["result"] == "success-with-differences", rows["bravo"]
    assert "lumaport_accept_differences=true" in rows["bravo"]["message"], rows["bravo"]
    assert len(differs.cloud_requests()) == before
    assert rows["charlie"]["result"] == "error"


def blind_spot(m):
    """A target file of the same size and time as the source's, with other
    content: only the verification sees it."""
    source, target = m.root.host_path("/srv/blind.bin"), m.target / "srv" / "blind.bin"
    source.parent.mkdir(parents=True, exist_ok=True)
    target.parent.mkdir(parents=True, exist_ok=True)
    source.write_bytes(b"A" * 4096)
    target.write_bytes(b"B" * 4096)
    st = source.stat()
    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))


@LANE_2
def test_failures_beyond_the_allowed_share_stop_later_starts(fleet):
    # The first host's copy outlasts the second host's refusal, so that its
    # place in the window frees only once the failure is counted.
    fleet.add("alpha", client={"Rsync": {"BandwidthLimit": "4000"}})
    fleet.add("bravo", "--fail", "init_server=refuse")
    untouched = fleet.add("charlie")
    play = fleet.play("migrate.yml", "-e", "lumaport_concurrency=2", "-e", "lumaport_max_fail_percentage=20")

    assert play.returncode != 0, play
    rows = play.rows()
    assert [rows[name]["result"] for name in ("alpha", "bravo", "charlie")] == [
        "success", "failed", "not-attempted"], rows
    assert "LiveMigrateInstance" not in untouched.cloud_requests()


@LANE_1
def test_a_host_stopped_in_the_copy_resumes_on_the_next_run(fleet):
    fleet.add("alpha")
    # Slow enough to be stopped in its copy, however busy the machine.
    slow = fleet.add("bravo", client={"Rsync": {"BandwidthLimit": "300"}})
    status = slow.program_dir / "status.json"

    running = fleet.start()
    try:
        wait_for_copy(status, running)
        # The emergency brake, while migrate.yml goes on.
        braked = fleet.play("stop.yml", "--limit", "bravo")
    finally:
        first = fleet.finish(running)

    assert braked.returncode == 0, braked
    row = braked.rows("stop-summary.csv")["bravo"]
    assert (row["result"], row["exit_code"]) == ("stopped", "6"), row

    assert first.returncode != 0, first
    rows = first.rows()
    assert (rows["bravo"]["result"], rows["bravo"]["exit_code"]) == ("stopped", "6"), rows["bravo"]
    assert rows["alpha"]["result"] == "success", rows["alpha"]
    assert slow.client_json()["Migrate"]["State"] == "File Transmission Stopped"

    # The limit taken out of the inventory leaves the host, and the output
    # says so; the stopped copy's own state stays.
    fleet.options["bravo"] = {}
    entered = started_runs(slow)
    second = fleet.play()

    assert second.returncode == 0, second
    assert "[bravo] => {\n    \"msg\": \"client.json: Client.Rsync.BandwidthLimit taken out" in second.output, second
    assert slow.client_json()["Client"]["Rsync"]["BandwidthLimit"] == ""
    assert second.rows()["bravo"]["result"] == "success"
    assert_migrated(slow)
    # Resumed at the copy: migration mode was not entered again.
    assert started_runs(slow) == entered
    assert "Continue to transmit files..." in slow.log_text()


def elf_machine(program):
    """The machine an ELF program is built for: 3 (i386) or 62 (x86-64)."""
    return int.from_bytes(program.read_bytes()[18:20], "little")


@LANE_2
def test_each_host_gets_the_program_built_for_its_architecture(fleet):
    i386 = harness.REPO / "build-i386" / "lumaport"
    if not i386.exists():
        missing_prerequisite("the i386 build (scripts/build.sh makes it)")
    release = fleet.workdir / "both-release"
    shutil.copytree(fleet.release, release)
    package(release, "i386")
    fleet.add("alpha")
    # A 32-bit server: its uname names the machine as such.
    bravo = fleet.add("bravo")
    uname = bravo.root.host_path("/usr/bin/uname")
    uname.rename(uname.with_name("uname.real"))
    uname.write_text('#!/bin/sh\n[ "$1" = -m ] && exec echo i686\nexec /usr/bin/uname.real "$@"\n')
    uname.chmod(0o755)

    play = fleet.play("preflight.yml", "-e", f"lumaport_release_dir={release}")

    assert elf_machine(fleet.hosts["alpha"].program_dir / "lumaport") == 62
    assert elf_machine(bravo.program_dir / "lumaport") == 3
    rows = play.rows("preflight-summary.csv")
    assert rows["alpha"]["result"] == "ready", rows["alpha"]
    # Where this kernel runs 32-bit programs, the 32-bit one checks its host.
    if runs_natively(i386):
        assert rows["bravo"]["result"] == "ready", rows["bravo"]


@LANE_1
def test_a_failed_check_stops_the_host_and_clean_needs_a_limit(fleet):
    m = fleet.add("alpha", client={"Extra": {"IgnoreCheck": False}})
    # The day before, the pre-flight finds what would stop the run.
    checked = fleet.play("preflight.yml")
    row = checked.rows("preflight-summary.csv")["alpha"]
    assert row["result"] == "check-failed", row
    assert "Cannot find grub-install or grub2-install." in row["message"]

    # A release changed after it was published is never installed.
    tampered = fleet.workdir / "tampered"
    shutil.copytree(fleet.release, tampered)
    with open(next(tampered.glob("*-linux-x86_64.tar.gz")), "ab") as tarball:
        tarball.write(b"\0")
    installed = (m.program_dir / "lumaport").read_bytes()
    refused = fleet.play("migrate.yml", "-e", f"lumaport_release_dir={tampered}")
    assert refused.returncode != 0, refused
    row = refused.rows()["alpha"]
    assert row["result"] == "error" and "does not match its .sha256 file" in row["message"], row
    assert (m.program_dir / "lumaport").read_bytes() == installed
    assert "LiveMigrateInstance" not in m.cloud_requests()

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


FINISHED = {"Result": "succ", "State": "", "Stage": ""}


@pytest.mark.parametrize("migrate, status, phase, release_failed", [
    (FINISHED, {"Kind": "migrate", "State": "success", "Stage": "done"}, "ended", False),
    # Leaving migration mode failed: the copy is recorded, the run failed.
    (FINISHED, {"Kind": "migrate", "State": "failed", "Stage": "release"}, "ended", True),
    # Killed during the release.
    (FINISHED, {"Kind": "migrate", "State": "running", "Stage": "release"}, "vanished", True),
    (FINISHED, {"Kind": "migrate", "State": "running", "Stage": "release"}, "running", False),
    # A program that writes no status file: client.json alone decides.
    (FINISHED, None, "waiting", False),
    (dict(FINISHED, Result="fail"), {"Kind": "migrate", "State": "failed", "Stage": "release"}, "ended", False),
    (dict(FINISHED, Result="fail"), {"Kind": "clean", "State": "success", "Stage": "release"}, "ended", False),
    # A clean-up killed before it rewrote client.json has released nothing.
    (FINISHED, {"Kind": "clean", "State": "running"}, "vanished", True),
])
def test_a_copy_whose_target_was_never_released_is_not_migrated(migrate, status, phase, release_failed):
    found = {"phase": phase, "status": status or {}}
    assert role_filters.release_failed({"Migrate": migrate}, found) is release_failed


@pytest.mark.parametrize("status, verified, downtime, last_pass", [
    ({"State": "success"}, "", "", ""),
    ({"Verify": "identical", "VerifyFiles": 812, "DowntimeSeconds": 12.6, "LastPassSeconds": 3}, "identical", 12, 3),
    ({"Verify": "differs", "VerifyDifferences": 4, "DowntimeSeconds": 0}, "differs 4", 0, ""),
    ({"Verify": "failed"}, "failed", "", ""),
])
def test_verification_and_downtime_reach_the_summary(status, verified, downtime, last_pass):
    row = role_filters.summary_row(status, "alpha", "success")
    assert (row["verified"], row["downtime_s"], row["last_pass_s"]) == (verified, downtime, last_pass)


@LANE_1
def test_a_failed_release_is_never_taken_for_a_migrated_host(fleet):
    # Two program folders written as an operator might: the run must still
    # be recognised as alive while it goes on.
    fleet.add("alpha", variables={"lumaport_dir": "/opt/migrate/"})
    stuck = fleet.add("bravo")
    stuck.set_cloud_control({"faults": [{"action": "ExitLiveMigrateInstance", "kind": "error",
                                         "code": "InternalError", "message": "The release failed."}]})
    linked = fleet.add("charlie", variables={"lumaport_dir": "/srv/migrate-link"})
    (linked.root.path / "srv" / "migrate-link").symlink_to("/opt/migrate")

    # The day before: checked, nothing started. alpha has the boot loader
    # tool that the check looks for; the others lack it, which blocks
    # nothing here: their runs skip the checks (IgnoreCheck), as the
    # migration below shows.
    grub = fleet.hosts["alpha"].root.path / "usr" / "sbin" / "grub-install"
    grub.write_text("#!/bin/sh\nexit 0\n")
    grub.chmod(0o755)
    checked = fleet.play("preflight.yml")
    rows = checked.rows("preflight-summary.csv")
    assert rows["alpha"]["result"] == rows["bravo"]["result"] == "ready", rows
    assert all("LiveMigrateInstance" not in m.cloud_requests() for m in fleet.hosts.values())
    assert not any((m.program_dir / "status.json").exists() for m in fleet.hosts.values())
    # The cloud key was there for the check only; the migration writes it again.
    assert not any((m.program_dir / "user.json").exists() for m in fleet.hosts.values())

    first = fleet.play()

    assert first.returncode != 0, first
    rows = first.rows()
    for name in ("alpha", "charlie"):
        assert (rows[name]["result"], rows[name]["exit_code"]) == ("success", "0"), rows[name]
        assert_migrated(fleet.hosts[name])
    assert rows["bravo"]["result"] == "release-failed", rows["bravo"]
    assert "Please execute '--clean' option manually." in rows["bravo"]["message"]
    assert "clean.yml" in rows["bravo"]["message"]
    assert stuck.client_json()["Migrate"]["Result"] == "succ"

    # The program folder changed after the fleet migrated: the fleet view
    # remembers where each host was migrated from, and nothing starts. Its
    # cells are text, whoever wrote them: read back, none is templated.
    ran = fleet.workdir / "templated"
    planted = "{{ lookup('pipe', 'touch %s') }}{%% if true %%}{%% endif %%}{# kept #}" % ran
    with open(fleet.results / "summary.csv", newline="") as f:
        view = list(csv.DictReader(f))
    for line in view:
        if line["host"] == "alpha":
            line["run"] = planted
    with open(fleet.results / "summary.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(view[0]))
        writer.writeheader()
        writer.writerows(view)
    entered = started_runs(stuck)
    second = fleet.play("migrate.yml", "-e", "lumaport_dir=/opt/moved")
    assert second.returncode != 0, second
    rows = second.rows()
    assert rows["bravo"]["result"] == "release-failed", rows["bravo"]
    assert started_runs(stuck) == entered
    assert rows["alpha"]["result"] == rows["charlie"]["result"] == "already-migrated"
    assert "lumaport_redo=true --limit" in rows["alpha"]["message"], rows["alpha"]
    assert planted in rows["alpha"]["message"] and not ran.exists(), rows["alpha"]
    assert rows["charlie"]["lumaport_dir"] == "/srv/migrate-link", rows["charlie"]
    assert not any((m.root.path / "opt" / "moved").exists() for m in fleet.hosts.values())
    fleet_view = (fleet.results / "summary.csv").read_text()

    # Refused at once, before any host is touched or any summary written.
    requests = {name: len(m.cloud_requests()) for name, m in fleet.hosts.items()}
    # A bound of one host's own would split the run's window.
    for playbook, args, says, own in (
            ("migrate.yml", ["-e", "lumaport_redo=true"], "--limit", {}),
            ("migrate.yml", ["--check"], "preflight.yml", {}),
            ("preflight.yml", ["--check"], "no dry run", {}),
            ("migrate.yml", ["-e", "lumaport_concurrency=0"], "at least 1", {}),
            ("migrate.yml", [], "lumaport_concurrency is 2 for charlie but 10 for alpha, the run's first host",
             {"lumaport_concurrency": 2})):
        fleet.variables["charlie"].update(own)
        refused = fleet.play(playbook, *args)
        for name in own:
            del fleet.variables["charlie"][name]
        assert refused.returncode != 0 and says in refused.output, refused
        assert (fleet.results / "summary.csv").read_text() == fleet_view
    assert {name: len(m.cloud_requests()) for name, m in fleet.hosts.items()} == requests

    # What the message advises: clean the host, then migrate it again. A
    # clean-up over migrated hosts too leaves them as they are.
    stuck.set_cloud_control({})
    migrated = fleet.hosts["alpha"].client_json_text()
    migrate_log = (fleet.results / "bravo" / "log").read_text()
    cleaned = fleet.play("clean.yml", "--limit", "alpha,bravo")
    assert cleaned.returncode == 0, cleaned
    rows = cleaned.rows("clean-summary.csv")
    assert (rows["alpha"]["result"], rows["bravo"]["result"]) == ("already-migrated", "cleaned"), rows
    assert fleet.hosts["alpha"].client_json_text() == migrated
    # Into its own folder, never over the migration's files.
    assert (fleet.results / "bravo" / "log").read_text() == migrate_log
    assert [p.parent.parent.name.startswith("clean-") for p in fleet.results.glob("*/bravo/log")].count(True) == 1
    # Its copy had completed: the clean-up keeps the success recorded (that
    # VM may serve by now), so migrating it again is said on purpose.
    assert stuck.client_json()["Migrate"]["Result"] == "succ"
    again = fleet.play("migrate.yml", "--limit", "bravo", "-e", "lumaport_redo=true")
    assert again.returncode == 0, again
    assert_migrated(stuck)
    # The fleet's view keeps the hosts that the run left out.
    rows = again.rows()
    assert rows["bravo"]["result"] == "success", rows["bravo"]
    assert rows["alpha"]["result"] == rows["charlie"]["result"] == "already-migrated"
    run, own = again.run_rows()
    assert set(own) == {"bravo"} and rows["bravo"]["run"] == run
    assert (fleet.results / "bravo" / "status.json").exists()

    # Its pre-flight first: the recorded success, which the redo clears, is
    # all that blocks, and stays as it is.
    checked = fleet.play("preflight.yml", "--limit", "alpha", "-e", "lumaport_redo=true")
    row = checked.rows("preflight-summary.csv")["alpha"]
    assert row["result"] == "ready" and "lumaport_redo=true --limit clears" in row["message"], row
    assert fleet.hosts["alpha"].client_json()["Migrate"]["Result"] == "succ"
    # Migrating a finished host again is the operator's word for that host:
    # the role clears the recorded success, which the program would refuse.
    entered = started_runs(fleet.hosts["alpha"])
    redo = fleet.play("migrate.yml", "--limit", "alpha", "-e", "lumaport_redo=true")
    assert redo.returncode == 0, redo
    assert redo.rows()["alpha"]["result"] == "success", redo.rows()["alpha"]
    assert started_runs(fleet.hosts["alpha"]) > entered
    assert_migrated(fleet.hosts["alpha"])

    # Read-only: the table of where each host stands, nothing touched.
    before = {name: (m.client_json_text(), len(m.cloud_requests())) for name, m in fleet.hosts.items()}
    shown = fleet.play("status.yml")
    assert shown.returncode == 0, shown
    rows = shown.rows("status.csv")
    assert all((rows[name]["result"], rows[name]["stage"], rows[name]["exit_code"]) == ("success", "done", "0")
               for name in fleet.hosts), rows
    page = report_browser.Dom((fleet.results / "status-report.html").read_text())
    assert set(page.rows) == set(page.lanes) == set(fleet.hosts) and all(
        "bar" in page.lanes[name] for name in fleet.hosts), page.lanes
    assert {name: (m.client_json_text(), len(m.cloud_requests())) for name, m in fleet.hosts.items()} == before


def hold_before_the_copy(m):
    """A pre-script that keeps the run in its copy stage until let_go(m)."""
    script = m.root.path / "usr" / "local" / "bin" / "hold.sh"
    script.write_text("n=0\nwhile [ ! -e /root/go ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n + 1)); done\n")
    return {"Rsync": {"Scripts": {"PreScript": "/usr/local/bin/hold.sh"}}}


def let_go(m):
    (m.root.path / "root" / "go").write_text("")


def wait_for(what, check, playbook, timeout=PLAY_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and playbook.poll() is None:
        if check():
            return
        time.sleep(0.2)
    raise AssertionError(f"{what} never happened")


def holding(m):
    try:
        st = json.loads((m.program_dir / "status.json").read_text())
    except (OSError, ValueError):
        return False
    return st.get("State") == "running" and st.get("Stage") == "sync"


class MostRunning(threading.Thread):
    """The largest number of these hosts seen running a migration at once."""

    def __init__(self, hosts):
        super().__init__(daemon=True)
        self.hosts = hosts
        self.most = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.1):
            now = 0
            for m in self.hosts:
                try:
                    now += json.loads((m.program_dir / "status.json").read_text()).get("State") == "running"
                except (OSError, ValueError):
                    pass
            self.most = max(self.most, now)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()


@LANE_2
def test_bounded_runs_leave_no_host_waiting_and_a_dropped_session_keeps_the_summary(fleet):
    # Three times more hosts than forks, and fewer runs at once than forks.
    fleet.forks = 2
    held = fleet.add("alpha")
    fleet.options["alpha"] = hold_before_the_copy(held)
    queued = fleet.add("bravo")
    looked_at = [fleet.add_migrated(name) and name for name in ("charlie", "delta", "echo", "foxtrot")]
    by_hand = fleet.add("golf")
    bound = ("-e", "lumaport_concurrency=1")

    with MostRunning([held, queued]) as sampler:
        running = fleet.start("migrate.yml", *bound)
        try:
            wait_for("alpha's run", lambda: holding(held), running)
            # The hosts that need only a look are done while alpha copies.
            wait_for("the migrated hosts' results", lambda: all(
                (fleet.results / name).is_symlink() for name in looked_at), running, timeout=30)
            assert not (queued.program_dir / "status.json").exists()
            # One migrate.yml or clean.yml at a time on a results folder.
            refused = fleet.play("clean.yml", "--limit", "bravo")
            assert refused.returncode != 0 and f"migrate.yml, process {running.pid} of user" in refused.output, refused
        finally:
            # The SSH session to the jump host drops.
            os.killpg(running.pid, signal.SIGHUP)
            stopped = fleet.finish(running)

        assert stopped.returncode != 0, stopped
        rows = stopped.rows()
        assert [rows[name]["result"] for name in ("alpha", "bravo", "golf")] == [
            "interrupted", "not-attempted", "not-attempted"], rows
        assert all(rows[name]["result"] == "already-migrated" for name in looked_at), rows
        assert stopped.run_rows()[1].keys() == rows.keys()
        assert not (fleet.results / ".run.lock").exists()
        assert list(fleet.control_tmp.iterdir()) == []
        assert holding(held)

        # The next run follows alpha's run to its end, then migrates bravo;
        # golf, migrated by hand meanwhile, is looked at again and left alone.
        again = fleet.start("migrate.yml", *bound)
        try:
            # bravo says it waits for alpha's place, and has not started.
            wait_for("bravo waiting for alpha's place", lambda: (
                "bravo: waiting for one of the 1 migrations running at once to end (alpha)" in fleet.output(again)),
                again)
            assert not (queued.program_dir / "status.json").exists()
            by_hand.write_client(dict(harness.default_client(), Migrate={"Result": "succ", "State": "", "Stage": ""}))
            let_go(held)
        finally:
            second = fleet.finish(again)

    assert second.returncode == 0, second
    rows = second.rows()
    assert [rows[name]["result"] for name in ("alpha", "bravo", "golf")] == [
        "success", "success", "already-migrated"], rows
    assert second.run_rows()[1].keys() == rows.keys()
    assert_migrated(held)
    assert_migrated(queued)
    assert started_runs(held) == 1 and started_runs(by_hand) == 0
    assert sampler.most == 1


def drop_connection(m, seconds, kind=""):
    """Every command to the host fails as unreachable for `seconds` (or, of
    kind "become", as a privilege escalation that timed out)."""
    pathlib.Path(str(m.root.path) + ".drop").write_text(f"{time.time() + seconds} {kind}")


def window(fleet):
    """The ledger of the window of the latest migrate.yml."""
    return json.loads(sorted(fleet.results.glob("[0-9]*/.window.json"))[-1].read_text())


@LANE_2
def test_a_follow_rides_out_a_dropped_connection_up_to_its_grace(fleet):
    steady = fleet.add("alpha", variables={"ansible_connection": "flaky_chroot"})
    fleet.options["alpha"] = hold_before_the_copy(steady)
    cut = fleet.add("bravo", variables={"ansible_connection": "flaky_chroot", "lumaport_unreachable_grace": 3})
    fleet.options["bravo"] = hold_before_the_copy(cut)
    # Lost right after it took alpha's place: it gives the place back.
    lost = fleet.add("charlie", variables={"ansible_connection": "flaky_chroot"})
    # Hangs while its program is put in place: the look waits for it no
    # longer than lumaport_ready_timeout, and no other host waits for ever.
    hung = fleet.add("delta", variables={"ansible_connection": "flaky_chroot", "lumaport_ready_timeout": 15})
    drop_connection(hung, 3600, "hang-upload")
    # Its launch cannot reach it: whether the run started is for the
    # follow to find out.
    unknown = fleet.add("echo", variables={"ansible_connection": "flaky_chroot"})
    drop_connection(unknown, 3600, "launch")
    running = fleet.start("migrate.yml", "-e", "lumaport_concurrency=2")
    try:
        wait_for("both runs", lambda: holding(steady) and holding(cut), running)
        wait_for("charlie waiting", lambda: (
            "charlie: waiting for one of the 2 migrations running at once to end (alpha, bravo)"
            in fleet.output(running)), running)
        drop_connection(lost, 3600)
        drop_connection(steady, 8, "become")
        drop_connection(cut, 3600)
        wait_for("bravo's loss", lambda: "bravo: connection lost" in fleet.output(running), running, timeout=60)
        time.sleep(5)
        let_go(steady)
        let_go(cut)
    finally:
        first = fleet.finish(running)

    assert first.returncode != 0, first
    rows = first.rows()
    assert rows["alpha"]["result"] == "success", rows["alpha"]
    assert "alpha: connection lost" in first.output
    assert rows["bravo"]["result"] == "unreachable", rows["bravo"]
    assert "the migration goes on; run the playbook again to follow it" in rows["bravo"]["message"]
    assert rows["charlie"]["result"] == "unreachable", rows["charlie"]
    assert "could not be reached for the look before its start" in rows["charlie"]["message"], rows["charlie"]
    # bravo's copy goes on and keeps its place; charlie's came back.
    assert window(fleet)["running"] == ["bravo"], window(fleet)
    assert started_runs(lost) == 0
    assert rows["delta"]["result"] == "error" and "time frame (15)" in rows["delta"]["message"], rows["delta"]
    assert rows["echo"]["result"] == "not-started", rows["echo"]
    assert started_runs(unknown) == 0

    # Back in reach, the next run finds bravo's migration ended.
    drop_connection(cut, 0)
    second = fleet.play("migrate.yml", "--limit", "bravo")
    assert second.returncode == 0, second
    assert second.rows()["bravo"]["result"] == "already-migrated"
    assert_migrated(cut)
    assert started_runs(cut) == 1


@LANE_2
def test_the_emergency_brake_stops_the_copies_and_every_later_start_until_the_next_run(fleet):
    # Slow enough to be stopped in its copy, however busy the machine.
    slow = fleet.add("alpha", client={"Rsync": {"BandwidthLimit": "300"}})
    # Takes alpha's place, and is still on its way to the start when stop.yml
    # puts the brake on.
    late = fleet.add("bravo", variables={"ansible_connection": "flaky_chroot"})
    queued = fleet.add("charlie")
    # Facts that outlive each run, as AWX's fact storage keeps them: the
    # next run must not find the braked hosts summed up already.
    fleet.environment.update(ANSIBLE_CACHE_PLUGIN="jsonfile",
                             ANSIBLE_CACHE_PLUGIN_CONNECTION=str(fleet.workdir / "facts"))
    running = fleet.start("migrate.yml", "-e", "lumaport_concurrency=1")
    try:
        wait_for_copy(slow.program_dir / "status.json", running)
        wait_for("charlie waiting for alpha's place", lambda: (
            "charlie: waiting for one of the 1 migrations running at once to end (alpha, bravo)"
            in fleet.output(running)), running)
        drop_connection(late, 3600, "hang")
        # stop.yml for one host: no brake, and its place goes on to bravo.
        one = fleet.play("stop.yml", "--limit", "alpha")
        wait_for("bravo's place", lambda: window(fleet)["running"] == ["bravo"], running)
        # stop.yml for the whole fleet, while migrate.yml goes on; one fork
        # shows which host it visits first.
        fleet.forks = 1
        braking = fleet.start("stop.yml")
        wait_for("the brake", lambda: (fleet.results / ".brake").exists(), braking)
        drop_connection(late, 0)
        braked = fleet.finish(braking)
        fleet.forks = 3
    finally:
        first = fleet.finish(running)

    # Neither stop.yml asked for the vault password that the credentials need.
    assert one.returncode == 0, one
    assert slow.client_json()["Migrate"]["State"] == "File Transmission Stopped"
    assert braked.returncode == 0, braked
    rows = braked.rows("stop-summary.csv")
    assert [rows[name]["result"] for name in ("alpha", "bravo", "charlie")] == ["not-running"] * 3, rows
    # The host that the window counted as running came first.
    stops = braked.output[braked.output.index("PLAY [Stop the running migrations]"):]
    assert sorted(("alpha", "bravo", "charlie"), key=lambda name: stops.find(f"[{name}]"))[0] == "bravo", stops
    assert first.returncode != 0, first
    rows = first.rows()
    assert rows["alpha"]["result"] == "stopped", rows["alpha"]
    # bravo looked at the brake once more right before its start; the
    # place it gave back went to nobody: the brake holds every start.
    assert rows["bravo"]["result"] == "not-attempted" and "put the brake on" in rows["bravo"]["message"], rows
    assert rows["charlie"]["result"] == "not-attempted" and "stop.yml" in rows["charlie"]["message"], rows
    assert not any((m.program_dir / "status.json").exists() for m in (late, queued))

    # The next migrate.yml releases the brake, resumes alpha and starts
    # charlie and bravo.
    fleet.options["alpha"] = {"Rsync": {"BandwidthLimit": ""}}
    again = fleet.play("migrate.yml", "-e", "lumaport_concurrency=1")
    assert again.returncode == 0, again
    assert [again.rows()[name]["result"] for name in ("alpha", "bravo", "charlie")] == ["success"] * 3, again
    for m in (slow, late, queued):
        assert_migrated(m)


@LANE_1
def test_a_follow_that_runs_out_of_time_leaves_the_copy_going_and_holds_its_place(fleet):
    slow = fleet.add("alpha", client={"Rsync": {"BandwidthLimit": "300"}})
    later = fleet.add("bravo")
    fleet.group_vars["lumaport_timeout"] = 20
    fleet.group_vars["lumaport_wait_timeout"] = 10
    play = fleet.play("migrate.yml", "-e", "lumaport_concurrency=1")

    assert play.returncode != 0, play
    rows = play.rows()
    assert rows["alpha"]["result"] == "timeout" and "it goes on" in rows["alpha"]["message"], rows["alpha"]
    assert holding(slow)
    # Its copy still shares the uplink: bravo never got its place, and gave
    # up waiting at its own limit.
    assert rows["bravo"]["result"] == "not-attempted" and "(alpha) 10 s after this host got in line" in rows[
        "bravo"]["message"], rows["bravo"]
    assert not (later.program_dir / "status.json").exists()
