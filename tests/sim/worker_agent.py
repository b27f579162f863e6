#!/usr/bin/python3
"""Simulated worker agent of a target instance in migration mode.

Answers the readiness probe (GET /) and the JSON commands prepare,
init_server, transmitted_size and after_sync (POST /) on plain HTTP.
init_server starts a real rsync daemon (module disk1 writing into --target)
on the same address. Must run as root (ports 80/443, chroot daemon).

Command line:
  worker_agent.py --address 127.0.0.5 --target DIR [options]

  --address IP          loopback address to listen on (several agents can
                        run side by side on different 127.0.0.x)
  --http-port N         port of the worker API (default 80)
  --rsync-port N        port of the rsync daemon (default 443)
  --target DIR          directory the daemon's module disk1 writes into
  --state-dir DIR       where the daemon's config, secrets and log go
                        (default: a new directory beside --target)
  --boot-delay SECONDS  requests arriving before this many seconds after
                        start get no answer (the instance is still booting)
  --fail COMMAND=MODE   make COMMAND (probe, prepare, init_server,
                        transmitted_size, after_sync) misbehave; repeatable:
                          refuse          {"Status":"FAIL"} without Message
                          refuse:JSON     {"Status":"FAIL","Message":JSON}
                                          (JSON that does not parse is used
                                          as a string)
                          http500         the normal answer with status 500
                          garbage         a body that is not JSON
                          hang            never answer
                          drop            close the connection unanswered
                          bad-echo        (probe) "server is ready" without "!"
  --rsync-password PW   start the rsync daemon at once with this password,
                        as init_server would (for tests of the transfer alone)
  --record FILE         append one JSON line per request: method, path,
                        headers, body (exact text), command
  --ready-file FILE     written once the worker API listens: its port as JSON
  --max-seconds N       stop after N seconds (default 300)

The agent prints "worker agent ready <address>:<port>" when it listens,
stops by itself after --max-seconds and as soon as its parent process is
gone, and takes its rsync daemon down with it.
"""

import argparse
import ctypes
import http.server
import json
import os
import queue
import select
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

import simlib

PR_SET_PDEATHSIG = 1


def die_with_parent():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except OSError:
        pass


