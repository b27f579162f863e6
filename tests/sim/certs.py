#!/usr/bin/python3
"""Makes a throw-away test CA and certificates signed by it with the openssl
command line tool.

    certs.py DIR [--name NAME]...

writes into DIR:
    ca.pem, ca.key          the test CA
    server.pem, server.key  a server certificate for every --name (host
                            names or IP addresses; default
                            instance.nimboraapi.com and 127.0.0.1)
    other.pem, other.key    a certificate from the same CA for
                            wrong.example.test only (a name mismatch)
    rogue.pem, rogue.key    a self-signed certificate for the same names as
                            server.pem (an untrusted chain)
"""

import argparse
import ipaddress
import os
import subprocess
import tempfile

DEFAULT_NAMES = ["instance.nimboraapi.com", "127.0.0.1"]


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def _key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path)


def _alt_names(names):
    items = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            items.append("IP:" + name)
        except ValueError:
            items.append("DNS:" + name)
    return ",".join(items)


def make_ca(directory):
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    _key(key)
    _openssl("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "3", "-subj", "/CN=lumaport test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_leaf(directory, stem, names, ca=None):
    """A server certificate for `names`, signed by `ca` (cert, key) or
    self-signed when ca is None."""
    cert, key = os.path.join(directory, stem + ".pem"), os.path.join(directory, stem + ".key")
    _key(key)
    ext = ("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=" + _alt_names(names) + "\n")
    with tempfile.TemporaryDirectory() as tmp:
        ext_file = os.path.join(tmp, "ext.cnf")
        csr = os.path.join(tmp, "req.csr")
        with open(ext_file, "w") as f:
            f.write(ext)
        _openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + names[0])
        if ca is None:
            _openssl("x509", "-req", "-in", csr, "-key", key, "-out", cert, "-days", "3", "-extfile", ext_file)
        else:
            _openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
                     "-out", cert, "-days", "3", "-extfile", ext_file)
    return cert, key


def make_all(directory, names=None):
    names = names or DEFAULT_NAMES
    os.makedirs(directory, exist_ok=True)
    ca = make_ca(directory)
    make_leaf(directory, "server", names, ca)
    make_leaf(directory, "other", ["wrong.example.test"], ca)
    make_leaf(directory, "rogue", names)
    return directory


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--name", action="append", help="name for server.pem (repeatable)")
    args = parser.parse_args()
    make_all(args.dir, args.name)
    print(args.dir)


if __name__ == "__main__":
    main()
