"""The leak finder itself: every encoding of a secret that a careless log line
could produce must be found, and unrelated text must not be flagged."""
import base64
import os
import urllib.parse

import pytest

from secret_scan import assert_no_leaks, assert_private, find_leaks

KEY = "~~~Qx7/k+Zp&w=3<Lm>9aRt!vB2%nC8y"
SECRETS = {"SecretKey": KEY, "empty": ""}


@pytest.mark.parametrize(
    "text, form",
    [
        (f"user.json: {{\"SecretKey\": \"{KEY}\"}}", "clear"),
        ("GET /?SecretKey=" + urllib.parse.quote(KEY, safe="") + "&x=1", "url-encoded"),
        ("q=" + urllib.parse.quote_plus(KEY, safe="") + "&", "url-encoded (+)"),
        ("q=" + urllib.parse.quote(KEY, safe="").lower(), "url-encoded lower-case"),
        ("body " + base64.b64encode(KEY.encode()).decode(), "base64"),
        # Basic credentials: the secret sits behind "user:" inside the encoded text.
        ("Proxy-Authorization: Basic " + base64.b64encode(b"u:" + KEY.encode()).decode(), "base64 at offset 2"),
        ("Basic " + base64.b64encode(b"proxyuser:" + KEY.encode()).decode(), "base64 at offset 1"),
        ("t=" + base64.urlsafe_b64encode(b"abc" + KEY.encode()).decode(), "url-safe base64 at offset 0"),
        ('{"k": "' + KEY.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e") + '"}',
         "JSON-escaped (HTML-safe)"),
        ('"' + KEY.replace("/", "\\/") + '"', "JSON-escaped (slash)"),
    ],
)
def test_finds_every_encoding(text, form):
    leaks = find_leaks(text, SECRETS)
    assert leaks, text
    assert {name for name, _ in leaks} == {"SecretKey"}
    if form:
        assert ("SecretKey", form) in leaks


def test_masked_and_unrelated_text_is_clean():
    masked = KEY[:2] + "*" * 20 + KEY[-2:]
    texts = {
        "log": f"user.json: {{\"SecretKey\": \"{masked}\"}}".encode(),
        "console": "Load user.json successfully.\n" + base64.b64encode(os.urandom(4096)).decode(),
    }
    assert_no_leaks(texts, SECRETS)


def test_assert_private(tmp_path):
    f = tmp_path / "pwd.txt"
    assert_private(f)  # absent is fine
    f.write_text("x")
    f.chmod(0o600)
    assert_private(f)
    f.chmod(0o640)
    with pytest.raises(AssertionError, match=r"pwd.txt has mode -rw-r-----"):
        assert_private(f)
