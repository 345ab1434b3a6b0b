/*
 * Checks the packet code by building raw packets as byte vectors, running them through the parser
 * and the function under test, and comparing the stored fields with values recomputed
 * independently. The checksum helpers rest on Reference, so an error in the incremental arithmetic
 * cannot cancel itself out in the expected value. A parsed packet holds spans into the test's own
 * vector: a rewrite through it shows up in that vector, which must stay alive and keep its size
 * while the spans are in use. The reassembly tests cut one datagram into fragments and feed them
 * to a Reassembler in chosen orders.
 */
#include "core/proxy/tun/packet.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kh::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// From-scratch checksum: the plain definition, one 16-bit word at a time, with no shared code.
uint16_t Reference(const Bytes& data) {
  // An odd last byte becomes the high half of a word whose low half is zero. The carries pile up
  // above bit 15 and are folded back in only after the loop; folding repeats because one fold can
  // itself carry.
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>(data[i] << 8);
    if (i + 1 < data.size()) w |= data[i + 1];
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The transport checksum of an IP packet recomputed with the field zeroed.
uint16_t ReferenceTransport(const Bytes& pkt, size_t csumAt) {
  // `csumAt` counts from the start of the transport header: 16 for TCP, 6 for UDP, 2 for ICMPv6.
  // The IPv6 header is taken as exactly 40 bytes and the segment as running to the end of the
  // vector, so packets with extension headers or trailing bytes do not fit here.
  bool v6 = (pkt[0] >> 4) == 6;
  size_t hl = v6 ? 40 : (pkt[0] & 0xf) * 4;
  Bytes seg(pkt.begin() + hl, pkt.end());
  seg[csumAt] = seg[csumAt + 1] = 0;
  Bytes pseudo;
  size_t alen = v6 ? 16 : 4;
  size_t sa = v6 ? 8 : 12;
  // Source and destination lie next to each other in both families, so one copy of twice the
  // address length takes both: bytes 12 to 19 for IPv4, 8 to 39 for IPv6.
  pseudo.insert(pseudo.end(), pkt.begin() + sa, pkt.begin() + sa + 2 * alen);
  uint8_t proto = v6 ? pkt[6] : pkt[9];
  if (v6) {
    // The IPv6 pseudo-header has a 32-bit length and three zero bytes before the protocol. The
    // upper length bytes are fixed at zero, which holds for segments below 65536 bytes.
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(seg.size() >> 8), static_cast<uint8_t>(seg.size()), 0, 0, 0, proto});
  } else {
    pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(seg.size() >> 8), static_cast<uint8_t>(seg.size())});
  }
  pseudo.insert(pseudo.end(), seg.begin(), seg.end());
  return Reference(pseudo);
}

// Reads a big-endian 16-bit field. Unlike `csumAt` above, `at` counts from the start of the
// packet, so callers add the IP header length for transport fields.
uint16_t Stored(const Bytes& pkt, size_t at) { return static_cast<uint16_t>(pkt[at] << 8 | pkt[at + 1]); }

uint16_t ReferenceIPv4Header(const Bytes& pkt) {
  Bytes h(pkt.begin(), pkt.begin() + (pkt[0] & 0xf) * 4);
  // The checksum field must count as zero while the sum is taken, since the stored value was
  // computed that way.
  h[10] = h[11] = 0;
  return Reference(h);
}

// A TCP segment with a correct checksum, built by hand.
Bytes MakeTcp(bool v6, Bytes src, Bytes dst, uint16_t sp, uint16_t dp, uint8_t flags, size_t payload) {
  Bytes seg(20 + payload);
  seg[0] = sp >> 8, seg[1] = sp & 0xff, seg[2] = dp >> 8, seg[3] = dp & 0xff;
  seg[4] = 0x12, seg[5] = 0x34, seg[6] = 0x56, seg[7] = 0x78;
  // The data offset is in 32-bit words in the upper four bits: 5 words are 20 bytes, a header
  // without options.
  seg[12] = 5 << 4;
  seg[13] = flags;
  seg[14] = 0xff, seg[15] = 0xff;
  std::iota(seg.begin() + 20, seg.end(), 7);
  Bytes pkt = BuildIp(src, dst, kProtoTCP, seg);
  // The checksum can be computed only once the IP header exists, because ReferenceTransport reads
  // the addresses and protocol from it.
  uint16_t c = ReferenceTransport(pkt, 16);
  size_t hl = v6 ? 40 : 20;
  pkt[hl + 16] = c >> 8;
  pkt[hl + 17] = c & 0xff;
  return pkt;
}