class Agent:
    def __init__(self, opts):
        self.opts = opts
        self.started = time.monotonic()
        self.failures = {}
        for item in opts.fail:
            command, _, mode = item.partition("=")
            self.failures[command] = mode
        self.lock = threading.Lock()
        self.daemon = None
        self.requests = queue.Queue()
        self.state_dir = opts.state_dir or tempfile.mkdtemp(
            prefix="agent-", dir=os.path.dirname(os.path.abspath(opts.target)))
        os.makedirs(self.state_dir, exist_ok=True)

    def booted(self):
        return time.monotonic() - self.started >= self.opts.boot_delay

    def record(self, entry):
        if not self.opts.record:
            return
        with self.lock, open(self.opts.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    # The daemon is started from the main thread: a death signal set with
    # prctl fires when the creating *thread* ends, so a request thread
    # must not be its parent.
    def start_daemon(self, password):
        done = queue.Queue(maxsize=1)
        self.requests.put((password, done))
        return done.get(timeout=30)

    def _start_daemon_now(self, password):
        self.stop_daemon()
        secrets = os.path.join(self.state_dir, "rsyncd.secrets")
        if os.path.exists(secrets):
            os.unlink(secrets)
        fd = os.open(secrets, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("root:%s\n" % password)
        conf = os.path.join(self.state_dir, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write("log file = %s\n" % os.path.join(self.state_dir, "rsyncd.log"))
            f.write("[disk1]\n")
            f.write("path = %s\n" % os.path.abspath(self.opts.target))
            f.write("uid = 0\ngid = 0\nuse chroot = yes\nread only = false\n")
            f.write("auth users = root\nsecrets file = %s\n" % secrets)
        self.daemon = subprocess.Popen(
            ["rsync", "--daemon", "--no-detach", "--address=%s" % self.opts.address,
             "--port=%d" % self.opts.rsync_port, "--config=%s" % conf],
            stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.daemon.poll() is not None:
                return "rsync daemon exited with %d" % self.daemon.returncode
            try:
                socket.create_connection((self.opts.address, self.opts.rsync_port), timeout=1).close()
                return None
            except OSError:
                time.sleep(0.05)
        return "rsync daemon did not start listening"

    def stop_daemon(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        self.daemon = None

    def transmitted_kib(self):
        out = subprocess.run(["du", "-s", "-k", os.path.abspath(self.opts.target)],
                             capture_output=True, text=True).stdout
        return out.split()[0] if out.strip() else "0"

    def supervise(self):
        parent = os.getppid()
        deadline = self.started + self.opts.max_seconds
        while time.monotonic() < deadline and os.getppid() == parent:
            try:
                password, done = self.requests.get(timeout=0.2)
            except queue.Empty:
                continue
            try:
                done.put(self._start_daemon_now(password))
            except OSError as e:
                done.put(str(e))
        self.stop_daemon()


def make_handler(agent):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def hold(self, seconds):
            # Until the client gives up (EOF) or the time is over.
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                r, _, _ = select.select([self.connection], [], [], 0.1)
                if r and not self.connection.recv(1, socket.MSG_PEEK):
                    return

        def reply(self, command, answer):
            mode = agent.failures.get(command, "")
            if mode == "hang":
                self.hold(agent.opts.max_seconds)
                self.close_connection = True
                return
            if mode == "drop":
                self.close_connection = True
                return
            status = 200
            if mode == "http500":
                status = 500
            elif mode == "garbage":
                answer = None
            elif mode == "bad-echo":
                answer = {"Message": "server is ready"}
            elif mode == "refuse":
                answer = {"Status": "FAIL"}
            elif mode.startswith("refuse:"):
                text = mode[len("refuse:"):]
                try:
                    message = json.loads(text)
                except ValueError:
                    message = text
                answer = {"Status": "FAIL", "Message": message}
            body = b"this is not json" if answer is None else json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def booting(self):
            if agent.booted():
                return False
            self.hold(agent.opts.boot_delay)
            self.close_connection = True
            return True

        def do_GET(self):
            agent.record({"method": "GET", "path": self.path, "headers": dict(self.headers),
                          "body": "", "command": "probe"})
            if not self.booting():
                self.reply("probe", {"Message": "server is ready!"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode("utf-8", "surrogateescape")
            try:
                data = json.loads(raw)
                command = data.get("Command", "")
            except (ValueError, AttributeError):
                data, command = {}, ""
            agent.record({"method": "POST", "path": self.path, "headers": dict(self.headers),
                          "body": raw, "command": command})
            if self.booting():
                return
            answer = {"Status": "SUCCESS", "Message": "ok"}
            if agent.failures.get(command, "") in ("", "http500"):
                if command == "init_server":
                    problem = agent.start_daemon(str(data.get("Password", "")))
                    if problem:
                        answer = {"Status": "FAIL", "Message": problem}
                elif command == "transmitted_size":
                    answer = {"Status": "SUCCESS", "Message": agent.transmitted_kib() + "\n"}
                elif command not in ("prepare", "after_sync"):
                    answer = {"Status": "FAIL", "Message": "unknown command"}
            self.reply(command, answer)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description="simulated worker agent")
    p.add_argument("--address", required=True)
    p.add_argument("--http-port", type=int, default=80)
    p.add_argument("--rsync-port", type=int, default=443)
    p.add_argument("--target", required=True)
    p.add_argument("--state-dir")
    p.add_argument("--boot-delay", type=float, default=0)
    p.add_argument("--fail", action="append", default=[])
    p.add_argument("--rsync-password")
    p.add_argument("--record")
    p.add_argument("--ready-file")
    p.add_argument("--max-seconds", type=float, default=300)
    opts = p.parse_args()

    die_with_parent()
    os.makedirs(opts.target, exist_ok=True)
    agent = Agent(opts)
    if opts.rsync_password is not None:
        problem = agent._start_daemon_now(opts.rsync_password)
        if problem:
            sys.exit("worker agent: " + problem)
    server = Server((opts.address, opts.http_port), make_handler(agent))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("worker agent ready %s:%d" % (opts.address, opts.http_port), flush=True)
    if opts.ready_file:
        simlib.write_ready(opts.ready_file, {"http_port": opts.http_port})
    try:
        agent.supervise()
    finally:
        agent.stop_daemon()


if __name__ == "__main__":
    main()
