#!/usr/bin/env python3
"""A small Shadowsocks server for the methods no Debian package serves: "none" (the address
header in the clear, then the raw stream; datagrams as the address header and the payload) and
the 2022 edition ("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
"2022-blake3-chacha20-poly1305").

Written from the protocol descriptions, independently of the client under test: AES-GCM,
ChaCha20-Poly1305 and AES come from python3-cryptography, XChaCha20 is built here on its
HChaCha20 step, and BLAKE3 key derivation is the b3sum tool's. TCP and UDP on the same port;
prints "listening" when ready and one line per relayed request or refused one.

usage: ss_server.py --listen ADDR --port N --method METHOD [--key BASE64]
"""
import argparse
import asyncio
import base64
import os
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

SUBKEY_CONTEXT = "shadowsocks 2022 session subkey"
METHODS_2022 = {"2022-blake3-aes-128-gcm": 16, "2022-blake3-aes-256-gcm": 32, "2022-blake3-chacha20-poly1305": 32}
MAX_TIME_DIFFERENCE = 30


def derive_key(material, size):
    return subprocess.run(["b3sum", "--derive-key", SUBKEY_CONTEXT, "--raw", "-l", str(size)],
                          input=material, capture_output=True, check=True).stdout


def rotl(v, n):
    return ((v << n) & 0xFFFFFFFF) | (v >> (32 - n))


def hchacha20(key, nonce16):
    st = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))

    def qr(a, b, c, d):
        st[a] = (st[a] + st[b]) & 0xFFFFFFFF; st[d] = rotl(st[d] ^ st[a], 16)
        st[c] = (st[c] + st[d]) & 0xFFFFFFFF; st[b] = rotl(st[b] ^ st[c], 12)
        st[a] = (st[a] + st[b]) & 0xFFFFFFFF; st[d] = rotl(st[d] ^ st[a], 8)
        st[c] = (st[c] + st[d]) & 0xFFFFFFFF; st[b] = rotl(st[b] ^ st[c], 7)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<8I", *(st[0:4] + st[12:16]))


def xchacha_seal(key, nonce24, plain):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, None)


def xchacha_open(key, nonce24, sealed):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).decrypt(b"\0" * 4 + nonce24[16:], sealed, None)


def aead_for(method, subkey):
    return ChaCha20Poly1305(subkey) if "chacha20" in method else AESGCM(subkey)


