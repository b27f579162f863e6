"""The fleet's report: one HTML page that shows a run, or the fleet's view,
at a glance. Per host a bar on a time axis that every host shares (the copy
passes, the verification and the cut-over window marked, coloured by the
result), the throughput over time under it, one table sortable by column,
and the totals.

The page is one self-contained file: inline CSS and SVG and a few lines of
script for the sorting, nothing fetched, so that it opens from a mail
attachment or a share without network. Everything a host gave (its name, its
message, paths in it) is escaped; the page shows only the summary's columns
and figures from status.json and progress.csv, none of which holds a secret.

It lives apart from the summary callback, which only hands it the rows and
each host's folder of results.
"""
import base64
import csv
import datetime
import hashlib
import html
import json
import math
import os

# A run followed from an earlier playbook run, or clocks a little apart,
# still count as this run's within this margin of its window (seconds).
WINDOW_SLACK = 300
# Samples are status times of the same host: outside the run's own span by
# more than this, they belong to another run of the host.
SAMPLE_SLACK = 2
# A host's times are its own word: each is held within its run's window
# (a run followed from an earlier playbook run began up to a month before
# it), and within some years before the page for a page of no single run,
# so that a year 1 or 9999 neither swells the axis nor stops the page.
FOLLOWED_REACH = 31 * 86400
VIEW_REACH = 5 * 366 * 86400

GOOD, BAD, HALTED, BUSY, IDLE = "#2e7d32", "#c62828", "#e08a00", "#1565c0", "#9e9e9e"
# Done, with something the operator must read before the cut-over.
READ = "#827717"
RESULT_COLOURS = {
    "success": GOOD, "already-migrated": GOOD, "cleaned": GOOD, "ready": GOOD,
    "success-with-differences": READ, "success-with-errors": READ, "ready-with-warnings": READ,
    "failed": BAD, "release-failed": BAD, "check-failed": BAD, "error": BAD, "vanished": BAD,
    "not-started": BAD, "differs": BAD,
    "stopped": HALTED, "interrupted": HALTED, "timeout": HALTED, "unreachable": HALTED,
    "running": BUSY,
}

PREPARING = ("precheck", "wait", "init")
FINISHING = ("reconfigure", "release", "done")

LABEL_W, PLOT_W, RIGHT_PAD = 190, 860, 50
BAR_H, CHART_H, LANE_H, AXIS_H = 16, 22, 50, 34

STYLE = """
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;margin:24px;color:#212121}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 8px}
.meta{color:#616161;margin:0 0 16px}
.totals{display:flex;flex-wrap:wrap;gap:12px;margin:0}
.totals div{border:1px solid #e0e0e0;border-radius:6px;padding:8px 14px;min-width:120px}
.totals b{display:block;font-size:18px}
.chip{display:inline-block;white-space:nowrap;border-radius:9px;padding:0 8px;color:#fff;font-size:12px;margin:2px 4px 2px 0}
svg{display:block;max-width:100%;height:auto}
svg text{font:12px system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;fill:#212121}
svg .pass{fill:#fff;font-size:11px;font-weight:600}svg .tick{fill:#757575;font-size:11px}svg .peak{fill:#616161;font-size:11px}
table{border-collapse:collapse;margin-top:4px}
th,td{border-bottom:1px solid #e0e0e0;padding:4px 8px;text-align:left;vertical-align:top}
th{cursor:pointer;user-select:none;background:#fafafa;white-space:nowrap}
th[aria-sort=ascending]::after{content:" \\25B2"}th[aria-sort=descending]::after{content:" \\25BC"}
td.num{text-align:right;white-space:nowrap}td.msg{min-width:180px;max-width:520px;word-break:break-word}
.legend span{margin-right:14px;white-space:nowrap}
.legend i{display:inline-block;width:14px;height:10px;margin-right:4px;vertical-align:middle}
"""

