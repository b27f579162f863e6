"""Finds secrets that leaked into console output, log files or any other text
a run leaves behind: in clear, percent-encoded, Base64-encoded (also inside a
longer Base64 text such as a Basic credential) and JSON-escaped.

    leaks = find_leaks(text, {"SecretKey": key, "rsync password": pw})
    assert_no_leaks({"console": out, **read_texts(run_dir)}, secrets)
    assert_private(run_dir / "client.json")
"""
import base64
import json
import os
import pathlib
import stat
import urllib.parse

# Shorter fragments of a Base64 text turn up by chance in random data.
MIN_FRAGMENT = 8


def _base64_fragments(secret: bytes):
    """The part of a Base64 text that encodes `secret` wherever it starts in
    the encoded data: one fragment for each of the three alignments."""
    for shift in range(3):
        data = b"\0" * shift + secret
        encoded = base64.b64encode(data).decode()
        # Characters that also carry bits of the bytes before or after the
        # secret differ from one text to the next: cut them off.
        start = -(-shift * 4 // 3)
        end = len(data) * 8 // 6
        fragment = encoded[start:end]
        if len(fragment) >= MIN_FRAGMENT:
            yield fragment


def forms(secret: str):
    """{form name: text} of the ways a secret can show up in a text."""
    raw = secret.encode()
    found = {"clear": secret}
    for name, encoder in (("url-encoded", urllib.parse.quote), ("url-encoded (+)", urllib.parse.quote_plus)):
        text = encoder(secret, safe="")
        if text != secret:
            found[name] = text
            found[name + " lower-case"] = text.lower()
    escaped = json.dumps(secret, ensure_ascii=False)[1:-1]
    # The written forms of this program's JSON escape "<", ">" and "&"; other
    # writers escape "/" or every non-ASCII character.
    variants = {
        "JSON-escaped": escaped,
        "JSON-escaped (HTML-safe)": escaped.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"),
        "JSON-escaped (slash)": escaped.replace("/", "\\/"),
        "JSON-escaped (ASCII)": json.dumps(secret)[1:-1],
    }
    for name, text in variants.items():
        if text != secret and text not in found.values():
            found[name] = text
    whole = base64.b64encode(raw).decode()
    found["base64"] = whole
    for i, fragment in enumerate(_base64_fragments(raw)):
        found[f"base64 at offset {i}"] = fragment
        urlsafe = fragment.replace("+", "-").replace("/", "_")
        if urlsafe != fragment:
            found[f"url-safe base64 at offset {i}"] = urlsafe
    return found


def find_leaks(text, secrets):
    """[(secret name, form)] for every form of every non-empty secret in
    `text` (str or bytes)."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    leaks = []
    for name, secret in secrets.items():
        if not secret:
            continue
        for form, needle in forms(secret).items():
            if needle in text:
                leaks.append((name, form))
    return leaks


def read_texts(directory, skip=()):
    """{relative path: content} of every regular file below `directory`,
    except those named in `skip` (file names, such as the configuration
    files that hold the secrets on purpose)."""
    directory = pathlib.Path(directory)
    texts = {}
    for path in sorted(directory.rglob("*")):
        if path.is_symlink() or not path.is_file() or path.name in skip:
            continue
        texts[str(path.relative_to(directory))] = path.read_bytes()
    return texts


def assert_no_leaks(texts, secrets):
    """`texts`: {where: str or bytes}. Fails naming every leak found."""
    leaks = [f"{name} {form} in {where}" for where, text in texts.items() for name, form in find_leaks(text, secrets)]
    assert not leaks, "secrets leaked: " + "; ".join(leaks)


def assert_private(path):
    """The file, when it exists, is readable by its owner alone."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    assert mode & (stat.S_IRWXG | stat.S_IRWXO) == 0, f"{path} has mode {stat.filemode(mode)}"