class Counter:
    """An AEAD under one subkey with the 12-byte little-endian counter nonce."""

    def __init__(self, aead):
        self.aead = aead
        self.n = 0

    def nonce(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v

    def seal(self, plain):
        return self.aead.encrypt(self.nonce(), plain, None)

    def open(self, sealed):
        return self.aead.decrypt(self.nonce(), sealed, None)


def time_ok(sent):
    return abs(sent - int(time.time())) <= MAX_TIME_DIFFERENCE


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


async def serve_tcp_2022(reader, writer, method, key):
    size = len(key)
    try:
        salt = await reader.readexactly(size)
        req = Counter(aead_for(method, derive_key(key + salt, size)))
        fixed = req.open(await reader.readexactly(11 + 16))
        kind, sent, var_len = struct.unpack(">BQH", fixed)
        if kind != 0 or not time_ok(sent):
            raise ValueError("bad fixed header: type %d, time %d" % (kind, sent))
        var = req.open(await reader.readexactly(var_len + 16))
        host, port, used = parse_address(var)
        (pad,) = struct.unpack(">H", var[used:used + 2])
        initial = var[used + 2 + pad:]
    except Exception as e:  # a refused client: read nothing more, answer nothing
        print("refused:", type(e).__name__, e, flush=True)
        writer.close()
        return
    print("tcp to %s:%d" % (host, port), flush=True)
    up_reader, up_writer = await asyncio.open_connection(host, port)
    if initial:
        up_writer.write(initial)

    async def uplink():
        try:
            while True:
                head = await reader.readexactly(2 + 16)
                (n,) = struct.unpack(">H", req.open(head))
                up_writer.write(req.open(await reader.readexactly(n + 16)))
                await up_writer.drain()
        except asyncio.IncompleteReadError:
            pass
        except Exception as e:
            print("uplink:", type(e).__name__, e, flush=True)
        if up_writer.can_write_eof():
            up_writer.write_eof()

    async def downlink():
        resp_salt = os.urandom(size)
        resp = Counter(aead_for(method, derive_key(key + resp_salt, size)))
        first = True
        try:
            while True:
                data = await up_reader.read(0xFFFF)
                if not data:
                    break
                if first:
                    first = False
                    head = struct.pack(">BQ", 1, int(time.time())) + salt + struct.pack(">H", len(data))
                    writer.write(resp_salt + resp.seal(head) + resp.seal(data))
                else:
                    writer.write(resp.seal(struct.pack(">H", len(data))) + resp.seal(data))
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(uplink(), downlink())
    up_writer.close()
    writer.close()


class Udp2022(asyncio.DatagramProtocol):
    """The 2022 datagrams: one upstream socket per client session, replies in a server session."""

    def __init__(self, method, key):
        self.method = method
        self.key = key
        self.sessions = {}  # client session ID -> [socket, server session ID, packet counter, client address]

    def connection_made(self, transport):
        self.transport = transport

    def ecb(self):
        return Cipher(algorithms.AES(self.key), modes.ECB())

    def datagram_received(self, data, client):
        try:
            if "chacha20" in self.method:
                plain = xchacha_open(self.key, data[:24], data[24:])
                header, body = plain[:16], plain[16:]
            else:
                d = self.ecb().decryptor()
                header = d.update(data[:16]) + d.finalize()
                subkey = derive_key(self.key + header[:8], len(self.key))
                body = aead_for(self.method, subkey).decrypt(header[4:16], data[16:], None)
            session = header[:8]
            kind, sent, pad = struct.unpack(">BQH", body[:11])
            if kind != 0 or not time_ok(sent):
                raise ValueError("bad packet: type %d, time %d" % (kind, sent))
            host, port, used = parse_address(body, 11 + pad)
            payload = body[11 + pad + used:]
        except Exception as e:
            print("refused datagram:", type(e).__name__, e, flush=True)
            return
        print("udp to %s:%d" % (host, port), flush=True)
        state = self.sessions.get(session)
        if state is None:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.setblocking(False)
            state = [sock, os.urandom(8), 0, client]
            self.sessions[session] = state
            asyncio.get_running_loop().add_reader(sock.fileno(), self.reply, session)
        state[3] = client
        target = socket.getaddrinfo(host, port, socket.AF_INET6, socket.SOCK_DGRAM, 0, socket.AI_V4MAPPED)[0][4]
        state[0].sendto(payload, target)

    def reply(self, session):
        sock, server_session, packet, client = self.sessions[session]
        try:
            data, source = sock.recvfrom(65535)
        except BlockingIOError:
            return
        self.sessions[session][2] = packet + 1
        host = source[0][7:] if source[0].startswith("::ffff:") else source[0]
        header = server_session + struct.pack(">Q", packet)
        body = struct.pack(">BQ", 1, int(time.time())) + session + struct.pack(">H", 0) + \
            encode_address(host, source[1]) + data
        if "chacha20" in self.method:
            nonce = os.urandom(24)
            out = nonce + xchacha_seal(self.key, nonce, header + body)
        else:
            subkey = derive_key(self.key + server_session, len(self.key))
            e = self.ecb().encryptor()
            out = e.update(header) + e.finalize() + aead_for(self.method, subkey).encrypt(header[4:16], body, None)
        self.transport.sendto(out, client)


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
    ap.add_argument("--key", default="")
    args = ap.parse_args()
    loop = asyncio.get_running_loop()
    if args.method in METHODS_2022:
        key = base64.b64decode(args.key)
        if len(key) != METHODS_2022[args.method]:
            sys.exit("the key must be %d bytes" % METHODS_2022[args.method])
        server = await asyncio.start_server(lambda r, w: serve_tcp_2022(r, w, args.method, key), args.listen, args.port)
        await loop.create_datagram_endpoint(lambda: Udp2022(args.method, key), local_addr=(args.listen, args.port))
    elif args.method in ("none", "plain"):
        server = await asyncio.start_server(serve_tcp, args.listen, args.port)
        await loop.create_datagram_endpoint(Udp, local_addr=(args.listen, args.port))
    else:
        sys.exit("unsupported method " + args.method)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
