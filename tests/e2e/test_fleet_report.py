"""The fleet's HTML report, built from a small fleet of rows and samples:
what each host's bar shows, the table and totals, and hostile host text."""
import importlib.util
import re
import sys

import pytest

import harness
from report_browser import Dom

ANSIBLE_DIR = harness.REPO / "ansible"


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


report = _load("lumaport_report", ANSIBLE_DIR / "callback_plugins" / "lumaport_report" / "__init__.py")
sys.path.insert(0, str(ANSIBLE_DIR / "roles" / "lumaport_migrate" / "action_plugins"))
import lumaport_probe as probe  # noqa: E402

T0 = report.parse_time("2024-05-01T10:00:00Z")


def at(seconds):
    return "2024-05-01T10:%02d:%02dZ" % (seconds // 60, seconds % 60)


def sample(seconds, stage, pass_=None, rate=None):
    return {"at": T0 + seconds, "percent": None, "bytes": None, "rate": rate, "stage": stage, "pass": pass_}


# Two copy passes, the verification and the cut-over (a pre-script before
# the first pass in a run of two), then reconfigure and release.
ALPHA_STATUS = {"StartedAt": at(0), "UpdatedAt": at(300), "Pass": 2, "Passes": 2, "VerifySeconds": 20,
                "DowntimeSeconds": 200, "VerifyDifferences": 3}
ALPHA_SAMPLES = [sample(10, "wait"), sample(40, "sync", 1, 4e6), sample(100, "sync", 1, 6e6),
                 sample(160, "sync", 2, 2e6), sample(250, "verify"), sample(275, "reconfigure"),
                 sample(290, "release"),
                 # Of an earlier run of the host.
                 sample(-4000, "sync", 1, 9e9)]
HOSTILE = '<script>alert("x")</script><img src=x onerror=alert(1)>'


def fixture_fleet():
    rows = [
        {"host": "alpha", "result": "differs", "message": "the copy differs in 3 files", "copied_kib": 2097152,
         "throughput_kibps": 7000, "downtime_s": 200, "last_pass_s": 90, "verified": "differs 3"},
        {"host": "bravo", "result": "failed", "message": HOSTILE, "copied_kib": 1024, "downtime_s": 15},
        {"host": "charlie", "result": "not-attempted", "message": "the run did not reach this host"},
        {"host": "delta<u>", "result": "running", "message": "/srv/" + HOSTILE, "started_at": at(60),
         "updated_at": at(120)},
    ]
    hosts = {"alpha": {"status": ALPHA_STATUS, "samples": ALPHA_SAMPLES},
             "bravo": {"status": {"StartedAt": at(30), "UpdatedAt": at(90), "Pass": 1, "Passes": 3}, "samples": []}}
    return rows, hosts


def test_a_hosts_bar_shows_its_passes_verification_and_cut_over():
    line = report.timeline({}, ALPHA_STATUS, ALPHA_SAMPLES)
    parts = [(kind, start - T0, end - T0) for kind, _, start, end in line["parts"]]
    # Each part begins where a look first saw it; the first at the start.
    assert parts == [("prepare", 0, 40), ("copy1", 40, 160), ("copy2", 160, 250), ("verify", 250, 275),
                     ("finish", 275, 300)]
    # The measured durations end where the copy ended.
    assert (line["verify"][0] - T0, line["verify"][1] - T0) == (255, 275)
    assert (line["cutover"][0] - T0, line["cutover"][1] - T0) == (75, 275)
    assert [rate for _, rate in line["rates"]] == [4e6, 6e6, 2e6]

    # Without samples: one part from start to end; without times: no bar.
    only = report.timeline({"downtime_s": "15"}, {"StartedAt": at(30), "UpdatedAt": at(90)})
    assert [(k, s - T0, e - T0) for k, _, s, e in only["parts"]] == [("run", 30, 90)]
    assert only["cutover"][1] - T0 == 90 and only["verify"] is None
    assert report.timeline({"result": "not-attempted"}) is None


def test_the_page_shows_every_host_escapes_host_text_and_loads_nothing():
    rows, hosts = fixture_fleet()
    page = report.render(rows, hosts, "run <1>", generated=T0 + 400)
    dom = Dom(page)

    names = {"alpha", "bravo", "charlie", "delta<u>"}
    assert set(dom.rows) == set(dom.lanes) == names
    assert all(any(c.startswith("bar") for c in dom.lanes[h]) for h in names), dom.lanes
    assert "part copy2" in " ".join(dom.lanes["alpha"]) and "cutover" in dom.lanes["alpha"]
    assert "rate" in dom.lanes["alpha"] and "bar none" in dom.lanes["charlie"]
    # Host text is text: no element, attribute or script comes from it.
    assert dom.rows["bravo"][2] == HOSTILE and dom.rows["delta<u>"][2] == "/srv/" + HOSTILE
    assert dom.scripts == 1 and dom.urls == []
    assert "<u>" not in page and "<img" not in page
    assert not re.search(r"https?://(?!www\.w3\.org/2000/svg\")|@import|url\((?!#)", page)
    # The one script is the only one allowed to run.
    assert "script-src 'sha256-%s'" % report.SCRIPT_HASH in page

    # The table: result, passes (unfinished: where it stopped), size,
    # throughput, downtime, last pass, verdict and differences.
    assert dom.rows["alpha"][1:] == ["differs", "the copy differs in 3 files", "2", "2.0 GiB", "6.8 MiB/s",
                                     "0:03:20", "0:01:30", "differs", "3"]
    assert dom.rows["bravo"][3] == "1 of 3"
    # Totals: hosts per result, data moved, longest downtime and on which
    # host, the wall time from the first start to the last end.
    totals = page[page.index('class="totals"'):page.index("<h2>")]
    for shown in ("differs 1", "failed 1", "not-attempted 1", "running 1", "2.0 GiB", "0:03:20", "alpha",
                  "0:05:00"):
        assert shown in totals, shown


def test_a_run_window_leaves_out_older_runs_of_its_hosts():
    rows, hosts = fixture_fleet()
    page = report.render(rows, hosts, "run", window=(T0 + 3600, T0 + 3700))
    dom = Dom(page)
    assert all("bar none" in dom.lanes[h] for h in dom.lanes), dom.lanes
    # Nor do their copies and downtimes count in this run's totals.
    totals = page[page.index('class="totals"'):page.index("<h2>")]
    assert "<b>0</b>" in totals and "<b>none</b>" in totals and "<b>0:01:40</b>" in totals, totals


def test_the_follow_records_samples_that_the_report_reads(tmp_path):
    path = tmp_path / "alpha" / "progress.csv"
    samples = probe._Samples(str(path), "alpha")
    running = {"UpdatedAt": at(40), "Stage": "sync", "Pass": 1, "Progress": 12, "TransmittedKiB": 1.5,
               "RateKiBps": 100.25}
    for status in (running, running, {}, dict(running, UpdatedAt=at(50), Stage="=cmd|x", Progress="12"),
                   {"UpdatedAt": "=1+1", "Stage": "sync"},
                   # JSON as Python reads it may hold what no number is.
                   dict(running, UpdatedAt=at(60), Progress=float("nan"), TransmittedKiB=float("inf"))):
        samples.record(status)
    assert path.read_text().splitlines() == [
        "time,percent,bytes,bytes_per_s,stage,pass",
        "2024-05-01T10:00:40Z,12,1536,102656,sync,1",
        # Only numbers and plain words reach the file.
        "2024-05-01T10:00:50Z,,1536,102656,,1",
        "2024-05-01T10:01:00Z,,,102656,sync,1",
    ]
    read = report.read_samples(str(path))
    assert [(s["at"] - T0, s["rate"], s["stage"], s["pass"]) for s in read] == [
        (40, 102656, "sync", 1), (50, 102656, "", 1), (60, 102656, "sync", 1)]
    assert report.read_samples(str(tmp_path / "none.csv")) == []

    # A folder that cannot be written costs the follow nothing.
    blocked = tmp_path / "file"
    blocked.write_text("")
    probe._Samples(str(blocked / "progress.csv"), "alpha").record(running)


# A host's clock, or its forgery: the first and the last moment a status
# file can name.
@pytest.mark.parametrize("started, updated", [
    ("0001-01-01T00:00:00Z", at(60)),
    (at(0), "9999-12-31T23:59:59Z"),
    ("0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"),
])
@pytest.mark.parametrize("window", [None, (T0, T0 + 400)])
def test_a_hosts_times_are_held_within_the_window_of_its_run(started, updated, window):
    rows, hosts = fixture_fleet()
    hosts["bravo"]["status"].update(StartedAt=started, UpdatedAt=updated)
    hosts["bravo"]["samples"] = [sample(-10 ** 11, "sync", 1, 1e6), sample(10 ** 11, "sync", 1, 1e6)]
    page = report.render(rows, hosts, "run", window=window, generated=T0 + 400)
    assert len(page) < 200_000
    dom = Dom(page)
    assert "part copy1" in " ".join(dom.lanes["bravo"]) and "part copy2" in " ".join(dom.lanes["alpha"])
    # The axis spans at most the window's reach (some years before the page
    # for the fleet's view), whatever the host said.
    ticks = [int(t) for t in re.findall(r'<text class="tick" x="[0-9.]+" y="\d+" text-anchor="middle">(\d{4})-',
                                        page)]
    assert all(2019 <= year <= 2024 for year in ticks) and len(ticks) <= 10, ticks


@pytest.mark.parametrize("csv_name, html_name", [
    ("summary.csv", "report.html"),
    ("clean-summary.csv", "clean-report.html"),
    ("preflight-summary.csv", "preflight-report.html"),
    ("status.csv", "status-report.html"),
])
def test_the_report_lies_beside_its_csv(csv_name, html_name):
    assert report.path_beside("/results/run/" + csv_name) == "/results/run/" + html_name