# Sorting by column: numbers by their value, text as text, rows without a
# value last.
SCRIPT = """
document.querySelectorAll("table.hosts th").forEach(function (th, col) {
  th.addEventListener("click", function () {
    var table = th.closest("table"), body = table.tBodies[0];
    var up = th.getAttribute("aria-sort") !== "ascending";
    table.querySelectorAll("th").forEach(function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", up ? "ascending" : "descending");
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = a.cells[col].dataset.v, y = b.cells[col].dataset.v;
      if (x === "" || y === "") { return (x === "") - (y === ""); }
      var d = th.dataset.num ? x - y : x.localeCompare(y);
      return up ? d : -d;
    });
    rows.forEach(function (r) { body.appendChild(r); });
  });
});
"""
# The page runs this script and no other, even one that got into it.
SCRIPT_HASH = base64.b64encode(hashlib.sha256(SCRIPT.encode()).digest()).decode()


def _esc(value):
    return html.escape("" if value is None else str(value), quote=True)


def _number(value):
    if isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def parse_time(text):
    """Seconds since the epoch from "2024-05-01T10:00:00Z" (a fraction or
    an offset allowed), None for anything else."""
    if not isinstance(text, str) or not text:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp()


def _clock(seconds, with_day=False):
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S" if with_day else "%H:%M:%S")


def _duration(seconds):
    if seconds is None:
        return ""
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds % 3600 // 60, seconds % 60)


def _size(kib):
    if kib is None:
        return ""
    value, unit = kib, "KiB"
    for bigger in ("MiB", "GiB", "TiB"):
        if value < 1024:
            break
        value, unit = value / 1024, bigger
    return "%.1f %s" % (value, unit)


def _colour(result):
    return RESULT_COLOURS.get(str(result or ""), IDLE)


# ------------------------------------------------------------ host data

def read_samples(path):
    """progress.csv as the follow records it: time, percent, bytes,
    bytes_per_s, stage, pass. Lines it cannot read are left out."""
    samples = []
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            for line in csv.DictReader(f):
                at = parse_time(line.get("time"))
                if at is None:
                    continue
                samples.append({"at": at, "percent": _number(line.get("percent")),
                                "bytes": _number(line.get("bytes")), "rate": _number(line.get("bytes_per_s")),
                                "stage": line.get("stage") or "", "pass": _number(line.get("pass"))})
    except (OSError, csv.Error):
        return []
    samples.sort(key=lambda s: s["at"])
    return samples


def read_host(folder):
    """What the report draws for one host, from its folder of results."""
    status = None
    try:
        with open(os.path.join(folder, "status.json"), encoding="utf-8") as f:
            loaded = json.load(f)
        status = loaded if isinstance(loaded, dict) else None
    except (OSError, ValueError):
        pass
    return {"status": status, "samples": read_samples(os.path.join(folder, "progress.csv"))}


def _held(at, bounds):
    if at is None or bounds is None:
        return at
    return min(max(at, bounds[0]), bounds[1])


