#!/usr/bin/env python3
"""A small Shadowsocks server for the methods no Debian package serves: "none" (the address
header in the clear, then the raw stream; datagrams as the address header and the payload).

Written from the protocol description, independently of the client under test. TCP and UDP on
the same port; prints "listening" when ready and one line per relayed request.

usage: ss_server.py --listen ADDR --port N --method none
"""
import argparse
import asyncio
import socket
import struct
import sys


def parse_address(data, offset=0):
    """(host, port, bytes used) from an address block; only the low four bits of the type count."""
    kind = data[offset] & 0x0F
    if kind == 1:
        host = socket.inet_ntop(socket.AF_INET, data[offset + 1:offset + 5])
        end = offset + 5
    elif kind == 4:
        host = socket.inet_ntop(socket.AF_INET6, data[offset + 1:offset + 17])
        end = offset + 17
    elif kind == 3:
        n = data[offset + 1]
        host = data[offset + 2:offset + 2 + n].decode()
        end = offset + 2 + n
    else:
        raise ValueError("unknown address type %d" % kind)
    (port,) = struct.unpack(">H", data[end:end + 2])
    return host, port, end + 2 - offset


def encode_address(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        pass
    try:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    except OSError:
        name = host.encode()
        return b"\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


async def read_address(reader):
    head = await reader.readexactly(1)
    kind = head[0] & 0x0F
    if kind == 1:
        rest = await reader.readexactly(4 + 2)
    elif kind == 4:
        rest = await reader.readexactly(16 + 2)
    elif kind == 3:
        n = await reader.readexactly(1)
        rest = n + await reader.readexactly(n[0] + 2)
    else:
        raise ValueError("unknown address type %d" % kind)
    host, port, _ = parse_address(head + rest)
    return host, port


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass


async def serve_tcp(reader, writer):
    try:
        host, port = await read_address(reader)
    except (asyncio.IncompleteReadError, ValueError) as e:
        print("bad request:", e, flush=True)
        writer.close()
        return
    print("tcp to %s:%d" % (host, port), flush=True)
    try:
        up_reader, up_writer = await asyncio.open_connection(host, port)
    except OSError as e:
        print("connect failed:", e, flush=True)
        writer.close()
        return
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
    up_writer.close()
    writer.close()


class Udp(asyncio.DatagramProtocol):
    """Each client address gets one socket towards the targets; replies carry their source."""

    def __init__(self):
        self.sessions = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        try:
            host, port, used = parse_address(data)
        except (ValueError, IndexError, struct.error) as e:
            print("bad datagram:", e, flush=True)
            return
        print("udp to %s:%d" % (host, port), flush=True)
        sock = self.sessions.get(client)
        if sock is None:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.setblocking(False)
            self.sessions[client] = sock
            asyncio.get_running_loop().add_reader(sock.fileno(), self.reply, sock, client)
        target = socket.getaddrinfo(host, port, socket.AF_INET6, socket.SOCK_DGRAM, 0, socket.AI_V4MAPPED)[0][4]
        sock.sendto(data[used:], target)

    def reply(self, sock, client):
        try:
            data, source = sock.recvfrom(65535)
        except BlockingIOError:
            return
        host = source[0][7:] if source[0].startswith("::ffff:") else source[0]
        self.transport.sendto(encode_address(host, source[1]) + data, client)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="0.0.0.0")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--method", default="none")
    args = ap.parse_args()
    if args.method not in ("none", "plain"):
        sys.exit("unsupported method " + args.method)
    server = await asyncio.start_server(serve_tcp, args.listen, args.port)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(Udp, local_addr=(args.listen, args.port))
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
