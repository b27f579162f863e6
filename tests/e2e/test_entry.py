"""The entry point's own paths: version, usage, and the refusals and faults
that come before start-up."""
import json
import re
import subprocess

import pytest

from conftest import ROOT, VERSION, missing_prerequisite

BINARY = ROOT / "build" / "lumaport"
COLOUR = re.compile(r"\x1b\[0;0;3\dm|\x1b\[0m")
STAMP = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", re.M)


def plain(console):
    """Console text without colours and time stamps."""
    return STAMP.sub("", COLOUR.sub("", console))

USAGE = """Usage of {program}:
  -check
    \tCheck environment only
  -clean
    \tClean temporary data and exit ServiceLiveMigrate mode
  -log-file string
    \tSet log file
  -log-level int
    \tSet log level(1: ERROR; 2: INFO; 3: DEBUG) (default 2)
  -status
    \tShow the state of the last run from this directory
  -version
    \tShow version
"""


def run(cwd, *args):
    if not BINARY.exists():
        missing_prerequisite(f"{BINARY} not built")
    return subprocess.run([str(BINARY), *args], cwd=cwd, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("args", [["-version"], ["--version", "-check"], ["-version=true", "-clean"]])
def test_version_touches_nothing(tmp_path, args):
    out = run(tmp_path, *args)
    assert (out.returncode, out.stdout, out.stderr) == (0, f"{VERSION}\n", "")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args,first", [
    (["-nope"], "flag provided but not defined: -nope\n"),
    (["-log-level", "x"], 'invalid value "x" for flag -log-level: parse error\n'),
    (["clean"], "unexpected argument: clean\n"),
    (["-h"], ""),
])
def test_command_line_errors_print_usage_with_status_2(tmp_path, args, first):
    out = run(tmp_path, *args)
    assert out.returncode == 2
    assert out.stdout == ""
    assert out.stderr == first + USAGE.format(program=BINARY)


def test_missing_client_config_is_refused_with_status_0(tmp_path):
    out = run(tmp_path)
    assert out.returncode == 0
    assert out.stdout.startswith("\x1b[0;0;31m[")
    assert plain(out.stdout) == "Load client.json failed: open client.json: No such file or directory.\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("client,fault", [
    ({"Client": {"Extra": {"Daemon": "true"}, "Net": {"Mode": 0}}}, "`Client.Extra.Daemon` is string, not bool"),
    ({"Client": {"Extra": 5}}, "`Client.Extra` is number, not object"),
    ({"Client": "x"}, "`Client` is string, not object"),
])
def test_fault_before_start_up_ends_with_8(tmp_path, client, fault):
    (tmp_path / "client.json").write_text(json.dumps(client))
    out = run(tmp_path)
    assert out.returncode == 8
    first = plain(out.stdout).splitlines()[0]
    assert first == f"Something wrong happened: {fault}"
    assert json.loads((tmp_path / "client.json").read_text()) == client


def test_status_comes_after_version_and_before_every_other_kind_of_run(tmp_path):
    assert run(tmp_path, "-status", "-version").stdout == f"{VERSION}\n"
    # The program's own directory (the build directory here) holds no
    # status file: nothing has run from it.
    out = run(tmp_path, "-status", "-check", "-clean")
    assert (out.returncode, out.stdout, out.stderr) == (1, "No migration has run from this directory.\n", "")
    assert list(tmp_path.iterdir()) == []
