#!/usr/bin/env python3
"""A test-only forwarding HTTP proxy that logs every request and can inject
faults. Clients reach it through HTTP_PROXY (absolute request URIs), or
directly with --target HOST:PORT (origin-form requests forwarded there).

Faults, each applied to requests whose "METHOD PATH" matches --match:
  --fail N --status S   answer the first N matching requests with status S
                        (--error-size pads that error reply to so many bytes,
                        --reply-body gives its body instead of an S3 error)
  --hang                never answer matching requests (until the client gives up)
  --cut N               forward, but cut the reply body after N bytes
  --early               answer 200 at once, before reading the request body,
                        then read the body (all of it, or --early-read N bytes
                        and close the connection); logs "EARLY <bytes read>"

The port it listens on is written to --port-file once it is ready; each
request is appended to --log as "METHOD URL" (one line).
"""
import argparse
import http.client
import http.server
import re
import socketserver
import sys
import threading
import time
import urllib.parse

args = None
lock = threading.Lock()
matched = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def _target(self):
        if self.path.startswith("http://"):
            u = urllib.parse.urlsplit(self.path)
            path = u.path + ("?" + u.query if u.query else "")
            return u.hostname, u.port or 80, path
        host, port = args.target.rsplit(":", 1)
        return host, int(port), self.path

    def _early(self):
        reply = b"early"
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("ETag", '"early"')
        self.end_headers()
        self.wfile.write(reply)
        self.wfile.flush()
        length = int(self.headers.get("Content-Length") or 0)
        want = length if args.early_read is None else min(length, args.early_read)
        got = 0
        while got < want:
            chunk = self.rfile.read(min(65536, want - got))
            if not chunk:
                break
            got += len(chunk)
        with open(args.log, "a") as f:
            f.write(f"{self.command} {self.path}\nEARLY {got}\n")
        if got < length:
            self.close_connection = True

    def _handle(self):
        global matched
        if args.early and re.search(args.match, f"{self.command} {self._target()[2]}"):
            self._early()
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(args.log, "a") as f:
            f.write(f"{self.command} {self.path}\n")
        host, port, path = self._target()
        fault = False
        if re.search(args.match, f"{self.command} {path}"):
            with lock:
                matched += 1
                n = matched
            fault = args.hang or (args.fail and n <= args.fail)
        if fault and args.hang:
            time.sleep(60)
            return
        if fault:
            msg = f"<Error><Code>InjectedFault</Code><Message>injected {args.status}</Message></Error>".encode()
            if args.reply_body is not None:
                msg = args.reply_body.encode()
            if args.error_size > len(msg):
                msg += b" " * (args.error_size - len(msg))
            self.send_response(args.status)
            self.send_header("Content-Length", str(len(msg)))
            self.end_headers()
            self.wfile.write(msg)
            return
        conn = http.client.HTTPConnection(host, port, timeout=120)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("proxy-connection", "connection")}
        conn.request(self.command, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() in ("transfer-encoding", "connection", "content-length"):
                continue
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            if args.cut is not None and re.search(args.match, f"{self.command} {path}"):
                self.wfile.write(data[: args.cut])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(data)
        conn.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--target", default="")
    p.add_argument("--match", default=".")
    p.add_argument("--fail", type=int, default=0)
    p.add_argument("--status", type=int, default=500)
    p.add_argument("--error-size", type=int, default=0)
    p.add_argument("--reply-body", default=None)
    p.add_argument("--hang", action="store_true")
    p.add_argument("--cut", type=int, default=None)
    p.add_argument("--early", action="store_true")
    p.add_argument("--early-read", type=int, default=None)
    p.add_argument("--lifetime", type=float, default=600, help="seconds before it stops by itself")
    args = p.parse_args()
    open(args.log, "a").close()
    srv = Server(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
