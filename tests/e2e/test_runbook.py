"""The single-server runbook of the operator's README, followed as written:
the release tarball unpacked by the Quick start's own commands, then a
rehearsal and the cut-over with the settings the README gives, against the
simulated cloud. The settings and commands are read from the README, so that
the README and the program cannot drift apart unnoticed."""
import json
import re
import subprocess

import harness
from conftest import ROOT, VERSION
from test_operator_view import status_json

ARCH = "x86_64"
PACKAGE = f"lumaport-{VERSION}-linux-{ARCH}"

# A service that writes, as a database does: its pid in /run and its start
# log in /tmp, both left out of the copy.
START = """mkdir -p /srv/db
echo started >> /tmp/services.log
setsid sh -c 'i=0; while [ $i -lt 6000 ]; do echo "row $i" >> /srv/db/table; i=$((i+1)); sleep 0.1; done' \\
    </dev/null >/dev/null 2>&1 &
echo $! > /run/writer.pid
"""
STOP = """[ -s /run/writer.pid ] || exit 0
pid=$(cat /run/writer.pid)
kill "$pid" 2>/dev/null
while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
rm -f /run/writer.pid
"""


def section(readme, title):
    start = readme.index(f"\n{title}\n{'-' * len(title)}\n") + len(title) * 2 + 3
    end = re.search(r"\n\n\n", readme[start:])
    return readme[start:start + end.start()] if end else readme[start:]


def quick_start_commands(readme):
    """The Quick start's command lines, without their comments."""
    return [line.strip().split("  #")[0].strip() for line in section(readme, "Quick start").splitlines()
            if line.startswith("    ")]


def settings_after(text, lead):
    """The Client.Rsync members the README shows below `lead`."""
    lines = text[text.index(lead) + len(lead):].splitlines()[1:]
    taken, depth = [], 0
    for line in lines:
        if depth == 0 and not line.strip().startswith('"'):
            break
        taken.append(line.strip())
        depth += line.count("{") - line.count("}")
    return json.loads("{" + " ".join(taken).rstrip(",") + "}")


