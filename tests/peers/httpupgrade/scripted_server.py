#!/usr/bin/python3
"""A scripted HTTP upgrade server for the HTTPUpgrade transport's tests.

Usage: scripted_server.py PORT LOG MODE

For each connection it reads the request head, then, by MODE:
  echo            answers 101 and "hello" in one segment, then echoes
  wait-early      first waits (up to 3 s) for payload sent after the request, then as echo
  status-200      answers "200 OK"
  bad-upgrade     answers 101 with "Upgrade: h2c"
  bad-connection  answers 101 with "Connection: keep-alive"
Each request is logged to LOG as one JSON line: the head, and the payload bytes that arrived
before the answer was sent. Prints "READY" when listening.
"""
import json
import socket
import sys
import threading

PORT, LOG, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
OK = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
ANSWERS = {
    "status-200": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    "bad-upgrade": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
    "bad-connection": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
}
lock = threading.Lock()


def serve(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, early = data.split(b"\r\n\r\n", 1)
    if MODE == "wait-early":
        conn.settimeout(3)
        try:
            while not early:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                early += chunk
        except socket.timeout:
            pass
        conn.settimeout(None)
    with lock, open(LOG, "a") as f:
        f.write(json.dumps({"head": head.decode("latin-1"), "early": len(early)}) + "\n")
    if MODE in ANSWERS:
        conn.sendall(ANSWERS[MODE])
        conn.close()
        return
    conn.sendall(OK + b"hello" + early)
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        conn.sendall(chunk)
    conn.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen(16)
    print("READY", flush=True)
    while True:
        conn, _ = s.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
