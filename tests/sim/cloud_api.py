#!/usr/bin/python3
"""Simulated cloud instance API (version 2017-03-12) on loopback.

    cloud_api.py --cert server.pem --key server.key --secret-id ID --secret-key KEY
                 [--listen 127.0.0.1] [--port 0] [--relay-port 0 | --no-relay]
                 [--instance ins-xxxxxxxx[:STATE]]... [--instances-json FILE]
                 [--ip 127.0.0.2] [--lan-ip 127.0.0.3] [--public-ip ADDR]...
                 [--data-disks N] [--system-disk GB] [--enter-seconds S]
                 [--public-host H] [--internal-host H]
                 [--control FILE] [--record FILE] [--ready-file FILE] [--max-seconds 300]

Listeners:
  HTTPS on --listen:--port with --cert/--key: requests are signed for the
  public host (default instance.nimboraapi.com).
  Plain HTTP on --listen:--relay-port (the relay that Client.Api.ProxyApiSvr
  names): requests are signed for the internal host (default
  instance.internal.nimboraapi.com).
  Port 0 picks a free port. Once both listen, the ports are printed as
  "READY {"https_port": P, "relay_port": R}" and written to --ready-file.

Every request must carry a valid signature: "GET" + host + "/?" + the query
as sent without "&Signature=...", HMAC-SHA256 under --secret-key, Base64,
then query-escaped. SecretKey and Domain must not be sent. A bare GET
without a query (the reachability probe) gets a MissingParameter envelope.

Instances (--instance may repeat; the state defaults to RUNNING):
  DescribeInstances  InstanceSet with InstanceId, InstanceState,
                     PublicIpAddresses, PrivateIpAddresses, SystemDisk,
                     DataDisks (an unknown id gives an empty set).
  LiveMigrateInstance  RUNNING/STOPPED -> ENTER_SERVICE_LIVE_MIGRATE for
                     --enter-seconds (0: straight on) -> SERVICE_LIVE_MIGRATE;
                     answers Ip (--ip), LanIp (--lan-ip) and a fresh random
                     Password.
  ExitLiveMigrateInstance  SERVICE_LIVE_MIGRATE -> RUNNING; in any other
                     state an UnsupportedOperation.InstanceState error whose
                     message names the state.
--instances-json FILE gives a JSON list of instance objects instead; each
may carry "Ip", "LanIp" and "EnterSeconds" beside the described members.

Failure injection: --control FILE is read at every request. It holds
  {"faults": [{"action": "DescribeInstances" | "*", "kind": KIND, ...}],
   "states": {"ins-xxxxxxxx": "STOPPED"}}
The first fault whose action matches applies, as long as it is in the file
("*" also matches the bare GET):
  error     error envelope; "code", "message", optional HTTP "status" (200)
  http500   status 500 with a JSON error envelope ("code", "message")
  notjson   status 200, body "body" (default an HTML page)
  slow      answer after "seconds" (default 30)
  slowbody  send the header and half the body, wait "seconds", then the rest
  drop      close the connection without any reply
"states" sets instance states whenever the file changes.

Every request is appended to --record as one JSON line: listener, path,
query, params (pairs in sent order), action, signature_ok, status, fault.
The process ends by itself after --max-seconds or when its parent dies.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

PUBLIC_HOST = "instance.nimboraapi.com"
INTERNAL_HOST = "instance.internal.nimboraapi.com"
REQUIRED = {
    "DescribeInstances": ["InstanceIds.0"],
    "LiveMigrateInstance": ["InstanceId", "ClientVersion", "SysInfo.OsType", "SysInfo.OsVersion"],
    "ExitLiveMigrateInstance": ["InstanceId", "MigrateResult"],
}
COMMON = ["Action", "Nonce", "Region", "SecretId", "SignatureMethod", "Timestamp", "Version"]


def sign(string_to_sign, secret_key):
    """The signature text as it appears after "&Signature="."""
    digest = hmac.new(secret_key.encode(), string_to_sign.encode(), hashlib.sha256).digest()
    return urllib.parse.quote_plus(base64.b64encode(digest).decode())


def split_query(query):
    pairs = []
    for part in query.split("&") if query else []:
        key, _, value = part.partition("=")
        pairs.append((key, value))
    return pairs


class Cloud:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.instances = {}
        self.control_mtime = None
        self.recorder = simlib.Recorder(args.record)
        if args.instances_json:
            with open(args.instances_json) as f:
                for item in json.load(f):
                    self.instances[item["InstanceId"]] = dict(item)
        for spec in args.instance or []:
            ident, _, state = spec.partition(":")
            self.instances[ident] = self._default_instance(ident, state or "RUNNING")

    def _default_instance(self, ident, state):
        a = self.args
        return {
            "InstanceId": ident,
            "InstanceState": state,
            "PublicIpAddresses": list(a.public_ip or []),
            "PrivateIpAddresses": [a.lan_ip],
            "SystemDisk": {"DiskType": "CLOUD_PREMIUM", "DiskSize": a.system_disk},
            "DataDisks": [{"DiskId": "disk-%08d" % (i + 1), "DiskSize": 50} for i in range(a.data_disks)],
            "Ip": a.ip,
            "LanIp": a.lan_ip,
            "EnterSeconds": a.enter_seconds,
        }

    def control(self):
        path = self.args.control
        if not path:
            return {}
        try:
            mtime = os.stat(path).st_mtime_ns
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return {}
        with self.lock:
            if mtime != self.control_mtime:
                self.control_mtime = mtime
                for ident, state in data.get("states", {}).items():
                    if ident in self.instances:
                        self.instances[ident]["InstanceState"] = state
                        self.instances[ident].pop("_ready_at", None)
        return data

    def fault_for(self, action):
        for fault in self.control().get("faults", []):
            if fault.get("action") in ("*", action):
                return fault
        return None

    def _tick(self, inst):
        ready = inst.get("_ready_at")
        if ready is not None and time.monotonic() >= ready:
            inst["InstanceState"] = "SERVICE_LIVE_MIGRATE"
            inst.pop("_ready_at")

    def act(self, action, params):
        """(status, reply) for a verified request."""
        for name in COMMON + REQUIRED.get(action, []):
            if name not in params:
                return error("MissingParameter", "The request is missing a required parameter `%s`." % name)
        if action not in REQUIRED:
            return error("InvalidAction", "The action %s is not supported." % action)
        with self.lock:
            if action == "DescribeInstances":
                inst = self.instances.get(params["InstanceIds.0"])
                if inst:
                    self._tick(inst)
                    shown = {k: v for k, v in inst.items() if k not in ("Ip", "LanIp", "EnterSeconds", "_ready_at")}
                    return ok({"InstanceSet": [shown], "TotalCount": 1})
                return ok({"InstanceSet": [], "TotalCount": 0})
            inst = self.instances.get(params["InstanceId"])
            if inst is None:
                return error("InvalidInstanceId.NotFound", "The instance %s does not exist." % params["InstanceId"])
            self._tick(inst)
            state = inst["InstanceState"]
            if action == "LiveMigrateInstance":
                if state not in ("RUNNING", "STOPPED"):
                    return error("UnsupportedOperation.InstanceState",
                                 "The instance state is %s, the operation is not supported." % state)
                enter = float(inst.get("EnterSeconds") or 0)
                if enter > 0:
                    inst["InstanceState"] = "ENTER_SERVICE_LIVE_MIGRATE"
                    inst["_ready_at"] = time.monotonic() + enter
                else:
                    inst["InstanceState"] = "SERVICE_LIVE_MIGRATE"
                return ok({"Ip": inst.get("Ip", ""), "LanIp": inst.get("LanIp", ""),
                           "Password": secrets.token_urlsafe(12)})
            if state != "SERVICE_LIVE_MIGRATE":
                return error("UnsupportedOperation.InstanceState",
                             "The instance state is %s, the operation is not supported." % state)
            inst["InstanceState"] = "RUNNING"
            inst["LastMigrateResult"] = params["MigrateResult"]
            return ok({})


def envelope(response):
    response = dict(response)
    response["RequestId"] = secrets.token_hex(8)
    return {"Response": response}


def ok(members):
    return 200, envelope(members)


def error(code, message, status=200):
    return status, envelope({"Error": {"Code": code, "Message": message}})


def make_handler(cloud, listener, host):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "cloudsim"

        def log_message(self, fmt, *args):
            pass

        def do_POST(self):
            self.do_GET()

        def do_GET(self):
            entry = {"listener": listener, "method": self.command, "path": self.path,
                     "headers": {k: v for k, v in self.headers.items()}}
            try:
                self._serve(entry)
            finally:
                self._record(entry)

        def _record(self, entry):
            # Written before the reply goes out, so that a test which got
            # the reply always finds the request recorded.
            if not entry.get("recorded"):
                entry["recorded"] = True
                cloud.recorder.write({k: v for k, v in entry.items() if k != "recorded"})

        def _serve(self, entry):
            path, _, query = self.path.partition("?")
            pairs = split_query(query)
            params = dict(pairs)
            entry.update(query=query, params=pairs, action=params.get("Action", ""))
            status, reply = None, None
            if query:
                status, reply = self._verify(entry, path, query, params)
            if status is None:
                fault = cloud.fault_for(entry["action"])
                if fault:
                    entry["fault"] = fault.get("kind")
                    return self._fault(entry, fault)
                if not query:
                    status, reply = error("MissingParameter", "The request is missing a required parameter `Action`.")
                else:
                    status, reply = cloud.act(entry["action"], params)
            self._reply(entry, status, reply)

        def _verify(self, entry, path, query, params):
            entry["signature_ok"] = False
            if path != "/":
                return error("InvalidParameter", "The path must be /.")
            for reserved in ("SecretKey", "Domain"):
                if reserved in params:
                    return error("InvalidParameter", "The parameter %s must not be sent." % reserved)
            if params.get("SecretId") != cloud.args.secret_id:
                return error("AuthFailure.SecretIdNotFound", "The SecretId is not found.")
            unsigned, sep, signature = query.rpartition("&Signature=")
            if not sep or "&" in signature:
                return error("AuthFailure.SignatureFailure", "The Signature must come last.")
            expected = sign("GET" + host + "/?" + unsigned, cloud.args.secret_key)
            if not hmac.compare_digest(expected, signature):
                return error("AuthFailure.SignatureFailure", "The provided credentials could not be validated.")
            entry["signature_ok"] = True
            return None, None

        def _fault(self, entry, fault):
            kind = fault.get("kind")
            if kind == "drop":
                self.close_connection = True
                entry["status"] = None
                return
            if kind == "slow":
                time.sleep(float(fault.get("seconds", 30)))
            if kind == "notjson":
                body = fault.get("body", "<html><body>Bad Gateway</body></html>").encode()
                return self._send(entry, 200, body)
            if kind == "http500":
                return self._reply(entry, *error(fault.get("code", "InternalError"),
                                                 fault.get("message", "An internal error has occurred."), 500))
            if kind == "slowbody":
                status, reply = cloud.act(entry["action"], dict(entry["params"]))
                body = json.dumps(reply).encode()
                half = len(body) // 2
                self._send(entry, status, body[:half], length=len(body))
                time.sleep(float(fault.get("seconds", 30)))
                try:
                    self.wfile.write(body[half:])
                except OSError:
                    pass
                return
            if kind == "error":
                return self._reply(entry, *error(fault.get("code", "InternalError"), fault.get("message", ""),
                                                 int(fault.get("status", 200))))
            status, reply = cloud.act(entry["action"], dict(entry["params"]))
            self._reply(entry, status, reply)

        def _reply(self, entry, status, reply):
            self._send(entry, status, json.dumps(reply).encode())

        def _send(self, entry, status, body, length=None):
            entry["status"] = status
            self._record(entry)
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(60)
        if self.tls is not None:
            # The handshake runs in the handler's thread, so a client that
            # never finishes it cannot stall the others.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--relay-port", type=int, default=0)
    p.add_argument("--no-relay", action="store_true")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--secret-id", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--public-host", default=PUBLIC_HOST)
    p.add_argument("--internal-host", default=INTERNAL_HOST)
    p.add_argument("--instance", action="append")
    p.add_argument("--instances-json")
    p.add_argument("--ip", default="127.0.0.2")
    p.add_argument("--lan-ip", default="127.0.0.3")
    p.add_argument("--public-ip", action="append")
    p.add_argument("--data-disks", type=int, default=0)
    p.add_argument("--system-disk", type=int, default=50)
    p.add_argument("--enter-seconds", type=float, default=0.0)
    p.add_argument("--control")
    simlib.add_common_options(p)
    args = p.parse_args()
    if not args.listen.startswith("127."):
        p.error("--listen must be a loopback address")
    simlib.stop_by_itself(args.max_seconds)

    cloud = Cloud(args)
    https = Server((args.listen, args.port), make_handler(cloud, "https", args.public_host))
    https.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    https.tls.load_cert_chain(args.cert, args.key)
    serve(https)
    ports = {"https_port": https.server_address[1]}
    if not args.no_relay:
        relay = Server((args.listen, args.relay_port), make_handler(cloud, "relay", args.internal_host))
        serve(relay)
        ports["relay_port"] = relay.server_address[1]
    simlib.announce(args.ready_file, ports)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
