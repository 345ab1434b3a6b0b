#!/usr/bin/env python3
# Writes the generated seeds of the fuzz targets (packets, server flights, keys of the real
# sizes) into fuzz/corpus/<target>/: python3 fuzz/seeds.py fuzz/corpus
import struct, os, sys
root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
def w(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)

# --- vision: byte0 piece size, byte1 random seed, then the server's stream after the user ID.
def block(cmd, content, pad):
    return bytes([cmd]) + struct.pack('>HH', len(content), pad) + content + b'\0' * pad
hello = bytes.fromhex('1603010010') + bytes([1, 0, 0, 12]) + bytes(12)   # ClientHello-shaped record
server_hello = bytes.fromhex('160303002e') + bytes([2, 0, 0, 42, 3, 3]) + bytes(32) + bytes([0]) + bytes.fromhex('130100')
app = bytes.fromhex('1703030005') + b'hello'
w('vision_fuzz', 'continue_then_direct', bytes([3, 7]) + block(0, server_hello, 40) + block(2, app, 10) + b'plain-after-switch')
w('vision_fuzz', 'end_block', bytes([255, 1]) + block(1, b'GET / HTTP/1.1\r\n\r\n', 100) + b'tail')
w('vision_fuzz', 'tls_records', bytes([1, 9]) + hello + server_hello + app * 4)

# --- xudp: byte0 piece size, then frames (length, session 0, status, option, ...).
def keep(data, src=None):
    meta = struct.pack('>HBB', 0, 2, 1)
    if src:
        meta += bytes([2]) + src
    return struct.pack('>H', len(meta)) + meta + struct.pack('>H', len(data)) + data
src4 = struct.pack('>H', 53) + bytes([1, 1, 1, 1, 1])          # port, type IPv4, address
src_dom = struct.pack('>H', 443) + bytes([2, 8]) + b'dns.test'
alive = struct.pack('>H', 4) + struct.pack('>HBB', 0, 4, 0)
end = struct.pack('>H', 4) + struct.pack('>HBB', 0, 3, 0)
w('xudp_fuzz', 'keep_frames', bytes([2]) + keep(b'answer-1') + keep(b'answer-2', src4) + alive + keep(b'x' * 40, src_dom))
w('xudp_fuzz', 'end_frame', bytes([0]) + keep(b'one') + end + keep(b'never'))

# --- http2 client: byte0 read size, then the server's flight.
def frame(typ, flags, sid, payload):
    return struct.pack('>I', len(payload))[1:] + bytes([typ, flags]) + struct.pack('>I', sid) + payload
settings = frame(4, 0, 0, struct.pack('>HI', 3, 100) + struct.pack('>HI', 4, 65535))
ack = frame(4, 1, 0, b'')
hdrs = bytes([0x88, 0x5f, 0x17]) + b'application/dns-message'   # :status 200, content-type
dns = bytes.fromhex('12348180000100010000000004746573740000010001c00c000100010000003c00040a000001')
flight = settings + ack + frame(1, 4, 1, hdrs) + frame(0, 1, 1, dns) + frame(1, 5, 3, bytes([0x8d]))  # 404 on 3
w('http2_client_fuzz', 'two_responses', bytes([255]) + flight)
goaway = frame(7, 0, 0, struct.pack('>II', 1, 0))
w('http2_client_fuzz', 'goaway_after_one', bytes([3]) + settings + frame(1, 4, 1, hdrs) + frame(0, 0, 1, dns[:5]) +
  frame(8, 0, 1, struct.pack('>I', 100)) + frame(0, 1, 1, dns[5:]) + goaway)
w('http2_client_fuzz', 'buffered_reset_then_end', bytes([0]) + settings + frame(3, 0, 1, struct.pack('>I', 2)) + frame(6, 0, 0, bytes(8)))

# --- tun stack: byte0 bit0 vnet header; frames separated by ff 00.
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('>%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff
def ip4(proto, src, dst, payload, ident=1, frag=0):
    h = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), ident, frag, 64, proto, 0, bytes(src), bytes(dst))
    h = h[:10] + struct.pack('>H', csum(h)) + h[12:]
    return h + payload
def tcp(sp, dp, flags, seq=1000, payload=b''):
    return struct.pack('>HHIIBBHHH', sp, dp, seq, 0, 0x50, flags, 65535, 0, 0) + payload
