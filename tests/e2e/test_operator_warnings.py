"""What an operator must hear although the run succeeds: a pre-script that
failed, files that rsync could not copy, and the cut-over time when no
post-script starts the services again; and a failing pre-script that stops
the copy when asked to (Client.Rsync.Scripts.StopOnFailure)."""
from test_migration import STOPPED, online
from test_operator_view import status_command, status_json

# rsync as the source has it, but every copy pass ends as one that could not
# read a few files: exit 23 after naming them, the way rsync does.
UNREADABLE = ["/srv/locked-1", "/srv/locked-2", "/srv/locked-3", "/srv/locked-4"]
RSYNC_23 = ('#!/bin/sh\ncase " $* " in *" --dry-run "*) exec /usr/bin/rsync "$@";; esac\n'
            '/usr/bin/rsync "$@" || exit $?\n'
            + "".join(f'echo \'rsync: [sender] send_files failed to open "{p}": Permission denied (13)\' >&2\n'
                      for p in UNREADABLE)
            + "echo 'rsync error: some files/attrs were not transferred (see previous errors) (code 23)' >&2\n"
            "exit 23\n")


def scripts(m, pre, post=None):
    m.root.host_path("/root/pre.sh").write_text(pre)
    if post is not None:
        m.root.host_path("/root/post.sh").write_text(post)
    return {"PreScript": "/root/pre.sh", "PostScript": "/root/post.sh" if post is not None else ""}


def test_a_failed_pre_script_and_uncopied_files_are_never_a_silent_success(migration):
    m = online(migration, Client__Rsync__Count=2)
    tree = m.client_json()
    tree["Client"]["Rsync"]["Scripts"] = scripts(m, "exit 3\n")
    m.write_client(tree)
    wrapper = m.root.host_path("/usr/local/bin/rsync")
    wrapper.write_text(RSYNC_23)
    wrapper.chmod(0o755)

    result = m.run()

    assert result.returncode == 0, result
    lines = result.lines
    failed = "The pre-script[/root/pre.sh] failed with status 3: the services it stops may still be running."
    uncopied = ("rsync could not copy 4 paths on the last pass (see rsync.log): /srv/locked-1, /srv/locked-2, "
                "/srv/locked-3, ...")
    final = ("The pre-script failed with status 3: the copy was made while the services it stops may have been "
             "running.")
    assert failed in lines and uncopied in lines, result
    # The last words before the success are the warning.
    assert lines.index(failed) < lines.index(uncopied) < lines.index(final) == lines.index("Migrate successfully.") - 1
    s = status_json(m)
    assert (s["State"], s["PreScriptStatus"], s["UncopiedPaths"]) == ("success", 3, 4), s
    # No post-script: the figure is the time until the copy was complete.
    assert s["CutoverSeconds"] >= 0 and "DowntimeSeconds" not in s, s
    assert "; the services stay stopped here." in m.log_text()
    code, text = status_command(m)
    assert code == 0 and "Pre-script: failed with status 3\n" in text and \
        "Last pass: rsync could not copy 4 paths (see rsync.log)\n" in text, text


def test_a_failed_pre_script_stops_the_copy_resumably_when_asked(migration):
    m = online(migration, Client__Rsync__Count=3)
    tree = m.client_json()
    tree["Client"]["Rsync"]["Scripts"] = dict(scripts(m, "exit 4\n", "touch /tmp/post.ran\n"), StopOnFailure=True)
    m.write_client(tree)

    stopped = m.run()

    assert stopped.returncode == 6, stopped
    assert ("Files transmission stopped: the pre-script did not succeed (Client.Rsync.Scripts.StopOnFailure); mend "
            "it and run again to resume.") in stopped.lines, stopped
    assert m.root.host_path("/tmp/post.ran").exists()
    assert m.client_json()["Migrate"]["State"] == STOPPED
    assert status_json(m)["PreScriptStatus"] == 4

    m.root.host_path("/root/pre.sh").write_text("exit 0\n")
    resumed = m.run()

    assert resumed.returncode == 0 and "Migrate successfully." in resumed.lines, resumed
    assert not any(line.startswith("The pre-script") for line in resumed.lines), resumed
    assert "PreScriptStatus" not in status_json(m)
    assert m.tree_differences() == []
