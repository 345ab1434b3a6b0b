#!/usr/bin/env python3
"""Captures real ClientHellos of Debian's chromium and firefox-esr on loopback.

Run by hand (the browsers are not a build or test dependency); the output is committed as test
data so that tests compare the engine's "chrome" and "firefox" shapes against real browsers:

    tools/tls_capture/capture_hellos.py --out core/transport/internet/tls/testdata/hellos \
        --runs 5

For each browser and run: a fresh profile directory, a local TLS listener on 127.0.0.1 and ::1,
the browser started headless towards https://capture.keelhaven.test:PORT/ (the name is mapped to
loopback inside the browser, so the hello carries a server name). The listener reads the first
ClientHello, stores the raw handshake message as hex, answers with a fatal handshake_failure
alert and closes; the browser is then stopped. Several runs show what varies between hellos
(GREASE values, extension order, key shares); the tests compare an order-independent normal form.
"""
import argparse
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "capture.keelhaven.test"


def read_client_hello(conn, timeout):
    """Reads TLS records until one whole handshake message is assembled; returns its bytes."""
    conn.settimeout(timeout)
    data = b""
    hs = b""
    while True:
        while len(data) < 5:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError("connection closed before a ClientHello")
            data += chunk
        rlen = int.from_bytes(data[3:5], "big")
        while len(data) < 5 + rlen:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError("connection closed inside a record")
            data += chunk
        if data[0] != 0x16:
            raise ValueError("first record is not a handshake record: type %d" % data[0])
        hs += data[5:5 + rlen]
        data = data[5 + rlen:]
        if len(hs) >= 4:
            mlen = int.from_bytes(hs[1:4], "big")
            if len(hs) >= 4 + mlen:
                if hs[0] != 1:
                    raise ValueError("first handshake message is not a ClientHello")
                return hs[:4 + mlen]


def listeners():
    socks = []
    for family, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socks.append(s)
    socks[0].bind(("127.0.0.1", 0))
    port = socks[0].getsockname()[1]
    try:
        socks[1].bind(("::1", port))
    except OSError:
        socks[1].close()
        socks = socks[:1]
    for s in socks:
        s.listen(16)
    return socks, port


def firefox_profile(directory):
    prefs = {
        "network.dns.localDomains": '"%s"' % HOST,
        "network.trr.mode": "5",
        "browser.shell.checkDefaultBrowser": "false",
        "browser.startup.homepage_override.mstone": '"ignore"',
        "datareporting.policy.dataSubmissionEnabled": "false",
        "datareporting.healthreport.uploadEnabled": "false",
        "toolkit.telemetry.enabled": "false",
        "app.update.enabled": "false",
        "app.normandy.enabled": "false",
        "extensions.update.enabled": "false",
        "browser.safebrowsing.malware.enabled": "false",
        "browser.safebrowsing.phishing.enabled": "false",
        "network.captive-portal-service.enabled": "false",
        "network.connectivity-service.enabled": "false",
        "browser.region.network.url": '""',
        "services.settings.server": '"http://127.0.0.1:9/"',
    }
    with open(os.path.join(directory, "user.js"), "w") as f:
        for k, v in prefs.items():
            f.write('user_pref("%s", %s);\n' % (k, v))


def browser_command(browser, profile, url):
    if browser == "chromium":
        return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile,
                "--host-resolver-rules=MAP %s 127.0.0.1" % HOST, url]
    firefox_profile(profile)
    return ["firefox-esr", "--headless", "--no-remote", "--profile", profile, url]


def browser_version(browser):
    exe = "chromium" if browser == "chromium" else "firefox-esr"
    out = subprocess.run([exe, "--version"], capture_output=True, text=True).stdout
    return out.strip().splitlines()[0] if out.strip() else "unknown"


def capture_one(browser, timeout):
    socks, port = listeners()
    profile = tempfile.mkdtemp(prefix="kh-capture-%s-" % browser)
    url = "https://%s:%d/" % (HOST, port)
    proc = subprocess.Popen(browser_command(browser, profile, url), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("%s made no connection" % browser)
            ready, _, _ = select.select(socks, [], [], left)
            if not ready:
                continue
            conn, _ = ready[0].accept()
            with conn:
                try:
                    hello = read_client_hello(conn, timeout)
                except (EOFError, ValueError, socket.timeout):
                    continue  # a stray connection (preconnect) without a hello: wait for the next
                # Fatal alert handshake_failure, so the browser gives up instead of retrying.
                conn.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]))
                return hello
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
        for s in socks:
            s.close()
        shutil.rmtree(profile, ignore_errors=True)


def extension_ids(hello):
    """Extension types of a ClientHello handshake message, in order (for the variation summary)."""
    p = 4 + 2 + 32
    p += 1 + hello[p]
    p += 2 + int.from_bytes(hello[p:p + 2], "big")
    p += 1 + hello[p]
    end = p + 2 + int.from_bytes(hello[p:p + 2], "big")
    p += 2
    ids = []
    while p < end:
        t = int.from_bytes(hello[p:p + 2], "big")
        ln = int.from_bytes(hello[p + 2:p + 4], "big")
        ids.append("GREASE" if (t & 0x0f0f) == 0x0a0a and (t >> 8) == (t & 0xff) else str(t))
        p += 4 + ln
    return ids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--browsers", default="chromium,firefox")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for browser in args.browsers.split(","):
        version = browser_version(browser)
        orders = set()
        for i in range(args.runs):
            hello = capture_one(browser, args.timeout)
            name = os.path.join(args.out, "%s-%d.hex" % (browser, i + 1))
            with open(name, "w") as f:
                f.write("# %s\n" % version)
                f.write(hello.hex() + "\n")
            orders.add(" ".join(extension_ids(hello)))
            print("%s run %d: %d bytes -> %s" % (browser, i + 1, len(hello), name))
        with open(os.path.join(args.out, "%s.version" % browser), "w") as f:
            f.write(version + "\n")
        print("%s: %s; %d distinct extension orders in %d runs" % (browser, version, len(orders),
                                                                    args.runs))
        for o in sorted(orders):
            print("  " + o)
    return 0


if __name__ == "__main__":
    sys.exit(main())