def udp(sp, dp, payload):
    return struct.pack('>HHHH', sp, dp, 8 + len(payload), 0) + payload
host, remote = [198, 18, 0, 1], [203, 0, 113, 9]
syn = ip4(6, host, remote, tcp(40001, 443, 0x02))
listener_synack = ip4(6, remote, host, tcp(0, 1, 0x12))   # source port 0: the listener's port
udp53 = ip4(17, host, [198, 18, 0, 2], udp(5353, 53, dns))
echo = ip4(1, host, remote, bytes([8, 0, 0, 0, 0, 1, 0, 1]) + b'ping')
w('tun_stack_fuzz', 'tcp_udp_icmp', bytes([0]) + b'\xff\x00'.join([syn, listener_synack, udp53, echo]))
vnet_udp_gso = struct.pack('<BBHHHH', 0, 5, 28, 100, 0, 0)    # UDP L4 segmentation, 100-byte segments
w('tun_stack_fuzz', 'vnet_udp_gso', bytes([1]) + vnet_udp_gso + ip4(17, host, remote, udp(5000, 443, b'q' * 250)) +
  b'\xff\x00' + bytes(10) + syn)
w('tun_stack_fuzz', 'udp_fragments', bytes([0]) + ip4(17, host, remote, udp(6000, 53, b'a' * 16)[:16], ident=7, frag=0x2000) +
  b'\xff\x00' + ip4(17, host, remote, b'a' * 8, ident=7, frag=2))

# --- webhook and conf seeds are text files written by hand.

# --- ML-KEM-768: inputs of the real sizes (a key of 1184 bytes, a ciphertext of 1088).
import random
rnd = random.Random(768)
def valid_key():
    c = [rnd.randrange(3329) for _ in range(768)]
    out = bytearray()
    for i in range(0, 768, 2):
        a, b = c[i], c[i + 1]
        out += bytes([a & 0xff, (a >> 8) | ((b & 0xf) << 4), b >> 4])
    return bytes(out) + bytes(rnd.randrange(256) for _ in range(32))
key = valid_key()
w('mlkem768_fuzz', 'key_valid', bytes([0]) + key)
bad = bytearray(key); bad[1] |= 0x0f; bad[0] = 0xff     # first coefficient 0xfff: out of range
w('mlkem768_fuzz', 'key_out_of_range', bytes([0]) + bytes(bad))
w('mlkem768_fuzz', 'key_coefficients', bytes([1, 0, 0]) + bytes(rnd.randrange(256) for _ in range(96)))
w('mlkem768_fuzz', 'key_coefficients_bad', bytes([1, 1, 17, 200]) + bytes(rnd.randrange(256) for _ in range(64)))
w('mlkem768_fuzz', 'ciphertext', bytes([2]) + bytes(rnd.randrange(256) for _ in range(64 + 1088)))
w('mlkem768_fuzz', 'ciphertext_raw', bytes([3]) + bytes(rnd.randrange(256) for _ in range(1088)))
w('mlkem768_fuzz', 'key_raw', bytes([3]) + key)

# --- ML-DSA-65: signature (3309 bytes), public key (1952 bytes), message.
w('mldsa65_fuzz', 'sizes', bytes(rnd.randrange(256) for _ in range(3309 + 1952)) + b'certificate to check')
w('mldsa65_fuzz', 'zero_signature', bytes(3309) + bytes(rnd.randrange(256) for _ in range(1952)) + b'm')

# --- TLS: server flights. A TLS 1.3 ServerHello with x25519, then a TLS 1.2 one with its
# certificate and hello-done messages.
def ext(t, body): return struct.pack('>HH', t, len(body)) + body
def hs(t, body): return bytes([t]) + struct.pack('>I', len(body))[1:] + body
def record(t, body, v=0x0303): return struct.pack('>BHH', t, v, len(body)) + body
sh13 = hs(2, b'\x03\x03' + bytes(rnd.randrange(256) for _ in range(32)) + b'\x20' + bytes(32) + b'\x13\x01\x00' +
          struct.pack('>H', 46) + ext(43, b'\x03\x04') + ext(51, struct.pack('>HH', 29, 32) + bytes(range(32))))