const Bytes kHost4{198, 18, 0, 1}, kDest4{93, 184, 216, 34};
const Bytes kHost6{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kDest6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0xef, 0x01};

TEST(Checksum, MatchesDefinitionForOddAndEvenLengths) {
  // Covers empty input, both parities and the longest case of 65535 bytes, whose 32768 words add
  // up to less than 2^31 and so cannot overflow a 32-bit running sum.
  for (size_t n : {0, 1, 2, 3, 20, 21, 1499, 1500, 65535}) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(FinishChecksum(SumWords(d)), Reference(d)) << n;
  }
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
  Bytes d(64);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37);
  uint16_t c = Reference(d);
  // Each `at` and each replacement length is even, as AdjustChecksum requires. The 0xffff and zero
  // words matter because both stand for zero in ones' complement, where an incremental update
  // could end on the other form than a full recomputation.
  struct Case {
    size_t at;
    Bytes after;
  } cases[] = {{0, {0xff, 0xff}}, {10, {0, 0}}, {4, {1, 2, 3, 4, 5, 6}}, {60, {0x80, 0x00, 0x7f, 0xff}}};
  for (const auto& tc : cases) {
    Bytes changed = d;
    std::copy(tc.after.begin(), tc.after.end(), changed.begin() + tc.at);
    Bytes before(d.begin() + tc.at, d.begin() + tc.at + tc.after.size());
    EXPECT_EQ(AdjustChecksum(c, before, tc.after), Reference(changed)) << tc.at;
  }
}

TEST(Parse, RejectsHostilePackets) {
  Bytes good = MakeTcp(false, kHost4, kDest4, 40000, 80, kTcpSyn, 10);
  ASSERT_TRUE(ParseIp(good));
  auto mutate = [&](auto fn) {
    Bytes b = good;
    fn(b);
    return b;
  };
  // `good` is 50 bytes long and parses, so each rejection comes from its one mutation. For
  // example, an IHL of 15 claims a 60-byte header in a 40-byte packet, and setting byte 2 to 0x10
  // turns the total length 0x0032 into 0x1032, or 4146 bytes.
  struct Case {
    const char* name;
    Bytes pkt;
  } cases[] = {
      {"empty", {}},
      {"version 5", mutate([](Bytes& b) { b[0] = 0x55; })},
      {"truncated header", Bytes(good.begin(), good.begin() + 19)},
      {"ihl below 5", mutate([](Bytes& b) { b[0] = 0x44; })},
      {"ihl past end", mutate([](Bytes& b) { b[0] = 0x4f; b.resize(40); b[2] = 0; b[3] = 40; })},
      {"total length past end", mutate([](Bytes& b) { b[2] = 0x10; })},
      {"total length below header", mutate([](Bytes& b) { b[2] = 0; b[3] = 10; })},
      {"ipv6 truncated", Bytes(40 - 1, 0x60)},
  };
  for (auto& tc : cases) EXPECT_FALSE(ParseIp(tc.pkt)) << tc.name;
  // TCP and UDP headers with impossible lengths.
  Bytes tcp(20);
  // An offset of 4 words gives 16 bytes, below the 20-byte minimum; 6 words give 24, more than the
  // 20 bytes present.
  tcp[12] = 4 << 4;
  EXPECT_FALSE(ParseTcp(tcp));
  tcp[12] = 6 << 4;
  EXPECT_FALSE(ParseTcp(tcp));
  // The UDP length field counts its own 8-byte header. 7 is therefore too small, 9 exceeds the 8
  // bytes present, and 8 is a valid datagram with an empty payload.
  Bytes udp{0, 1, 0, 2, 0, 7, 0, 0};
  EXPECT_FALSE(ParseUdp(udp));
  udp[5] = 9;
  EXPECT_FALSE(ParseUdp(udp));
  udp[5] = 8;
  EXPECT_TRUE(ParseUdp(udp));
}

