#!/usr/bin/python3
"""A gRPC server (python3-grpcio) with a generic bidirectional handler for the transport's tests.

Usage: tun_server.py PORT LOG SERVICE [--tls CERT KEY]

Methods of SERVICE (the path "/SERVICE/<method>"):
  Tun, TunMulti  echo every request message unchanged (Hunk and MultiHunk alike)
  Abort          ends the call with status INTERNAL after the first message
  Reset          resets the stream (the handler is cancelled) after the first message
One JSON line per call is appended to LOG: method, user-agent, authority, peer, and the number of
messages and bytes seen. Prints "READY" when listening.
"""
import json
import sys
import threading
from concurrent import futures

import grpc

PORT, LOG, SERVICE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()


def record(event):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(event) + "\n")


def make(method):
    def handler(requests, context):
        meta = {k: v for k, v in context.invocation_metadata()}
        details = context._rpc_event.call_details  # noqa: SLF001 - the authority as received
        event = {"method": method, "user-agent": meta.get("user-agent", ""),
                 "authority": details.host.decode(), "path": details.method.decode(),
                 "peer": context.peer(), "messages": 0, "bytes": 0, "empty": 0}
        try:
            for message in requests:
                event["messages"] += 1
                event["bytes"] += len(message)
                if not message:
                    event["empty"] += 1
                if method == "Abort":
                    context.abort(grpc.StatusCode.INTERNAL, "told to abort")
                if method == "Reset":
                    context.cancel()
                    return
                yield message
        finally:
            record(event)
    return grpc.stream_stream_rpc_method_handler(handler)




def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                         options=[("grpc.max_receive_message_length", 8 << 20),
                                  ("grpc.max_concurrent_streams", 4)])
    handlers = {m: make(m) for m in ("Tun", "TunMulti", "Abort", "Reset", "up", "down")}
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    address = "127.0.0.1:%d" % PORT
    if "--tls" in sys.argv:
        i = sys.argv.index("--tls")
        cert, key = open(sys.argv[i + 1], "rb").read(), open(sys.argv[i + 2], "rb").read()
        server.add_secure_port(address, grpc.ssl_server_credentials([(key, cert)]))
    else:
        server.add_insecure_port(address)
    server.start()
    print("READY", flush=True)
    server.wait_for_termination()


main()
