#!/usr/bin/env python3
"""A WebDAV front for tests: forwards every request to a backend, records the
method, path, x-secret and x-os-uuid headers of each, refuses PUT with 403 while the
file <control>/deny_put exists, and holds every PUT (a share that is slow to take
uploads) while <control>/hold_put exists.

usage: webdav_header_proxy.py LISTEN_PORT BACKEND_PORT CONTROL_DIR
"""
import http.client
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LISTEN, BACKEND, CONTROL = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
LOG = os.path.join(CONTROL, "requests.log")


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self):
        data = self.body()
        with open(LOG, "a") as f:
            f.write("%s %s %s os-uuid=%s\n" % (self.command, self.path, self.headers.get("x-secret", "-"),
                                                self.headers.get("x-os-uuid", "-")))
        while self.command == "PUT" and os.path.exists(os.path.join(CONTROL, "hold_put")):
            time.sleep(0.05)
        if self.command == "PUT" and os.path.exists(os.path.join(CONTROL, "deny_put")):
            msg = b"Forbidden by test"
            self.send_response(403)
            self.send_header("Content-Length", str(len(msg)))
            self.end_headers()
            self.wfile.write(msg)
            return
        conn = http.client.HTTPConnection("127.0.0.1", BACKEND, timeout=60)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("transfer-encoding", "content-length", "connection")}
        headers["Content-Length"] = str(len(data))
        conn.request(self.command, self.path, body=data, headers=headers)
        resp = conn.getresponse()
        payload = resp.read()
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ("transfer-encoding", "content-length", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        conn.close()

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", LISTEN), Proxy).serve_forever()