def in_chroot(m, script):
    done = subprocess.run(["chroot", str(m.root.path), "/bin/sh", "-ec", script],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done


def writer_runs(m):
    pid = m.root.host_path("/run/writer.pid")
    return pid.exists() and subprocess.run(["kill", "-0", pid.read_text().strip()]).returncode == 0


def sent_paths(rsync_log):
    """The files rsync sent because they differed on the VM, from its
    itemized log lines."""
    return {match.group(2) for match in re.finditer(r"\] <f(\S*) (.+)$", rsync_log, re.M)
            if set(match.group(1)) & set("+cst")}


def test_a_rehearsal_then_the_cut_over_as_the_readme_tells(migration, tmp_path):
    release = tmp_path / "release"
    done = subprocess.run([str(ROOT / "scripts" / "dist.sh"), "--no-build", "--arch", ARCH, "--out", str(release)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # The journal watches the tree whole, which an overlay root cannot offer.
    m = migration(install=False, copy_root=True)
    m.start_cloud()
    m.start_worker()
    (release / f"{PACKAGE}.tar.gz").rename(m.root.host_path(f"/root/{PACKAGE}.tar.gz"))

    subprocess.run(["tar", "-xzf", str(m.root.host_path(f"/root/{PACKAGE}.tar.gz")), "-C", str(tmp_path),
                    f"{PACKAGE}/README"], check=True, timeout=60)
    readme = (tmp_path / PACKAGE / "README").read_text()
    commands = quick_start_commands(readme)
    unpack = commands[:next(i for i, c in enumerate(commands) if c.startswith("vi "))]
    in_chroot(m, "\n".join(unpack).replace("/path/to/", "/root/"))
    # What the operator types into the two files ("vi" above).
    user = json.loads((m.program_dir / "user.json").read_text())
    user.update(SecretId=harness.SECRET_ID, SecretKey=harness.SECRET_KEY, Region="ap-testland",
                InstanceId=harness.INSTANCE_ID)
    m.write_user(user)
    client = m.client_json()
    client["Client"]["Net"]["Mode"] = 2
    # The test's root has no boot loader tools, which the source checks need.
    client["Client"]["Extra"]["IgnoreCheck"] = True

    runbook = section(readme, "Rehearsal, then cut-over")
    m.root.host_path("/opt/migrate/stop-services.sh").write_text(STOP)
    m.root.host_path("/opt/migrate/start-services.sh").write_text(START)
    for script in ("stop-services.sh", "start-services.sh"):
        m.root.host_path(f"/opt/migrate/{script}").chmod(0o700)
        assert f"/opt/migrate/{script}" in runbook
    in_chroot(m, "sh /opt/migrate/start-services.sh")

    # 1. The rehearsal: both scripts, "Formart" as the template leaves it.
    client["Client"]["Rsync"].update(settings_after(runbook, "1. The rehearsal. client.json, Client.Rsync"))
    m.write_client(client)
    assert "Formart" not in user
    ready = m.run("-preflight", argv0="./lumaport")
    assert (ready.returncode, ready.lines[-1]) == (0, "Ready to migrate."), ready
    rehearsal = m.run(argv0="./lumaport")

    assert rehearsal.returncode == 0 and rehearsal.lines[-1] == "Migrate successfully.", rehearsal
    assert any(line.startswith("The copy is identical to the source: ") for line in rehearsal.lines), rehearsal
    assert re.search(r"Services were stopped for \d\d:\d\d:\d\d \(pre-script to post-script\)\.", m.log_text())
    assert "DowntimeSeconds" in status_json(m)
    passes = int(re.search(r"Times of copy: (\d+)", m.log_text()).group(1))
    assert 3 <= passes <= 10
    # The post-script started the services again on the source.
    assert writer_runs(m)
    log_before, rsync_before = len(m.log_text()), len((m.program_dir / "rsync.log").read_text())

    # 3. The cut-over: the pre-script, an empty post-script, the VM's disks
    # kept. A run after the rehearsal's success is refused until "Result" is
    # cleared, and the refusal says that nothing is formatted.
    settings = settings_after(runbook, "3. The cut-over, in the window. client.json, Client.Rsync")
    assert settings["Scripts"]["PostScript"] == ""
    client = m.client_json()
    client["Client"]["Rsync"].update(settings)
    m.write_client(client)
    assert '"Formart": "false"' in runbook
    m.write_user(dict(user, Formart="false"))
    refused = m.run("-preflight", argv0="./lumaport")
    says = re.search(r"refusal of\s+a run after the rehearsal's\s+success says \"([^\"]+)\"", runbook).group(1)
    assert refused.returncode == 2 and any(" ".join(says.split()) in line for line in refused.lines), refused
    client["Migrate"]["Result"] = ""
    m.write_client(client)
    ready = m.run("-preflight", argv0="./lumaport")
    assert (ready.returncode, ready.lines[-1]) == (0, "Ready to migrate."), ready
    cutover = m.run(argv0="./lumaport")

    assert cutover.returncode == 0 and cutover.lines[-1] == "Migrate successfully.", cutover
    assert not any(line.startswith(("The pre-script", "rsync could not copy")) for line in cutover.lines), cutover
    assert any(line.startswith("The copy is identical to the source: ") for line in cutover.lines), cutover
    log = m.log_text()[log_before:]
    assert re.search(r"The copy was complete \d\d:\d\d:\d\d after the pre-script; the services stay stopped here\.",
                     log) and "Services were stopped for" not in log
    s = status_json(m)
    assert "CutoverSeconds" in s and "DowntimeSeconds" not in s, s
    # The services stay stopped: nothing ran the post-script.
    assert not writer_runs(m)
    assert m.root.host_path("/tmp/services.log").read_text() == "started\n" * 2
    assert m.tree_differences() == []
    # The VM kept the rehearsal's copy: only what changed since was sent.
    formats = [json.loads(r["body"]).get("Formart") for r in m.worker_records() if r["command"] == "init_server"]
    assert formats == ["true", "false"], formats
    rsync_log = (m.program_dir / "rsync.log").read_text()
    assert len(sent_paths(rsync_log[:rsync_before])) > 100
    assert sent_paths(rsync_log[rsync_before:]) == {"srv/db/table"}
