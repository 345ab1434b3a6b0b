#!/usr/bin/python3
"""A WebSocket echo server (python3-websockets) for the transport's tests.

Usage: echo_server.py PORT LOG [--omit-subprotocol]

Early data carried in Sec-WebSocket-Protocol (unpadded URL-safe Base64) is decoded and echoed
first as one binary message; then every message is echoed. With --omit-subprotocol the answer
carries no Sec-WebSocket-Protocol (a server that accepts early data without confirming it).
One JSON line per event is appended to LOG: "open" (path, headers in order, early data length),
"message" (length), "ping", "close" (the code the client sent). Prints "READY" when listening.
"""
import asyncio
import base64
import json
import sys

from websockets.legacy.server import WebSocketServerProtocol, serve

PORT = int(sys.argv[1])
LOG = sys.argv[2]
OMIT = "--omit-subprotocol" in sys.argv[3:]


def record(event):
    with open(LOG, "a") as f:
        f.write(json.dumps(event) + "\n")


def decode_early(value):
    if not value:
        return b""
    return base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))


class Protocol(WebSocketServerProtocol):
    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        if OMIT or not client_subprotocols:
            return None
        return client_subprotocols[0]

    async def pong(self, data=b""):
        record({"event": "ping", "length": len(data)})
        await super().pong(data)


async def handler(ws, path):
    headers = [[k, v] for k, v in ws.request_headers.raw_items()]
    early = decode_early(ws.request_headers.get("Sec-WebSocket-Protocol", ""))
    record({"event": "open", "path": path, "headers": headers, "early": len(early),
            "subprotocol": ws.subprotocol})
    try:
        if early:
            await ws.send(early)
        async for message in ws:
            data = message if isinstance(message, bytes) else message.encode()
            record({"event": "message", "length": len(data), "binary": isinstance(message, bytes)})
            await ws.send(data)
    except Exception as e:  # noqa: BLE001 - the close code is what the tests look at
        record({"event": "error", "text": str(e)})
    record({"event": "close", "code": ws.close_code})


async def main():
    async with serve(handler, "127.0.0.1", PORT, create_protocol=Protocol, subprotocols=["keelhaven"], max_size=None, ping_interval=None):
        print("READY", flush=True)
        await asyncio.Future()


asyncio.run(main())
