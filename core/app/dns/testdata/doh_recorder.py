#!/usr/bin/python3
"""A cleartext HTTP/2 (prior knowledge) DNS-over-HTTPS server that records what it is sent, for the
DNS client's tests.

Usage: doh_recorder.py RECORD_FILE. Prints its port on the first line of stdout. For every request
it appends one JSON line to RECORD_FILE: the request's header fields (pseudo-headers included, in
order), the DNS query's ID and the length of its EDNS0 padding option (-1 when absent). Every A
query is answered with 192.0.2.53, every other query with an empty answer; a name whose first
label is "wrongq" gets the answer to another name instead, and one whose first label is "stall"
gets no answer at all.
"""
import json
import socket
import sys
import threading

import dns.edns
import dns.message
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import h2.config
import h2.connection
import h2.events

record_file = sys.argv[1]
lock = threading.Lock()


def answer(body):
    q = dns.message.from_wire(body)
    padding = -1
    for opt in q.options:
        if opt.otype == dns.edns.PADDING:
            padding = len(opt.to_wire())
    if q.question[0].name.labels[0] == b"wrongq":
        q = dns.message.make_query("other.example.", dns.rdatatype.A)
    r = dns.message.make_response(q)
    question = q.question[0]
    if question.rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(question.name, 60, dns.rdataclass.IN, dns.rdatatype.A, "192.0.2.53"))
    return q.id, padding, r.to_wire()


def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    headers, bodies = {}, {}
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    headers[ev.stream_id] = ev.headers
                    bodies[ev.stream_id] = b""
                elif isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    if dns.message.from_wire(bodies[ev.stream_id]).question[0].name.labels[0] == b"stall":
                        continue
                    qid, padding, wire = answer(bodies[ev.stream_id])
                    with lock, open(record_file, "a") as f:
                        f.write(json.dumps({"headers": headers[ev.stream_id], "id": qid, "padding": padding}) + "\n")
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/dns-message"),
                                                     ("content-length", str(len(wire)))])
                    conn.send_data(ev.stream_id, wire, end_stream=True)
            sock.sendall(conn.data_to_send())
    except Exception:
        pass
    finally:
        sock.close()


ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", 0))
ls.listen(16)
print(ls.getsockname()[1], flush=True)
while True:
    s, _ = ls.accept()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