ccs = record(20, b'\x01')
w('tls_handshake_fuzz', 'tls13_server_hello', bytes([0]) + record(22, sh13) + ccs + record(23, bytes(40)))
sh12 = hs(2, b'\x03\x03' + bytes(32) + b'\x00' + b'\xc0\x2f\x00' + struct.pack('>H', 5) + ext(0xff01, b'\x00'))
cert = hs(11, struct.pack('>I', 3 + 3 + 4)[1:] + struct.pack('>I', 4)[1:] + b'\x30\x02\x05\x00')
skx = hs(12, b'\x03\x00\x1d\x20' + bytes(32) + b'\x04\x03' + struct.pack('>H', 8) + bytes(8))
w('tls_handshake_fuzz', 'tls12_flight', bytes([1]) + record(22, sh12 + cert + skx + hs(14, b'')))
hrr = hs(2, b'\x03\x03' + bytes.fromhex('cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c') + b'\x00' +
         b'\x13\x01\x00' + struct.pack('>H', 12) + ext(43, b'\x03\x04') + ext(51, struct.pack('>H', 23)))
w('tls_handshake_fuzz', 'hello_retry', bytes([4]) + record(22, hrr))

# tls_messages: first byte picks the parser (see the target), the rest is its input.
w('tls_messages_fuzz', 'server_hello', bytes([0]) + sh13[4:])
w('tls_messages_fuzz', 'certificate_12', bytes([3]) + cert[4:])
w('tls_messages_fuzz', 'server_key_exchange', bytes([7]) + skx[4:])
w('tls_messages_fuzz', 'reassembler', bytes([9, 5]) + sh12 + cert + hs(14, b''))
ech = bytes.fromhex('0045fe0d0041ac00200020' + '6c' * 32 + '0004000100010012' + b'cloudflare-ech.com'.hex() + '0000')
w('tls_messages_fuzz', 'ech_config_list', bytes([11]) + ech)
w('tls_messages_fuzz', 'http_head', bytes([13]) + b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\nrest')

# --- name-server answers for "test." (the target sets each answer's ID to a query's).
def answer(qtype, rdata, rcode=0):
    head = struct.pack('>HHHHHH', 0, 0x8180 | rcode, 1, 1 if rdata else 0, 0, 0)
    q = b'\x04test\x00' + struct.pack('>HH', qtype, 1)
    rr = b'\xc0\x0c' + struct.pack('>HHIH', qtype, 1, 60, len(rdata)) + rdata if rdata else b''
    return head + q + rr
a = answer(1, bytes([10, 0, 0, 1]))
aaaa = answer(28, bytes.fromhex('fd000000000000000000000000000001'))
w('dns_nameserver_fuzz', 'udp_a_aaaa', bytes([0]) + a + b'\xff\x00' + aaaa)
w('dns_nameserver_fuzz', 'udp_nxdomain_then_a', bytes([2]) + answer(1, b'', 3) + b'\xff\x00' + a + b'\xff\x00' + aaaa)
w('dns_nameserver_fuzz', 'tcp_a', bytes([1]) + struct.pack('>H', len(a)) + a)
w('dns_nameserver_fuzz', 'tcp_aaaa_cname', bytes([3]) + struct.pack('>H', len(aaaa)) + aaaa)

# --- DNS over HTTPS (h2c): the server's flight answering streams 1 and 3.
h2_headers = bytes([0x88, 0x5f, 0x17]) + b'application/dns-message'
doh = settings + ack + frame(1, 4, 1, h2_headers) + frame(0, 1, 1, a) + frame(1, 4, 3, h2_headers) + frame(0, 1, 3, aaaa)
w('dns_doh_fuzz', 'a_aaaa', bytes([255]) + doh)
w('dns_doh_fuzz', 'small_reads', bytes([0]) + doh)
w('dns_doh_fuzz', 'status_500', bytes([255]) + settings + frame(1, 5, 1, bytes([0x8e])) + goaway)

# --- DNS over QUIC: answers from the project's DoQ server (IDs set by the target).
def framed(m): return struct.pack('>H', len(m)) + m
w('dns_doq_fuzz', 'a_aaaa', framed(a) + b'\xff\x00' + framed(aaaa))
w('dns_doq_fuzz', 'nxdomain', framed(answer(1, b'', 3)))
w('dns_doq_fuzz', 'reset_then_a', b'\xff\x00' + framed(a))
w('dns_doq_fuzz', 'short_length', struct.pack('>H', len(a) + 9) + a)