def timeline(row, status=None, samples=(), bounds=None):
    """One host's bar: its span and the parts to draw in it, all in seconds
    since the epoch, each time held within `bounds` (low, high) when given.
    None when nothing tells when the host ran.

    The follow's samples say which stage and pass the run was in when it was
    polled, so a part begins where a poll first saw it. The verification and
    the cut-over window are placed from the durations the program measured,
    ending where the copy ended (the post-script follows the verification at
    once)."""
    status = status or {}
    start = _held(parse_time(status.get("StartedAt")) or parse_time(row.get("started_at")), bounds)
    end = _held(parse_time(status.get("UpdatedAt")) or parse_time(row.get("updated_at")), bounds)
    samples = [dict(s, at=_held(s["at"], bounds)) for s in samples]
    samples = [s for s in samples
               if start is None or end is None or start - SAMPLE_SLACK <= s["at"] <= end + SAMPLE_SLACK]
    if samples:
        start = min(start if start is not None else samples[0]["at"], samples[0]["at"])
        end = max(end if end is not None else samples[-1]["at"], samples[-1]["at"])
    if start is None:
        return None
    if end is None:
        duration = _number(row.get("duration_s"))
        end = _held(start + (duration or 0), bounds)
    end = max(end, start)

    parts = []
    for sample in samples:
        stage = sample["stage"]
        if stage in PREPARING:
            key = ("prepare", "preparing the target")
        elif stage == "sync":
            number = int(sample["pass"]) if sample["pass"] else 1
            key = ("copy%d" % number, "copy pass %d" % number)
        elif stage == "verify":
            key = ("verify", "verification")
        elif stage in FINISHING:
            key = ("finish", "reconfiguring and releasing")
        else:
            continue
        if parts and parts[-1][0] == key[0]:
            continue
        parts.append([key[0], key[1], sample["at"], None])
    if parts:
        parts[0][2] = start
    for this, following in zip(parts, parts[1:] + [None]):
        this[3] = following[2] if following else end
    parts = [tuple(p) for p in parts if p[3] > p[2]] or [("run", "run", start, end)]

    copy_end = next((p[2] for p in parts if p[0] == "finish"), end)
    verify = cutover = None
    verify_s = _number(status.get("VerifySeconds"))
    if verify_s is not None:
        verify = (max(start, copy_end - verify_s), copy_end)
    elif any(p[0] == "verify" for p in parts):
        verify = next((p[2], p[3]) for p in parts if p[0] == "verify")
    downtime = _number(status.get("DowntimeSeconds"))
    if downtime is None:
        downtime = _number(row.get("downtime_s"))
    if downtime is not None:
        cutover = (max(start, copy_end - downtime), copy_end)
    return {"start": start, "end": end, "parts": parts, "verify": verify, "cutover": cutover,
            "rates": [(s["at"], s["rate"]) for s in samples if s["rate"] is not None]}


# ------------------------------------------------------------ the page

