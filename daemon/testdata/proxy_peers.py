#!/usr/bin/env python3
"""Services beside the proxy servers of the outbound peer tests, in the remote namespace.

A TCP echo on [::]:7000 that answers each connection with what it sent and, once the client has
half-closed, finishes its own direction (so a half-close is seen end to end). A fallback site on
127.0.0.1:8081 for the Trojan server: it writes the first line of each connection to the file
given as the first argument and answers "fallback site".
"""
import socket
import sys
import threading


def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)


def fallback(conn, log):
    with conn:
        conn.settimeout(5)
        data = b""
        try:
            while b"\n" not in data and len(data) < 4096:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        with open(log, "a") as f:
            f.write(data.split(b"\n")[0].decode(errors="replace").strip() + "\n")
        body = b"fallback site"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def serve(sock, handler, *args):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handler, args=(conn, *args), daemon=True).start()


if __name__ == "__main__":
    e = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    e.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    e.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    e.bind(("::", 7000))
    e.listen(16)
    f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    f.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    f.bind(("127.0.0.1", 8081))
    f.listen(16)
    threading.Thread(target=serve, args=(f, fallback, sys.argv[1]), daemon=True).start()
    print("ready", flush=True)
    serve(e, echo)