TEST(Parse, IPv6ExtensionChainMustStayInsidePacket) {
  Bytes udp{0x12, 0x34, 0, 53, 0, 8, 0, 0};
  Bytes base = BuildIp(kHost6, kDest6, kProtoUDP, udp);
  ASSERT_EQ(ParseIp(base)->protocol, kProtoUDP);
  // Hop-by-hop options (8 bytes) before UDP.
  Bytes hop{kProtoUDP, 0, 1, 4, 0, 0, 0, 0};
  Bytes ext = BuildIp(kHost6, kDest6, 0, [&] {
    Bytes t = hop;
    t.insert(t.end(), udp.begin(), udp.end());
    return t;
  }());
  auto p = ParseIp(ext);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->protocol, kProtoUDP);
  // 40 bytes of fixed header plus the 8-byte extension header, so the payload starts at the UDP
  // header.
  EXPECT_EQ(p->headerLen, 48u);
  // The same header claiming 16 bytes runs past the end.
  Bytes longer = ext;
  // Byte 41 is the extension header's length, in 8-byte units beyond the first 8. A value of 3
  // means 8 + 3 * 8 = 32 bytes, while only 16 follow the fixed header.
  longer[41] = 3;
  EXPECT_FALSE(ParseIp(longer));
  // Nine chained headers is more than the parser follows.
  Bytes chain;
  for (int i = 0; i < 9; ++i) chain.insert(chain.end(), {0, 0, 1, 4, 0, 0, 0, 0});
  chain.back() = 0;
  Bytes chained = BuildIp(kHost6, kDest6, 0, chain);
  EXPECT_FALSE(ParseIp(chained));
}

TEST(Rewrite, TranslationBothWaysKeepsChecksumsRight) {
  for (bool v6 : {false, true}) {
    const Bytes& host = v6 ? kHost6 : kHost4;
    const Bytes& dest = v6 ? kDest6 : kDest4;
    // The OR of two uint8_t flags is an int; the cast gives the braced list a single element type,
    // without which the loop would not compile.
    for (uint8_t flags : {kTcpSyn, static_cast<uint8_t>(kTcpAck | kTcpFin)}) {
      for (size_t payload : {0, 1, 1000}) {
        Bytes pkt = MakeTcp(v6, host, dest, 40000, 443, flags, payload);
        auto p = ParseIp(pkt);
        ASSERT_TRUE(p);
        // Host S:s -> D:d becomes D:P -> S:L.
        ASSERT_TRUE(RewriteTcp(*p, dest, 1234, host, 55555));
        size_t hl = v6 ? 40 : 20;
        EXPECT_EQ(Stored(pkt, hl + 16), ReferenceTransport(pkt, 16));
        if (!v6) EXPECT_EQ(Stored(pkt, 10), ReferenceIPv4Header(pkt));
        EXPECT_EQ(Stored(pkt, hl), 1234);
        EXPECT_EQ(Stored(pkt, hl + 2), 55555);
        EXPECT_TRUE(std::equal(dest.begin(), dest.end(), p->src.begin()));
        EXPECT_TRUE(std::equal(host.begin(), host.end(), p->dst.begin()));
        // And back: D:d -> S:s with an unrelated address to change the IPv4 header too.
        Bytes other = v6 ? kHost6 : Bytes{10, 0, 0, 9};
        ASSERT_TRUE(RewriteTcp(*p, other, 443, host, 40000));
        EXPECT_EQ(Stored(pkt, hl + 16), ReferenceTransport(pkt, 16));
        if (!v6) EXPECT_EQ(Stored(pkt, 10), ReferenceIPv4Header(pkt));
      }
    }
  }
}

