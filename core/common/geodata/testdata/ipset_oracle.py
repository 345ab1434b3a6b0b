#!/usr/bin/env python3
"""Oracle for the prefix-set tests, built on Python's ipaddress module.

Usage: ipset_oracle.py SEED COUNT. Prints COUNT random cases, each starting with a line "case":
  p HEX LEN     a prefix of the set (address bytes in hex, prefix length)
  max4 N        longest prefix among the collapsed IPv4 networks (255 none, 254 only /0)
  max6 N        the same for IPv6
  q HEX 0|1     an address and whether the set holds it (IPv4-mapped IPv6 counts as IPv4)
"""
import ipaddress
import random
import sys

rng = random.Random(int(sys.argv[1]))

# Prefixes cluster in small regions so that they overlap and touch.
V4_BASES = [ipaddress.IPv4Address("10.20.0.0"), ipaddress.IPv4Address("0.0.0.0"),
            ipaddress.IPv4Address("255.255.0.0")]
V6_BASES = [ipaddress.IPv6Address("2001:db8::"), ipaddress.IPv6Address("::"),
            ipaddress.IPv6Address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:0")]


def rand_v4():
    return ipaddress.IPv4Address(int(rng.choice(V4_BASES)) + rng.randrange(1 << 16))


def rand_v6():
    if rng.random() < 0.3:
        return ipaddress.IPv6Address(rng.getrandbits(128))
    return ipaddress.IPv6Address(int(rng.choice(V6_BASES)) + rng.randrange(1 << 16))


def one_case():
    print("case")
    mode = rng.randrange(5)
    nets4, nets6 = [], []
    for _ in range(rng.randrange(0, 40)):
        if mode != 1 and rng.random() < 0.55:
            addr = rand_v4()
            length = rng.choice([1, 8, 15, 16, 20, 23, 24]) if mode == 2 else rng.randrange(16, 33)
            if rng.random() < 0.005:
                length = 0
            nets4.append((addr, length))
        elif mode != 4:
            addr = rand_v6()
            length = rng.choice([3, 32, 48, 63, 64]) if mode == 2 else rng.randrange(100, 129)
            nets6.append((addr, length))

    for addr, length in nets4 + nets6:
        print("p", addr.packed.hex(), length)

    collapsed4 = list(ipaddress.collapse_addresses(
        ipaddress.ip_network((a, l), strict=False) for a, l in nets4))
    collapsed6 = list(ipaddress.collapse_addresses(
        ipaddress.ip_network((a, l), strict=False) for a, l in nets6))


    def longest(nets):
        if not nets:
            return 255
        m = max(n.prefixlen for n in nets)
        return 254 if m == 0 else m


    print("max4", longest(collapsed4))
    print("max6", longest(collapsed6))


    def holds(addr):
        if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped is not None:
            addr = addr.ipv4_mapped
        nets = collapsed4 if addr.version == 4 else collapsed6
        return any(addr in n for n in nets)


    queries = []
    for net in collapsed4 + collapsed6:
        for a in (int(net.network_address) - 1, int(net.network_address), int(net.broadcast_address),
                  int(net.broadcast_address) + 1):
            top = (1 << 32) if net.version == 4 else (1 << 128)
            if 0 <= a < top:
                queries.append(ipaddress.ip_address(a) if net.version == 4 else ipaddress.IPv6Address(a))
    for _ in range(60):
        queries.append(rand_v4() if rng.random() < 0.5 else rand_v6())
    for _ in range(10):
        queries.append(ipaddress.IPv6Address("::ffff:" + str(rand_v4())))
    for q in queries:
        print("q", q.packed.hex(), int(holds(q)))


for _ in range(int(sys.argv[2])):
    one_case()
