"""Watches every migration of the end-to-end suite: after each run of the
program, pwd.txt (and client.json, once the program has written it) must be
private to its owner; when the migration closes, its console output and every
file the program left in its folder must hold no secret in any encoding.
Used by every test of the suite through conftest.py."""
import contextlib
import json
import os

import pytest

from secret_scan import assert_private, find_leaks, read_texts

# Files that hold secrets on purpose; they are checked for their modes only.
HOLDERS = {"user.json", "client.json", ".client.json.tmp", "pwd.txt", "lumaport"}


def _client_secrets(text):
    with contextlib.suppress(ValueError, AttributeError, TypeError):
        client = json.loads(text).get("Client", {})
        yield client.get("Rsync", {}).get("Password", "")
        yield client.get("Net", {}).get("Proxy", {}).get("Password", "")


class Watch:
    """What one migration has shown so far, and the secrets it has met."""

    def __init__(self):
        self.secrets = {}
        self.consoles = []
        self.before = None

    def learn(self, m):
        found = [m.user.get("SecretKey", ""), *_client_secrets(json.dumps(m.client))]
        with contextlib.suppress(OSError):
            found += _client_secrets(m.client_json_text())
        # The transfer password is made up by the simulated cloud; the
        # simulated worker keeps it in its daemon's secrets file.
        for path in m.workdir.glob("*/rsyncd.secrets"):
            with contextlib.suppress(OSError):
                found.append(path.read_text().partition(":")[2].strip())
        for secret in filter(None, found):
            self.secrets.setdefault(secret, f"secret #{len(self.secrets) + 1}")


def _stamp(path):
    with contextlib.suppress(OSError):
        st = os.stat(path)
        return st.st_mtime_ns, st.st_ino
    return None


try:
    import harness
except ImportError:  # not in the tree yet: nothing to watch
    harness = None


@pytest.fixture(autouse=True)
def no_secret_in_clear(monkeypatch):
    if harness is None:
        yield
        return
    watches = {}
    problems = []
    popen, wait, close = harness.Migration._popen, harness.Migration.wait, harness.Migration.close

    def watch(m):
        return watches.setdefault(id(m), Watch())

    def checked_popen(self, args, *more, **launch):
        w = watch(self)
        w.learn(self)
        w.before = _stamp(self.program_dir / "client.json")
        return popen(self, args, *more, **launch)

    def checked_wait(self, timeout=180):
        result = wait(self, timeout)
        w = watch(self)
        w.learn(self)
        w.consoles.append(result.stdout + result.stderr)
        try:
            assert_private(self.program_dir / "pwd.txt")
            assert_private(self.program_dir / ".client.json.tmp")
            if _stamp(self.program_dir / "client.json") != w.before:
                assert_private(self.program_dir / "client.json")
        except AssertionError as e:
            problems.append(str(e))
        return result

    def checked_close(self):
        w = watch(self)
        if self.root is not None and self.root.path.exists():
            w.learn(self)
            texts = {f"console of run {i + 1}": text for i, text in enumerate(w.consoles)}
            texts.update(read_texts(self.program_dir, skip=HOLDERS))
            names = {label: secret for secret, label in w.secrets.items()}
            for where, text in texts.items():
                problems.extend(f"{name} ({form}) in {where}" for name, form in find_leaks(text, names))
        close(self)

    monkeypatch.setattr(harness.Migration, "_popen", checked_popen)
    monkeypatch.setattr(harness.Migration, "wait", checked_wait)
    monkeypatch.setattr(harness.Migration, "close", checked_close)
    yield
    assert not problems, "secrets exposed: " + "; ".join(problems)
