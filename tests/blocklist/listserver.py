#!/usr/bin/env python3
"""A block list server for the tests: serves the files of a directory with
ETag and Last-Modified and answers conditional requests with 304; /slow
never answers, /endless streams without end, /status/N answers N,
/moved redirects to /drop.txt. Each answer's status goes to DIR/log.
Usage: listserver.py DIR [CERT KEY]; prints its port once listening."""
import hashlib
import http.server
import os
import ssl
import sys
import time
from email.utils import formatdate, parsedate_to_datetime

root = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        with open(os.path.join(root, "log"), "a") as log:
            log.write("%s %d\n" % (self.path, status))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/slow":
            time.sleep(3600)
        if self.path == "/endless":
            self.send_response(200)
            self.end_headers()
            chunk = b"192.0.2.1\n" * 10000
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:  # the client has had enough
                return
        if self.path.startswith("/status/"):
            return self.answer(int(self.path[8:]))
        if self.path == "/moved":
            return self.answer(302, headers=[("Location", "/drop.txt")])
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            return self.answer(404)
        body = open(path, "rb").read()
        etag = '"%s"' % hashlib.sha1(body).hexdigest()
        mtime = int(os.path.getmtime(path))
        headers = [("ETag", etag), ("Last-Modified", formatdate(mtime, usegmt=True))]
        if self.headers.get("If-None-Match") == etag:
            return self.answer(304, headers=headers)
        since = self.headers.get("If-Modified-Since")
        if since and not self.headers.get("If-None-Match"):
            if mtime <= parsedate_to_datetime(since).timestamp():
                return self.answer(304, headers=headers)
        self.answer(200, body, headers)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Clients that hang up are what the tests do; anything else is said.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