// A segment whose checksum the host left to the device: the field holds the plain pseudo-header
// sum, and whoever completes it sums the segment from its TCP header on, field included.
TEST(Rewrite, PartialChecksumStaysAPseudoHeaderSum) {
  auto makePartial = [](bool v6, const Bytes& src, const Bytes& dst, size_t payload) {
    Bytes pkt = MakeTcp(v6, src, dst, 40000, 443, kTcpAck, payload);
    size_t hl = v6 ? 40 : 20;
    uint32_t len = static_cast<uint32_t>(pkt.size() - hl);
    // FinishChecksum inverts, so inverting again leaves the folded sum itself. For IPv4 without
    // payload the words c612 + 0001 + 5db8 + d822, protocol 6 and length 20 give 0x1fc07, which
    // folds to 0xfc08.
    uint16_t pseudo = static_cast<uint16_t>(~FinishChecksum(PseudoHeaderSum(src, dst, kProtoTCP, len)));
    pkt[hl + 16] = pseudo >> 8;
    pkt[hl + 17] = pseudo & 0xff;
    return pkt;
  };
  // Plays the device's part. It takes the packet by value, so the caller's `pkt` keeps its partial
  // field and can be rewritten again.
  auto complete = [](Bytes pkt) {
    size_t hl = (pkt[0] >> 4) == 6 ? 40 : 20;
    uint16_t c = FinishChecksum(SumWords(std::span<const uint8_t>(pkt).subspan(hl)));
    pkt[hl + 16] = c >> 8;
    pkt[hl + 17] = c & 0xff;
    return pkt;
  };
  struct Case {
    bool v6;
    size_t payload;  // up to a 64 KiB super-segment
  } cases[] = {{false, 0}, {false, 1}, {false, 1448}, {false, 65000}, {true, 0}, {true, 1}, {true, 1440}, {true, 65000}};
  for (const auto& tc : cases) {
    const Bytes& host = tc.v6 ? kHost6 : kHost4;
    const Bytes& dest = tc.v6 ? kDest6 : kDest4;
    size_t hl = tc.v6 ? 40 : 20;
    Bytes pkt = makePartial(tc.v6, host, dest, tc.payload);
    uint16_t partial = Stored(pkt, hl + 16);
    auto p = ParseIp(pkt);
    ASSERT_TRUE(p);
    // The loop's translation swaps the two addresses and changes both ports: the field stays.
    ASSERT_TRUE(RewriteTcp(*p, dest, 1234, host, 55555, true));
    EXPECT_EQ(Stored(pkt, hl + 16), partial) << tc.v6 << " " << tc.payload;
    if (!tc.v6) {
      EXPECT_EQ(Stored(pkt, 10), ReferenceIPv4Header(pkt));
    }
    Bytes done = complete(pkt);
    EXPECT_EQ(Stored(done, hl + 16), ReferenceTransport(done, 16)) << tc.v6 << " " << tc.payload;
    // Another address pair moves the pseudo-header sum, and only by the addresses.
    Bytes other = tc.v6 ? Bytes(16, 0x42) : Bytes{10, 0, 0, 9};
    ASSERT_TRUE(RewriteTcp(*p, other, 443, host, 40000, true));
    done = complete(pkt);
    EXPECT_EQ(Stored(done, hl + 16), ReferenceTransport(done, 16)) << tc.v6 << " " << tc.payload;
    if (!tc.v6) {
      EXPECT_EQ(Stored(pkt, 10), ReferenceIPv4Header(pkt));
    }
  }
}

TEST(Rewrite, RefusesFragmentsAndOtherProtocols) {
  Bytes pkt = MakeTcp(false, kHost4, kDest4, 1, 2, kTcpSyn, 0);
  // The flag is set without refreshing the IPv4 header checksum; the assertion below therefore
  // relies on ParseIp not verifying it. The offset stays 0, so the full TCP header is present and
  // only the fragment state speaks against a rewrite.
  pkt[6] = 0x20;  // more fragments
  auto p = ParseIp(pkt);
  ASSERT_TRUE(p);
  EXPECT_FALSE(RewriteTcp(*p, kDest4, 1, kHost4, 2));
  Bytes udp = BuildUdp(kHost4, 1, kDest4, 2, Bytes{1, 2, 3});
  auto q = ParseIp(udp);
  EXPECT_FALSE(RewriteTcp(*q, kDest4, 1, kHost4, 2));
}

