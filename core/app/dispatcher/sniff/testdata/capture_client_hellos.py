#!/usr/bin/env python3
"""Records the first TLS record (the ClientHello) that real clients send, as sniffer fixtures.

Listens on loopback, lets `openssl s_client` and `curl` connect with a server name, stores the
bytes of the first complete TLS record of each connection and closes it. Run from this directory:
    ./capture_client_hellos.py
"""
import socket
import subprocess
import threading

NAME = "www.example.test"


def capture(client_cmd, out_path):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    got = {}

    def serve():
        conn, _ = srv.accept()
        data = b""
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        got["data"] = data[: 5 + int.from_bytes(data[3:5], "big")]
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    cmd = [a.replace("PORT", str(port)) for a in client_cmd]
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=20, check=False)
    t.join(timeout=20)
    srv.close()
    with open(out_path, "wb") as f:
        f.write(got["data"])
    print(out_path, len(got["data"]), "bytes")


capture(["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", NAME],
        "openssl_client_hello.bin")
capture(["curl", "-s", "--max-time", "5", "--resolve", f"{NAME}:PORT:127.0.0.1",
         f"https://{NAME}:PORT/"], "curl_client_hello.bin")
