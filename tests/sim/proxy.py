#!/usr/bin/python3
"""A small HTTP proxy for tests, on loopback.

    proxy.py [--listen 127.0.0.1] [--port 0] [--user U --password P]
             [--map HOST=IP]... [--record FILE] [--ready-file FILE] [--max-seconds 300]

Plain requests in absolute form ("GET http://host:port/path HTTP/1.1") are
forwarded; "CONNECT host:port" opens a tunnel. With --user and --password,
a request without the matching "Proxy-Authorization: Basic ..." header gets
407. --map points a host name at an address (the proxy resolves names, so a
test can send "instance.nimboraapi.com" to the simulated API); only
loopback destinations are ever connected. Each request is appended to
--record as a JSON line: method, target, proxy_authorization (the header as
received, or null), status. Prints "READY {"port": P}" once listening and
ends by itself after --max-seconds or when its parent dies.
"""

import argparse
import base64
import ipaddress
import os
import select
import socket
import socketserver
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402


class Handler(socketserver.StreamRequestHandler):
    timeout = 60
    # Unbuffered, so that no byte meant for the tunnel sits in a reader.
    rbufsize = 0

    def handle(self):
        head = self.rfile.readline(65537).decode("latin-1")
        parts = head.split()
        if len(parts) != 3:
            return
        method, target, _ = parts
        headers = []
        while True:
            line = self.rfile.readline(65537).decode("latin-1")
            if line in ("\r\n", "\n", ""):
                break
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        auth = next((v for n, v in headers if n.lower() == "proxy-authorization"), None)
        entry = {"method": method, "target": target, "proxy_authorization": auth}
        try:
            self._serve(entry, method, target, headers, auth)
        finally:
            self._record(entry)

    def _record(self, entry):
        # Written before the client hears back, so that a test which got
        # its reply always finds the request recorded.
        if not entry.get("recorded"):
            entry["recorded"] = True
            self.server.recorder.write({k: v for k, v in entry.items() if k != "recorded"})

    def _answer(self, entry, status, reason):
        entry["status"] = status
        self._record(entry)
        self.wfile.write(("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                          % (status, reason)).encode())

    def _destination(self, host, port):
        address = self.server.hosts.get(host, host)
        try:
            if not ipaddress.ip_address(address).is_loopback:
                return None
        except ValueError:
            return None
        return address, port

    def _serve(self, entry, method, target, headers, auth):
        if self.server.credentials and auth != self.server.credentials:
            entry["status"] = 407
            self._record(entry)
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            return
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            dest = self._destination(host.strip("[]"), int(port or 443))
            if dest is None:
                return self._answer(entry, 403, "Forbidden")
            try:
                upstream = socket.create_connection(dest, timeout=10)
            except OSError:
                return self._answer(entry, 502, "Bad Gateway")
            entry["status"] = 200
            self._record(entry)
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            self._pipe(upstream)
            return
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            return self._answer(entry, 400, "Bad Request")
        dest = self._destination(url.hostname, url.port or 80)
        if dest is None:
            return self._answer(entry, 403, "Forbidden")
        length = int(next((v for n, v in headers if n.lower() == "content-length"), "0"))
        body = b""
        while len(body) < length:
            chunk = self.rfile.read(length - len(body))
            if not chunk:
                break
            body += chunk
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        lines = ["%s %s HTTP/1.1" % (method, path)]
        lines += ["%s: %s" % (n, v) for n, v in headers if n.lower() != "proxy-authorization"]
        try:
            upstream = socket.create_connection(dest, timeout=10)
        except OSError:
            return self._answer(entry, 502, "Bad Gateway")
        entry["status"] = "forwarded"
        self._record(entry)
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        self._pipe(upstream)

    def _pipe(self, upstream):
        client = self.connection
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([client, upstream], [], [], 1)
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (upstream if sock is client else client).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--map", action="append", default=[])
    simlib.add_common_options(p)
    args = p.parse_args()
    if not args.listen.startswith("127."):
        p.error("--listen must be a loopback address")
    simlib.stop_by_itself(args.max_seconds)

    server = Server((args.listen, args.port), Handler)
    server.recorder = simlib.Recorder(args.record)
    server.hosts = dict(item.split("=", 1) for item in args.map)
    server.credentials = None
    if args.user is not None and args.password is not None:
        token = base64.b64encode((args.user + ":" + args.password).encode()).decode()
        server.credentials = "Basic " + token
    simlib.announce(args.ready_file, {"port": server.server_address[1]})
    server.serve_forever()


if __name__ == "__main__":
    main()