TEST(Build, UdpPacketsCarryCorrectChecksums) {
  for (bool v6 : {false, true}) {
    // 1472 bytes of payload make an IPv4 packet of exactly 1500 bytes: 20 + 8 + 1472.
    for (size_t n : {0, 1, 512, 1472}) {
      Bytes payload(n, 0xa5);
      Bytes pkt = BuildUdp(v6 ? kDest6 : kDest4, 53, v6 ? kHost6 : kHost4, 40000, payload);
      size_t hl = v6 ? 40 : 20;
      ASSERT_EQ(pkt.size(), hl + 8 + n);
      EXPECT_EQ(Stored(pkt, hl + 6), ReferenceTransport(pkt, 6));
      if (!v6) {
        // The IPv4 length field includes the IP header, while the IPv6 one checked below counts
        // only what follows the 40-byte header.
        EXPECT_EQ(Stored(pkt, 2), hl + 8 + n);
        EXPECT_EQ(pkt[8], 64);
        EXPECT_EQ(Stored(pkt, 10), ReferenceIPv4Header(pkt));
      } else {
        EXPECT_EQ(Stored(pkt, 4), 8 + n);
        EXPECT_EQ(pkt[7], 64);
      }
      auto p = ParseIp(pkt);
      ASSERT_TRUE(p);
      auto u = ParseUdp(p->payload);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->payload.size(), n);
    }
  }
}