def _ticks(low, high):
    span = max(high - low, 1)
    for step in (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
                 172800, 604800):
        if span / step <= 8:
            break
    while span / step > 8:
        step *= 2
    first = math.ceil(low / step) * step
    return [first + i * step for i in range(int((high - first) // step) + 1)]


def _x(at, low, high):
    return LABEL_W + (at - low) / max(high - low, 1) * PLOT_W


def _rect(x0, x1, y, h, fill, attrs, title):
    """`title` is escaped here; `attrs` holds no host text."""
    return '<rect x="%.1f" y="%.1f" width="%.1f" height="%d" fill="%s" %s><title>%s</title></rect>' % (
        x0, y, max(x1 - x0, 2.0), h, fill, attrs, _esc(title))


def _lane(index, row, line, low, high, missing):
    host, result = row.get("host", ""), row.get("result", "")
    colour = _colour(result)
    top = AXIS_H + index * LANE_H
    out = ['<g class="lane" data-host="%s" data-result="%s">' % (_esc(host), _esc(result)),
           '<text x="0" y="%d"><title>%s</title>%s</text>' % (top + 13, _esc(host), _esc(_short(host, 24))),
           '<text class="tick" x="0" y="%d">%s</text>' % (top + 28, _esc(result))]
    if line is None:
        out.append(_rect(LABEL_W, LABEL_W + PLOT_W, top + 2, BAR_H, "#f5f5f5", 'class="bar none"',
                         "%s: %s" % (host, missing)))
        out.append('<text class="tick" x="%d" y="%d">%s</text>' % (LABEL_W + 6, top + 14, missing))
        out.append("</g>")
        return "\n".join(out)
    x0, x1 = _x(line["start"], low, high), _x(line["end"], low, high)
    out.append(_rect(x0, x1, top + 2, BAR_H, colour, 'class="bar" fill-opacity="0.25"', "%s: %s, %s to %s (%s)" % (
        host, result, _clock(line["start"]), _clock(line["end"]), _duration(line["end"] - line["start"]))))
    for n, (kind, label, p0, p1) in enumerate(line["parts"]):
        opacity = {"prepare": 0.45, "verify": 0.6, "finish": 0.55, "run": 0.9}.get(kind, 0.95 if n % 2 else 0.75)
        out.append(_rect(_x(p0, low, high), _x(p1, low, high), top + 2, BAR_H, colour,
                         'class="part %s" fill-opacity="%.2f" stroke="#fff" stroke-width="0.5"' % (kind, opacity),
                         "%s: %s to %s (%s)" % (label, _clock(p0), _clock(p1), _duration(p1 - p0))))
        if kind.startswith("copy") and _x(p1, low, high) - _x(p0, low, high) > 24:
            out.append('<text class="pass" x="%.1f" y="%d">%s</text>' % (_x(p0, low, high) + 4, top + 14, kind[4:]))
    if line["verify"]:
        v0, v1 = line["verify"]
        out.append(_rect(_x(v0, low, high), _x(v1, low, high), top + 2, BAR_H, "url(#verify)", 'class="verify"',
                         "verification: %s (%s)" % (row.get("verified") or "ran", _duration(v1 - v0))))
    if line["cutover"]:
        c0, c1 = line["cutover"]
        out.append(_rect(_x(c0, low, high), _x(c1, low, high), top, BAR_H + 4, "none",
                         'class="cutover" stroke="#000" stroke-width="2" stroke-dasharray="4 2"',
                         "cut-over window (services down): %s" % _duration(c1 - c0)))
    scale = PLOT_W / max(high - low, 1)
    rates = _per_pixel([(LABEL_W + (at - low) * scale, rate) for at, rate in line["rates"]])
    peak = max((r for _, r in rates), default=0)
    if peak > 0:
        base = top + 2 + BAR_H + 4 + CHART_H
        points = ["%.1f,%.1f" % (x, base - r / peak * CHART_H) for x, r in rates]
        out.append('<polyline class="rate" points="%.1f,%d %s %.1f,%d" fill="%s" fill-opacity="0.15" '
                   'stroke="%s" stroke-width="1.5"><title>%s</title></polyline>' % (
                       rates[0][0], base, " ".join(points), rates[-1][0], base,
                       colour, colour, _esc("throughput of %s, up to %s/s" % (host, _size(peak / 1024)))))
        out.append('<text class="peak" x="%d" y="%d">peak %s/s</text>' % (LABEL_W - 88, base - 2,
                                                                          _esc(_size(peak / 1024))))
    out.append("</g>")
    return "\n".join(out)


def _per_pixel(points, width=2):
    """The mean of the samples that fall on the same `width` pixels: a day
    of looks every few seconds would only swell the page."""
    sums = {}
    for x, rate in points:
        slot = sums.setdefault(int(x // width), [0.0, 0.0, 0])
        slot[0] += x
        slot[1] += rate
        slot[2] += 1
    return [(x / n, rate / n) for x, rate, n in (sums[k] for k in sorted(sums))]


def _short(text, width):
    text = str(text)
    return text if len(text) <= width else text[:width - 1] + "\u2026"


def _svg(rows, lines, low, high, missing):
    height = AXIS_H + LANE_H * len(rows) + 8
    width = LABEL_W + PLOT_W + RIGHT_PAD
    with_day = high - low > 86400 or _clock(low, True)[:10] != _clock(high, True)[:10]
    out = ['<svg class="timeline" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'role="img" aria-label="timeline of every host">' % (width, height, width, height),
           '<defs><pattern id="verify" width="6" height="6" patternUnits="userSpaceOnUse" '
           'patternTransform="rotate(45)"><rect width="6" height="6" fill="#fff" fill-opacity="0.35"/>'
           '<line x1="0" y1="0" x2="0" y2="6" stroke="#4a148c" stroke-width="3"/></pattern></defs>']
    for at in _ticks(low, high):
        x = _x(at, low, high)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#eeeeee"/>' % (x, AXIS_H - 6, x, height))
        out.append('<text class="tick" x="%.1f" y="%d" text-anchor="middle">%s</text>' % (
            x, AXIS_H - 12, _clock(at, with_day)))
    for index, row in enumerate(rows):
        out.append(_lane(index, row, lines.get(row.get("host")), low, high, missing))
    out.append("</svg>")
    return "\n".join(out)


def _differences(row, status):
    count = _number((status or {}).get("VerifyDifferences"))
    if count is not None:
        return int(count)
    verified = str(row.get("verified") or "")
    return int(verified.split()[1]) if verified.startswith("differs ") and verified.split()[1].isdigit() else None


def _passes(row, status):
    status = status or {}
    passes, current = _number(status.get("Passes")), _number(status.get("Pass"))
    if passes is None:
        return None, ""
    if (row.get("result") in ("success", "success-with-differences", "success-with-errors", "already-migrated")
            or current is None or current >= passes):
        return passes, "%d" % passes
    return current, "%d of %d" % (current, passes)


def _cell(shown, value=None, numeric=False, cls=""):
    value = shown if value is None else value
    attrs = ' class="%s"' % cls if cls else (' class="num"' if numeric else "")
    return '<td data-v="%s"%s>%s</td>' % (_esc(value), attrs, _esc(shown))


def _table(rows, hosts):
    head = [("host", False), ("result", False), ("message", False), ("passes", True), ("data copied", True),
            ("mean throughput", True), ("downtime", True), ("last pass", True), ("verification", False),
            ("differences", True)]
    out = ['<table class="hosts"><thead><tr>']
    out += ['<th%s>%s</th>' % (' data-num="1"' if numeric else "", title) for title, numeric in head]
    out.append("</tr></thead><tbody>")
    for row in rows:
        status = hosts.get(row.get("host"), {}).get("status")
        copied, rate = _number(row.get("copied_kib")), _number(row.get("throughput_kibps"))
        downtime, last = _number(row.get("downtime_s")), _number(row.get("last_pass_s"))
        passes, passes_shown = _passes(row, status)
        differences = _differences(row, status)
        verdict = str(row.get("verified") or "").split(" ")[0]
        result = row.get("result", "")
        out.append('<tr data-host="%s">' % _esc(row.get("host", "")))
        out.append(_cell(row.get("host", "")))
        out.append('<td data-v="%s"><span class="chip" style="background:%s">%s</span></td>' % (
            _esc(result), _colour(result), _esc(result)))
        out.append(_cell(row.get("message", ""), cls="msg"))
        out.append(_cell(passes_shown, "" if passes is None else passes, True))
        out.append(_cell(_size(copied), "" if copied is None else copied, True))
        out.append(_cell(_size(rate) + "/s" if rate is not None else "", "" if rate is None else rate, True))
        out.append(_cell(_duration(downtime), "" if downtime is None else downtime, True))
        out.append(_cell(_duration(last), "" if last is None else last, True))
        out.append(_cell(verdict))
        out.append(_cell("" if differences is None else differences, None, True))
        out.append("</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def _totals(rows, ran, wall):
    """`ran`: the rows whose figures count; an already migrated host's line
    still carries the copy of its earlier run."""
    counts = {}
    for row in rows:
        counts[row.get("result", "")] = counts.get(row.get("result", ""), 0) + 1
    moved = sum(_number(r.get("copied_kib")) or 0 for r in ran)
    longest = max(ran, key=lambda r: _number(r.get("downtime_s")) or -1, default=None)
    longest_s = _number(longest.get("downtime_s")) if longest else None
    chips = "".join('<span class="chip" style="background:%s">%s %d</span>' % (_colour(k), _esc(k or "?"), n)
                    for k, n in sorted(counts.items()))
    cells = [("hosts", "%d" % len(rows), chips),
             ("data moved", _size(moved) if moved else "0", ""),
             ("longest downtime", _duration(longest_s) if longest_s is not None else "none",
              _esc(longest.get("host", "")) if longest_s is not None else ""),
             ("fleet wall time", _duration(wall) if wall is not None else "unknown", "")]
    return '<div class="totals">%s</div>' % "".join(
        '<div class="total"><span>%s</span><b>%s</b>%s</div>' % (title, _esc(value), below)
        for title, value, below in cells)


def _legend():
    items = [(GOOD, "success"), (READ, "done, with a message to read"), (BAD, "failed"),
             (HALTED, "stopped, interrupted, unreachable"),
             (BUSY, "running"), (IDLE, "not run")]
    out = ['<span><i style="background:%s"></i>%s</span>' % (c, t) for c, t in items]
    out.append('<span><i style="background:repeating-linear-gradient(45deg,#4a148c 0 2px,#fff 2px 4px)"></i>'
               'verification</span>')
    out.append('<span><i style="border:2px dashed #000;height:8px;width:12px"></i>cut-over window</span>')
    out.append('<span>lighter: preparing, reconfiguring and releasing; shades: copy passes; line: throughput</span>')
    return '<p class="legend">%s</p>' % "".join(out)


def render(rows, hosts, title, window=None, generated=None):
    """The page. `rows`: the summary's lines; `hosts`: per host name what
    read_host gives; `window`: the run's (start, end) in seconds since the
    epoch, outside which a host's older run is not drawn (None for the
    fleet's view, which draws each host's latest run)."""
    rows = sorted(rows, key=lambda r: str(r.get("host", "")))
    generated = generated if generated is not None else datetime.datetime.now(datetime.timezone.utc).timestamp()
    bounds = ((window[0] - FOLLOWED_REACH, window[1] + WINDOW_SLACK) if window
              else (generated - VIEW_REACH, generated + WINDOW_SLACK))
    lines = {}
    for row in rows:
        data = hosts.get(row.get("host")) or {}
        line = timeline(row, data.get("status"), data.get("samples") or (), bounds)
        if line and window and (line["end"] < window[0] - WINDOW_SLACK or line["start"] > window[1] + WINDOW_SLACK):
            line = None
        lines[row.get("host")] = line
    drawn = [line for line in lines.values() if line]
    if window:
        # The axis spans the hosts' runs; the playbook's own wall time also
        # holds its installs and checks.
        low, high = window
        wall = high - low
        if drawn:
            low, high = min(ln["start"] for ln in drawn), max(ln["end"] for ln in drawn)
    elif drawn:
        low, high = min(ln["start"] for ln in drawn), max(ln["end"] for ln in drawn)
        wall = high - low
    else:
        low = high = generated or 0
        wall = None
    if high - low < 10:
        high = low + 10
    return "\n".join([
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        # Nothing may load from anywhere, whatever ends up in the page.
        '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'; '
        'script-src \'sha256-%s\'">' % SCRIPT_HASH,
        "<title>%s</title>" % _esc(title),
        "<style>%s</style></head><body>" % STYLE,
        "<h1>%s</h1>" % _esc(title),
        '<p class="meta">%d hosts; written %s UTC; times on the axis in UTC</p>' % (len(rows), _clock(generated, True)),
        _totals(rows, [r for r in rows if not window or lines.get(r.get("host"))], wall),
        "<h2>Timeline and throughput</h2>",
        _legend(),
        _svg(rows, lines, low, high, "no run during this playbook run" if window else "no run recorded"),
        "<h2>Hosts</h2>",
        _table(rows, hosts),
        "<script>%s</script>" % SCRIPT,
        "</body></html>",
        "",
    ])


def write(path, rows, hosts, title, window=None):
    """Replaced in one step, like the CSV beside it."""
    tmp = path + ".tmp"
    # Like every file of the results tree: for its owner only.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with open(fd, "w", encoding="utf-8") as f:
        f.write(render(rows, hosts, title, window))
    os.replace(tmp, path)


def path_beside(csv_path):
    """report.html beside summary.csv; clean-report.html beside
    clean-summary.csv, status-report.html beside status.csv."""
    folder, name = os.path.split(csv_path)
    stem = name[:-len(".csv")] if name.endswith(".csv") else name
    stem = stem[:-len("summary")] if stem.endswith("summary") else stem + "-"
    return os.path.join(folder, stem + "report.html")
