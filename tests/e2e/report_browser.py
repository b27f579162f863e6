"""The fleet's HTML report as a browser shows it: headless Chromium renders
a page to a PNG and to its DOM, with a log of the network requests it made."""
import html.parser
import json
import pathlib
import shutil
import subprocess

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         # Whatever the browser itself still tries reaches nothing.
         "--host-resolver-rules=MAP * ~NOTFOUND"]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chromium():
    return shutil.which("chromium")


class Rendered:
    def __init__(self, dom, png, page_requests, console):
        self.dom = dom
        self.png = png
        self.page_requests = page_requests
        # What the page said on its console: script errors, and what its
        # Content-Security-Policy refused.
        self.console = console

    def png_size(self):
        data = self.png.read_bytes()
        assert data.startswith(PNG_SIGNATURE) and data[12:16] == b"IHDR", self.png
        return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def render(page, workdir, size=(1280, 900), timeout=240):
    """Renders `page` (a file) into a PNG beside it and gives its DOM and
    the requests the page made (the browser's own, with no origin, left
    out). The browser's profile and log go into `workdir`."""
    workdir = pathlib.Path(workdir)
    png, netlog = page.with_suffix(".png"), workdir / "chromium-netlog.json"
    done = subprocess.run(
        ["chromium", *FLAGS, "--user-data-dir=%s" % (workdir / "chromium-profile"),
         "--window-size=%d,%d" % size, "--log-net-log=%s" % netlog, "--enable-logging=stderr", "--screenshot=%s" % png, "--dump-dom",
         page.resolve().as_uri()],
        capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0 and png.exists(), done.stderr[-3000:]
    log = json.loads(netlog.read_text())
    start_job = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
    requests = [event["params"]["url"] for event in log["events"]
                if event["type"] == start_job and event.get("params", {}).get("url")
                and event["params"].get("initiator") != "not an origin"]
    return Rendered(done.stdout, png, requests, [line for line in done.stderr.splitlines() if ":CONSOLE" in line])


class Dom(html.parser.HTMLParser):
    """What the checks look at: the host rows of the table with their cells'
    text, the lanes of the timeline with their bars, and the scripts."""

    def __init__(self, text):
        super().__init__()
        self.rows, self.lanes, self.scripts, self.urls = {}, {}, 0, []
        self._row = self._lane = self._cell = None
        self._depth = 0
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("src", "href", "xlink:href", "srcset", "action"):
            if attrs.get(name) is not None:
                self.urls.append(attrs[name])
        if tag == "script":
            self.scripts += 1
        if tag == "tr" and "data-host" in attrs:
            self._row = attrs["data-host"]
            self.rows[self._row] = []
        elif tag == "td" and self._row is not None:
            self._cell = []
        elif tag == "g" and "lane" in attrs.get("class", "").split():
            self._lane = attrs["data-host"]
            self.lanes[self._lane] = []
        elif self._lane is not None and tag in ("rect", "polyline"):
            self.lanes[self._lane].append(attrs.get("class", tag))

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None:
            self.rows[self._row].append("".join(self._cell).strip())
            self._cell = None
        elif tag == "tr":
            self._row = None
        elif tag == "g":
            self._lane = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


ARTIFACTS = pathlib.Path(__file__).parent / "artifacts"


def assert_report_shows(page, results, hostile, workdir, artifact="fleet-report.png"):
    """Renders the report of a fleet run and checks it as a person would see
    it: every host's row and bar, the hostile text as text, nothing fetched.
    The PNG stays beside the report and is copied to tests/e2e/artifacts/."""
    assert chromium(), "chromium is not installed (scripts/setup.sh installs it)"
    size = (1280, 520 + 120 * len(results))
    shown = render(page, workdir, size)
    dom = Dom(shown.dom)
    assert set(dom.rows) == set(dom.lanes) == set(results), (sorted(dom.rows), sorted(dom.lanes))
    for host, result in results.items():
        assert dom.rows[host][1] == result, (host, dom.rows[host])
        assert any(c.split()[0] == "bar" for c in dom.lanes[host]), (host, dom.lanes[host])
    assert any(hostile in cells[2] for cells in dom.rows.values()), dom.rows
    assert dom.scripts == 1 and dom.urls == [], (dom.scripts, dom.urls)
    assert shown.page_requests == [], shown.page_requests
    assert shown.console == [], shown.console
    assert shown.png_size() == size
    ARTIFACTS.mkdir(exist_ok=True)
    shutil.copyfile(shown.png, ARTIFACTS / artifact)
    return dom