TEST(Echo, ReplyKeepsIdentifierSequenceAndPayload) {
  for (bool v6 : {false, true}) {
    // The request's checksum bytes are left zero, so parsing and replying must work without a
    // valid request checksum.
    Bytes msg{static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'p', 'i', 'n', 'g'};
    auto req = ParseEchoRequest(v6, msg);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->id, 0x1234);
    EXPECT_EQ(req->seq, 7);
    const Bytes& pinged = v6 ? kDest6 : kDest4;
    const Bytes& host = v6 ? kHost6 : kHost4;
    auto reply = BuildEchoReply(pinged, host, msg);
    ASSERT_TRUE(reply);
    size_t hl = v6 ? 40 : 20;
    EXPECT_EQ((*reply)[hl], v6 ? 129 : 0);
    // Comparison starts at byte 4 because the type and checksum before it change in a reply.
    EXPECT_TRUE(std::equal(msg.begin() + 4, msg.end(), reply->begin() + hl + 4));
    if (v6) {
      EXPECT_EQ(Stored(*reply, hl + 2), ReferenceTransport(*reply, 2));
    } else {
      // ICMPv4 sums only the message itself, whereas ICMPv6 also covers the pseudo-header; hence
      // the two ways to get the expected value.
      Bytes icmp(reply->begin() + hl, reply->end());
      icmp[2] = icmp[3] = 0;
      EXPECT_EQ(Stored(*reply, hl + 2), Reference(icmp));
      EXPECT_EQ(Stored(*reply, 10), ReferenceIPv4Header(*reply));
    }
  }
  // Not echo requests: a reply, a nonzero code, too short.
  EXPECT_FALSE(ParseEchoRequest(false, Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(ParseEchoRequest(false, Bytes{8, 1, 0, 0, 0, 0, 0, 0}));
  // The first call has the right type but only 7 bytes; the second uses the ICMPv4 type 8, which
  // is no echo request in ICMPv6.
  EXPECT_FALSE(ParseEchoRequest(true, Bytes{128, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(ParseEchoRequest(true, Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
}

// --- Fragments -------------------------------------------------------------------------------

Bytes Fragment4(uint16_t id, uint32_t offset, bool more, const Bytes& part) {
  Bytes pkt = BuildIp(kHost4, kDest4, kProtoUDP, part);
  // IPv4 stores the offset in 8-byte units below the flag bits. Offset 1480 with more to come
  // gives 0x2000 | 185 = 0x20b9. An offset that is not a multiple of 8 is rounded down.
  uint16_t f = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
  pkt[4] = id >> 8, pkt[5] = id & 0xff;
  pkt[6] = f >> 8, pkt[7] = f & 0xff;
  return pkt;
}

Bytes Fragment6(uint32_t id, uint32_t offset, bool more, const Bytes& part) {
  // In the IPv6 fragment header the offset sits above three low bits, so the byte offset goes in
  // unshifted with those bits masked off. Offset 1480 (0x05c8) with more to come becomes 05 c9.
  Bytes t{kProtoUDP, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>((offset & 0xf8) | (more ? 1 : 0)),
          static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
  t.insert(t.end(), part.begin(), part.end());
  return BuildIp(kHost6, kDest6, 44, t);
}

Bytes Range(size_t n, uint8_t seed) {
  Bytes b(n);
  // The pattern repeats only every 256 bytes, so pieces put back at the wrong multiple of 1480
  // would not compare equal to the original.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct Piece {
  uint32_t offset;
  size_t len;
  bool more;
};

// Feeds `pieces` (slices of one datagram) and reports whether and what completed.
std::optional<Datagram> Feed(Reassembler& r, bool v6, const Bytes& whole, const std::vector<Piece>& pieces,
                             Reassembler::Clock::time_point t = {}) {
  std::optional<Datagram> out;
  for (const auto& pc : pieces) {
    Bytes part(whole.begin() + pc.offset, whole.begin() + pc.offset + pc.len);
    // The fixed identification 77 and fixed addresses put all pieces under one key. `pkt` dies at
    // the end of each pass, so the reassembler has to hold its own copy of the bytes.
    Bytes pkt = v6 ? Fragment6(77, pc.offset, pc.more, part) : Fragment4(77, pc.offset, pc.more, part);
    auto p = ParseIp(pkt);
    EXPECT_TRUE(p && p->fragment);
    if (!p) return std::nullopt;
    if (auto d = r.Add(*p, t)) out = std::move(d);
  }
  return out;
}

TEST(Reassembly, CompletesInAnyOrderAndRejectsOverlaps) {
  Bytes whole = Range(3000, 3);
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool completes;
  } cases[] = {
      {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}, true},
      {"reversed", {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}}, true},
      {"last first, then middle", {{2960, 40, false}, {0, 1480, true}, {1480, 1480, true}}, true},
      {"overlapping", {{0, 1488, true}, {1480, 1480, true}, {2960, 40, false}}, false},
      {"duplicate", {{0, 1480, true}, {0, 1480, true}, {1480, 1520, false}}, false},
      {"gap never filled", {{0, 1480, true}, {2960, 40, false}}, false},
      {"two different ends", {{0, 1480, true}, {2960, 40, false}, {1480, 1520, false}}, false},
      {"data past the end", {{2960, 40, false}, {0, 2968, true}}, false},
      {"non-final piece not a multiple of 8", {{0, 1481, true}, {1481, 1519, false}}, false},
  };
  for (bool v6 : {false, true}) {
    for (const auto& tc : cases) {
      // A fresh reassembler for each case keeps fragments left over from a rejected or unfinished
      // one from joining the next, since they all share a key.
      Reassembler r;
      auto d = Feed(r, v6, whole, tc.pieces);
      EXPECT_EQ(d.has_value(), tc.completes) << tc.name << (v6 ? " v6" : " v4");
      if (d) {
        EXPECT_EQ(d->payload, whole) << tc.name;
        EXPECT_EQ(d->protocol, kProtoUDP);
        EXPECT_EQ(r.Pending(), 0u);
        EXPECT_EQ(r.HeldBytes(), 0u);
      }
    }
  }
}

TEST(Reassembly, OverlongDatagramIsDropped) {
  Reassembler r;
  Bytes part(1000, 1);
  // The packet itself is a well-formed 1020 bytes and parses; only offset plus length, 66000,
  // breaks the limit, so the refusal has to come from Add.
  auto pkt = Fragment4(1, 65000, false, part);  // would end beyond 65535
  auto p = ParseIp(pkt);
  ASSERT_TRUE(p);
  EXPECT_FALSE(r.Add(*p, {}));
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(Reassembly, IncompleteDatagramsExpireAndAreBounded) {
  Reassembler r(std::chrono::seconds(30), 4, 8000);
  Reassembler::Clock::time_point t0{};
  // Each identification opens a new datagram of 1000 bytes. Four of them hold 4000 bytes, so the
  // count limit takes effect here before the 8000-byte one.
  for (uint16_t id = 0; id < 10; ++id) {
    auto pkt = Fragment4(id, 0, true, Bytes(1000, 2));
    auto p = ParseIp(pkt);
    r.Add(*p, t0 + std::chrono::seconds(id));
  }
  EXPECT_LE(r.Pending(), 4u);
  EXPECT_LE(r.HeldBytes(), 8000u);
  // The newest datagram started at second 9 and is 91 seconds old by now, well over the 30-second
  // timeout, so nothing may remain.
  r.Expire(t0 + std::chrono::seconds(100));
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.HeldBytes(), 0u);
}

}  // namespace
}  // namespace kh::tun
