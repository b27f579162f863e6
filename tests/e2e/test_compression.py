"""Client.Rsync.Compress: the first argument each value gives the running
rsync, and "auto" measuring, choosing, keeping its choice across passes
and a resumed transfer, as whole migrations against the simulated worker."""
import json
import os
import signal
import threading
import time

import pytest

from test_migration import assert_succeeded, online

COMPRESSED, PLAIN = "-avzSXHA", "-avSXHA"
# KiB/s: slow enough that a stop lands in the measurement and that both
# windows of it complete before the copy ends.
SLOW = "2000"


class RsyncWatch:
    """The argument lists of the copy's rsync processes inside the source
    root, in the order they started (polled every 20 ms)."""

    def __init__(self, m):
        self.root = os.path.realpath(m.root.path)
        self.seen = {}
        self._stop = threading.Event()
        self._task = threading.Thread(target=self._run, daemon=True)
        self._task.start()

    def _run(self):
        while not self._stop.is_set():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                if pid in self.seen:
                    continue
                try:
                    if os.readlink(f"/proc/{pid}/root") != self.root:
                        continue
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().decode().split("\0")[:-1]
                except OSError:
                    continue
                if argv and os.path.basename(argv[0]) == "rsync" and "--version" not in argv:
                    self.seen[pid] = argv
            self._stop.wait(0.02)

    def first_arguments(self):
        return [argv[1] for argv in self.argvs()]

    def argvs(self):
        return list(self.seen.values())

    def wait_for(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while len(self.seen) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.argvs()

    def close(self):
        self._stop.set()
        self._task.join()


def status_json(m):
    return json.loads((m.program_dir / "status.json").read_text())


@pytest.mark.parametrize("setting,flags,recorded", [
    (None, COMPRESSED, None),
    (True, COMPRESSED, "on"),
    (False, PLAIN, "off"),
    ("auto", PLAIN, "measuring"),
])
def test_each_setting_starts_rsync_with_its_flags(migration, setting, flags, recorded):
    extra = {} if setting is None else {"Client__Rsync__Compress": setting}
    m = online(migration, Client__Rsync__BandwidthLimit=SLOW, **extra)
    watch = RsyncWatch(m)
    try:
        m.start()
        argv = watch.wait_for(1)[0]
        m.wait_for_log(r"Executing rsync\.\.\.")
        status = status_json(m)
        m.signal(signal.SIGINT)
        assert m.wait(timeout=30).returncode == 6
    finally:
        watch.close()
    assert argv[1] == flags
    # The measurement's plain window keeps no partial file.
    assert argv[2:4] == (["--delete", "--exclude=/opt/migrate"] if setting == "auto" else
                         ["--partial", "--delete"])
    assert status.get("Compression") == recorded
    assert "][INFO]  Local rsync: version 3." in m.log_text()


def test_auto_chooses_once_and_keeps_the_choice_for_every_pass(migration):
    # Under a bandwidth limit both windows are bound by it: compression
    # moves more source data and must be kept.
    m = online(migration, Client__Rsync__BandwidthLimit="6000", Client__Rsync__Count=2,
               Client__Rsync__Compress="auto")
    watch = RsyncWatch(m)
    try:
        result = m.run(timeout=300)
    finally:
        watch.close()
    assert_succeeded(m, result)
    log = m.log_text()
    assert "][INFO]  Compression: measuring the copy with and without compression." in log
    chose = [line for line in log.splitlines() if "Compression: chose" in line]
    assert len(chose) == 1, chose
    assert "][INFO]  Compression: chose on (compressed " in chose[0]
    # The plain window, the compressed one that goes on to the end of pass
    # 1, and pass 2.
    assert watch.first_arguments() == [PLAIN, COMPRESSED, COMPRESSED]
    assert ["--partial" in argv for argv in watch.argvs()] == [False, True, True]
    # Ending the plain window is the measurement's own doing, not a failure.
    assert "][INFO]  Compression: ended `rsync` to measure the other way (signal: killed)." in log
    assert "execute rsync failed" not in log
    assert status_json(m)["Compression"] == "on"
    # The choice belongs to this migration: the next one measures afresh.
    assert m.client_json()["Client"]["Rsync"]["Compress"] == "auto"
    assert "CompressChoice" not in m.client_json()["Client"]["Rsync"]


def test_stop_during_the_measurement_resumes_and_measures_again(migration):
    m = online(migration, Client__Rsync__BandwidthLimit=SLOW, Client__Rsync__Compress="auto")
    m.start()
    m.wait_for_log(r"Compression: measuring")
    m.signal(signal.SIGINT)
    stopped = m.wait(timeout=30)
    assert stopped.returncode == 6, stopped
    assert "Files transmission stopped." in stopped.lines
    client = m.client_json()
    assert client["Migrate"]["State"] == "File Transmission Stopped"
    assert "CompressChoice" not in client["Client"]["Rsync"]
    assert status_json(m)["State"] == "stopped"

    m.set_bandwidth_limit("6000")
    resumed = m.run(timeout=300)
    assert_succeeded(m, resumed, stages=["[2/3] Synchronize files", "[3/3] Release instance"])
    assert m.log_text().count("Compression: chose ") == 1


@pytest.mark.parametrize("value,found", [("yes", "string"), (1, "number"), ({"auto": True}, "object")])
def test_a_value_of_another_type_is_refused(migration, value, found):
    m = online(migration, Client__Rsync__Compress=value)
    result = m.run()
    assert result.returncode == 1, result
    assert "Check client.json failed." in result.lines
    assert f"][ERROR] Check client.json failed: `Client.Rsync.Compress` is {found}, not bool" in m.log_text()
    assert m.cloud_requests() == []


def test_a_resumed_transfer_keeps_the_choice_made_before_the_stop(migration):
    m = online(migration, Client__Rsync__BandwidthLimit=SLOW, Client__Rsync__Compress="auto")
    m.start()
    m.wait_for_log(r"Compression: chose on ")
    m.signal(signal.SIGINT)
    assert m.wait(timeout=30).returncode == 6
    assert m.client_json()["Client"]["Rsync"]["CompressChoice"] == "on"

    m.set_bandwidth_limit("6000")
    before = len(m.log_text())
    watch = RsyncWatch(m)
    try:
        resumed = m.run(timeout=300)
    finally:
        watch.close()
    assert_succeeded(m, resumed, stages=["[2/3] Synchronize files", "[3/3] Release instance"])
    assert "Compression:" not in m.log_text()[before:]
    assert watch.first_arguments() == [COMPRESSED]
    assert "--partial" in watch.argvs()[0]
