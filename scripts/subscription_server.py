#!/usr/bin/env python3
"""Serves subscription documents over HTTPS, as a provider does: GET /sub/<name> answers with
the file DIR/<name> and the headers providers send (profile-title, subscription-userinfo,
profile-update-interval); any other path is 404. Prints "ready" once it listens.
usage: subscription_server.py ADDRESS PORT CERT KEY DIR
"""
import http.server
import os
import ssl
import sys

address, port, cert, key, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = self.path[len("/sub/"):] if self.path.startswith("/sub/") else ""
        path = os.path.join(root, name)
        if not name or "/" in name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Profile-Title", "Keelhaven demo")
        self.send_header("Subscription-Userinfo", "upload=0; download=0; total=0")
        self.send_header("Profile-Update-Interval", "12")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("subscription server: " + fmt % args + "\n")


server = http.server.ThreadingHTTPServer((address, port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
