#!/usr/bin/python3
"""A DNS server that misbehaves on purpose, for the DNS client's tests (UDP and TCP on one port).

Listens on 127.0.0.1 and a free port, or on the address and port given as arguments. Prints its
port on the first line of stdout. Behaviour by the first label of the question:
  wrongid    a reply with another ID (6.6.6.6), then the right one (1.1.1.1)
  wrongq     a reply to another question (6.6.6.6), then the right one (1.1.1.1)
  spoof      a reply from another port (6.6.6.6), then the right one (1.1.1.1)
  servfail   SERVFAIL
  slow       the answer (3.3.3.3) after 1.5 seconds
  public     8.8.4.4 and 9.9.9.9
  private    10.0.0.7 and 8.8.4.4
  counter    10.9.0.N where N counts the queries for this name
  slowremote 10.202.0.10 (the network tests' remote service) after 0.5 seconds
  anything else: 192.0.2.1 / 2001:db8::1
"""
import socket
import struct
import sys
import threading
import time

from dnslib import AAAA, A, DNSRecord, QTYPE, RCODE, RR

host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((host, int(sys.argv[2]) if len(sys.argv) > 2 else 0))
port = udp.getsockname()[1]
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((host, port))
tcp.listen(16)
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
counts = {}
lock = threading.Lock()


def answer(q, *ips, ttl=60):
    r = q.reply()
    for ip in ips:
        if ":" in ip:
            if q.q.qtype == QTYPE.AAAA:
                r.add_answer(RR(q.q.qname, QTYPE.AAAA, rdata=AAAA(ip), ttl=ttl))
        elif q.q.qtype == QTYPE.A:
            r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(ip), ttl=ttl))
    return r.pack()


def handle(data, send, send_other):
    q = DNSRecord.parse(data)
    label = str(q.q.qname).split(".")[0].lower()
    if label == "wrongid":
        bad = DNSRecord.parse(answer(q, "6.6.6.6"))
        bad.header.id = (q.header.id + 1) & 0xFFFF
        send(bad.pack())
        send(answer(q, "1.1.1.1"))
    elif label == "wrongq":
        other_q = DNSRecord.question("other.test", QTYPE[q.q.qtype])
        other_q.header.id = q.header.id
        send(answer(other_q, "6.6.6.6"))
        send(answer(q, "1.1.1.1"))
    elif label == "spoof":
        send_other(answer(q, "6.6.6.6"))
        time.sleep(0.1)
        send(answer(q, "1.1.1.1"))
    elif label == "servfail":
        r = q.reply()
        r.header.rcode = RCODE.SERVFAIL
        send(r.pack())
    elif label == "slow":
        time.sleep(1.5)
        send(answer(q, "3.3.3.3"))
    elif label == "slowremote":
        time.sleep(0.5)
        send(answer(q, "10.202.0.10"))
    elif label == "public":
        send(answer(q, "8.8.4.4", "9.9.9.9"))
    elif label == "private":
        send(answer(q, "10.0.0.7", "8.8.4.4"))
    elif label == "counter":
        with lock:
            key = (str(q.q.qname).lower(), q.q.qtype)
            counts[key] = counts.get(key, 0) + 1
            n = counts[key]
        time.sleep(0.2)
        send(answer(q, f"10.9.0.{n}"))
    else:
        send(answer(q, "192.0.2.1", "2001:db8::1"))


def serve_udp():
    while True:
        data, peer = udp.recvfrom(65535)
        threading.Thread(target=handle, args=(data, lambda b, p=peer: udp.sendto(b, p),
                                              lambda b, p=peer: other.sendto(b, p)), daemon=True).start()


def serve_tcp_conn(conn):
    with conn:
        head = conn.recv(2, socket.MSG_WAITALL)
        if len(head) < 2:
            return
        (n,) = struct.unpack("!H", head)
        data = conn.recv(n, socket.MSG_WAITALL)
        handle(data, lambda b: conn.sendall(struct.pack("!H", len(b)) + b), lambda b: None)


def serve_tcp():
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=serve_tcp_conn, args=(conn,), daemon=True).start()


threading.Thread(target=serve_tcp, daemon=True).start()
print(port, flush=True)
try:
    serve_udp()
except KeyboardInterrupt:
    pass
