"""Unusual and hostile surroundings: a source root whose name service names
modules that a static program cannot load, no trusted CA at all, a cloud
endpoint with a certificate that must be refused, and proxy variables in
the environment that must not be followed."""
import shutil
import subprocess

import pytest

import harness
from secret_scan import assert_no_leaks

BUNDLES = ["etc/ssl/certs", "etc/pki", "etc/ssl/cert.pem", "etc/ssl/ca-bundle.pem", "usr/share/ca-certificates",
           "usr/local/share/ca-certificates"]
REFUSED = ["Clean temporary data failed.", "Please execute '--clean' option manually."]


def assert_refused(m):
    """The forced clean-up cannot reach the cloud and says so; not one
    request reached it."""
    clean = m.run("-clean")
    assert clean.returncode == 0, clean
    assert all(line in clean.lines for line in REFUSED), clean
    assert "HTTP Request Failed: " in m.log_text()
    assert [a for a in m.cloud_requests() if a] == [], "a request got through unverified"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def bad_certificate(ca, directory, kind):
    """(cert, key) for the API host that a verifying client must refuse."""
    directory.mkdir(exist_ok=True)
    key, csr, cert = directory / f"{kind}.key", directory / f"{kind}.csr", directory / f"{kind}.pem"
    name = "wrong.example.test" if kind == "wrong-name" else harness.API_HOST
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(csr))
    if kind == "self-signed":
        openssl("x509", "-req", "-in", str(csr), "-signkey", str(key), "-days", "2", "-out", str(cert),
                "-extfile", str(_extensions(directory, name)))
        return cert, key
    (directory / "index.txt").write_text("")
    (directory / "serial").write_text("1000\n")
    config = directory / "ca.cnf"
    config.write_text(
        f"[ca]\ndefault_ca = test\n[test]\ndatabase = {directory}/index.txt\nnew_certs_dir = {directory}\n"
        f"serial = {directory}/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
        "[any]\ncommonName = supplied\n")
    # An expired certificate is otherwise sound: right name, trusted issuer.
    dates = ["-startdate", "200101000000Z", "-enddate", "210101000000Z"] if kind == "expired" else ["-days", "2"]
    openssl("ca", "-batch", "-config", str(config), "-cert", str(ca.ca_cert), "-keyfile", str(ca.dir / "ca.key"),
            "-in", str(csr), "-out", str(cert), "-notext", "-extfile", str(_extensions(directory, name)), *dates)
    return cert, key


def _extensions(directory, name):
    path = directory / "ext.cnf"
    path.write_text(f"subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    return path


def test_name_service_modules_a_static_program_cannot_load(migration):
    m = migration()
    (m.root.host_path("/etc/nsswitch.conf")).write_text(
        "passwd:         files systemd\ngroup:          files systemd\nshadow:         files\n"
        "hosts:          files mdns4_minimal [NOTFOUND=return] dns\n")
    m.start_cloud()
    m.start_worker()
    check = m.run("-check")
    assert "Please run in root permission." not in check.lines, check
    # Root is the effective uid 0, whatever the user database calls it.
    passwd = m.root.host_path("/etc/passwd")
    original = passwd.read_text()
    passwd.write_text(original.replace("root:x:0:0:", "toor:x:0:0:", 1))
    renamed = m.run("-check")
    passwd.write_text(original)
    assert "Please run in root permission." not in renamed.lines, renamed
    assert renamed.lines[-1:] == ["Check environment successfully."], renamed
    clean = m.run("-clean")
    assert clean.returncode == 0, clean
    assert "Clean temporary data successfully." in clean.lines, clean
    assert "DescribeInstances" in m.cloud_requests()


def test_no_trusted_certificate_anywhere_refuses_instead_of_skipping_verification(migration):
    m = migration()
    for rel in BUNDLES:
        path = m.root.host_path(rel)
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        elif path.exists() or path.is_symlink():
            path.unlink()
    m.start_cloud()
    assert_refused(m)


@pytest.mark.parametrize("kind", ["expired", "wrong-name", "self-signed"])
def test_untrustworthy_cloud_certificate_is_refused(migration, kind):
    m = migration()
    cert, key = bad_certificate(m.ca, m.workdir / "bad-cert", kind)
    # The simulated cloud takes the last --cert/--key given.
    m.start_cloud("--cert", str(cert), "--key", str(key))
    assert_refused(m)


def test_proxy_variables_of_the_environment_are_ignored(migration, monkeypatch):
    m = migration()
    m.start_cloud()
    # Nothing listens there: a client that followed these would fail.
    dead = f"http://{m.proxy_addr}:9"
    variables = {name: dead for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                          "ALL_PROXY")}
    popen = harness.subprocess.Popen

    def with_proxy_variables(*args, **kwargs):
        kwargs["env"] = {**(kwargs.get("env") or {}), **variables}
        return popen(*args, **kwargs)

    monkeypatch.setattr(harness.subprocess, "Popen", with_proxy_variables)
    clean = m.run("-clean")
    assert clean.returncode == 0, clean
    assert "Clean temporary data successfully." in clean.lines, clean


def test_proxy_credentials_reach_the_proxy_only(migration):
    password = "Px/pass+w0rd&<more>"
    proxy = {"Ip": "", "Port": 3128, "User": "migrator", "Password": password}
    m = migration(mode=3, client=harness.default_client(3, proxy=proxy))
    proxy["Ip"] = m.proxy_addr
    m.write_client(harness.default_client(3, proxy=proxy))
    m.start_cloud()
    m.start_proxy("--user", "migrator", "--password", password)
    clean = m.run("-clean")
    assert clean.returncode == 0, clean
    assert "Clean temporary data successfully." in clean.lines, clean
    assert any(r["proxy_authorization"] and r["status"] == 200 for r in m.proxy_records()), m.proxy_records()
    assert_no_leaks({"console": clean.stdout + clean.stderr, "log": m.log_text()}, {"proxy password": password})
