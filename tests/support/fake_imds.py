#!/usr/bin/env python3
"""A test-only instance-metadata service on 127.0.0.1: a session token
(PUT /latest/api/token), then the role list and the role's credentials, each
only with the token. Writes its port to --port-file; stops by itself."""
import argparse
import http.server
import json
import os
import threading

TOKEN = "imds-token-123"


class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, code, body):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        if self.path == "/latest/api/token" and self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.reply(200, TOKEN)
        self.reply(400, "")

    def do_GET(self):
        if self.headers.get("X-aws-ec2-metadata-token") != TOKEN:
            return self.reply(401, "")
        if self.path == "/latest/meta-data/iam/security-credentials/":
            return self.reply(200, "velk-role\n")
        if self.path == "/latest/meta-data/iam/security-credentials/velk-role":
            return self.reply(200, json.dumps({"Code": "Success", "AccessKeyId": "ASIAIMDS",
                                               "SecretAccessKey": "imds-secret", "Token": "imds-session",
                                               "Expiration": "2099-01-01T00:00:00Z"}))
        self.reply(404, "")


p = argparse.ArgumentParser()
p.add_argument("--port-file", required=True)
a = p.parse_args()
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(a.port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(a.port_file + ".tmp", a.port_file)
threading.Timer(120, lambda: os._exit(0)).start()
srv.serve_forever()
