#!/usr/bin/env python3
"""A small HTTPS server of the notify tests: records every request it gets
as one JSON line, answers with the statuses it is told, hangs when told to,
and with --abuse-key checks the report call's documented shape.

  recorder.py PORTFILE LOG CERT KEY [--statuses 503,200] [--hang] [--abuse-key K]
"""
import ipaddress
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

portfile, logpath, cert, key = sys.argv[1:5]
opts = sys.argv[5:]
statuses = [200]
hang = "--hang" in opts
abuse_key = None
for i, o in enumerate(opts):
    if o == "--statuses":
        statuses = [int(s) for s in opts[i + 1].split(",")]
    if o == "--abuse-key":
        abuse_key = opts[i + 1]
lock = threading.Lock()
count = [0]


def abuse_problem(method, path, headers, body):
    """What is wrong with a request against AbuseIPDB's v2 API, or None."""
    if headers.get("key") != abuse_key:
        return 401, "missing or wrong Key header"
    if "application/json" not in headers.get("accept", ""):
        return 422, "Accept must be application/json"
    url = urllib.parse.urlsplit(path)
    if method == "GET" and url.path == "/api/v2/check":
        q = urllib.parse.parse_qs(url.query)
        ipaddress.ip_address(q["ipAddress"][0])
        return None
    if method != "POST" or url.path != "/api/v2/report":
        return 404, "no such endpoint"
    if not headers.get("content-type", "").startswith("application/x-www-form-urlencoded"):
        return 422, "the body must be a form"
    form = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=True)
    if set(form) - {"ip", "categories", "comment", "timestamp"}:
        return 422, "unknown field"
    try:
        ipaddress.ip_address(form["ip"][0])
    except (KeyError, ValueError):
        return 422, "ip is required and must be an address"
    cats = form.get("categories", [""])[0].split(",")
    if not all(c.isdigit() and 1 <= int(c) <= 23 for c in cats):
        return 422, "categories must be numbers 1-23"
    if len(form.get("comment", [""])[0]) > 1024:
        return 422, "comment too long"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        headers = {k.lower(): v for k, v in self.headers.items()}
        with lock:
            index = count[0]
            count[0] += 1
            with open(logpath, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": headers, "body": body}) + "\n")
        if hang:
            time.sleep(3600)
        status, answer = statuses[min(index, len(statuses) - 1)], b'{"ok":true}'
        if abuse_key is not None:
            problem = abuse_problem(self.command, self.path, headers, body)
            if problem:
                status, answer = problem[0], json.dumps({"errors": [{"detail": problem[1]}]}).encode()
            else:
                answer = json.dumps({"data": {"ipAddress": "x", "abuseConfidenceScore": 0}}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = handle_any
    do_GET = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
