#!/usr/bin/env python3
"""Cleartext HTTP/2 test server (prior knowledge) on python3-h2 for the HTTP/2 client's tests.

Paths:
  /echo        answers 200 with the request body
  /hold        answers only when a later /goaway request arrives
  /goaway      sends GOAWAY naming the first held stream as the last one processed, then answers
               that held stream; every later stream is refused by the GOAWAY
  /big-header  answers 200 with a 100000-byte header
  /close       closes the connection without answering
  /early-hints answers 103 (with a "link" header), then 200 with "final"
  /stall       stops reading and answering on this connection (not even PINGs)
  anything else answers 200 with the path

Prints "READY <port>" once listening on 127.0.0.1 (port 0 picks one).
"""
import socket
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events


def goaway_frame(last_stream_id):
    payload = struct.pack(">II", last_stream_id, 0)
    return struct.pack(">I", len(payload))[1:] + bytes([7, 0]) + struct.pack(">I", 0) + payload


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.bodies = {}
        self.paths = {}
        self.pending = {}  # stream id -> bytes still to send
        self.held = []

    def respond(self, sid, body, headers=()):
        hdrs = [(b":status", b"200"), (b"content-length", str(len(body)).encode())] + list(headers)
        self.h2.send_headers(sid, hdrs, end_stream=not body)
        if body:
            self.pending[sid] = body
        self.flush_data()

    def flush_data(self):
        for sid in list(self.pending):
            data = self.pending[sid]
            while data:
                room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                if room <= 0:
                    break
                chunk, data = data[:room], data[room:]
                self.h2.send_data(sid, chunk, end_stream=not data)
            if data:
                self.pending[sid] = data
            else:
                del self.pending[sid]

    def handle(self, sid):
        path = self.paths[sid]
        if path == b"/echo":
            self.respond(sid, self.bodies[sid])
        elif path == b"/hold":
            self.held.append(sid)
        elif path == b"/goaway":
            last = self.held[0] if self.held else 0
            self.sock.sendall(self.h2.data_to_send() + goaway_frame(last))
            if self.held:
                self.respond(last, b"held answer")
        elif path == b"/big-header":
            self.respond(sid, b"big", [(b"x-big", b"a" * 100000)])
        elif path == b"/early-hints":
            self.h2.send_headers(sid, [(b":status", b"103"), (b"link", b"</style.css>; rel=preload")])
            self.respond(sid, b"final")
        elif path == b"/stall":
            self.sock.sendall(self.h2.data_to_send())
            time.sleep(3600)
        elif path == b"/close":
            self.sock.shutdown(socket.SHUT_RDWR)
            raise ConnectionError("closed on request")
        else:
            self.respond(sid, path)

    def run(self):
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    self.paths[ev.stream_id] = dict(ev.headers).get(b":path", b"/")
                    self.bodies[ev.stream_id] = b""
                elif isinstance(ev, h2.events.DataReceived):
                    self.bodies[ev.stream_id] += ev.data
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    self.pending.pop(ev.stream_id, None)
                elif isinstance(ev, h2.events.StreamEnded):
                    self.handle(ev.stream_id)
            self.flush_data()
            self.sock.sendall(self.h2.data_to_send())


def serve(sock):
    try:
        Conn(sock).run()
    except Exception:
        pass
    finally:
        sock.close()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    print("READY", ls.getsockname()[1], flush=True)
    while True:
        s, _ = ls.accept()
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
