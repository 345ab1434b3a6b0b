#!/usr/bin/env python3
"""The far side of the tunnel tests: an HTTP server on [::]:8080 and a UDP echo on [::]:9000
(both dual-stack).

HTTP paths: /file gives FILE_SIZE deterministic bytes; /ip gives the client's address as the
server saw it (the tunnel's own egress address when the core dialed from the physical interface).
The UDP echo answers each datagram with b"echo " + the datagram, from the address it was sent to.
"""
import http.server
import socket
import socketserver
import sys
import threading

FILE_SIZE = 1 << 20


def file_bytes():
    return bytes((i * 7 + i // 256) & 0xFF for i in range(FILE_SIZE))


BODY = file_bytes()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/file":
            body = BODY
        elif self.path == "/ip":
            host = self.client_address[0]
            if host.startswith("::ffff:"):
                host = host[len("::ffff:"):]
            body = host.encode()
        else:
            body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def udp_echo():
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
    s.bind(("::", 9000))
    while True:
        data, anc, _, peer = s.recvmsg(65535, socket.CMSG_SPACE(20))
        # Answer from the address the datagram was sent to, so a client with several
        # destinations can tell the replies apart.
        s.sendmsg([b"echo " + data], [(l, t, d) for (l, t, d) in anc if t == socket.IPV6_PKTINFO], 0, peer)


if __name__ == "__main__":
    threading.Thread(target=udp_echo, daemon=True).start()
    srv = Server(("::", 8080), Handler)
    print("ready", flush=True)
    srv.serve_forever()
