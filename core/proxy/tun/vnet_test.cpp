/*
 * Tests the header's byte layout through a write and read round trip, then the match between
 * header and packet through a table of cases. The table pairs headers with small TCP and UDP
 * packets built for both IP versions, and each packet goes through ParseIp before the check. Most
 * rejected rows spoil one property of an otherwise matching header, so a failure points at a
 * single rule.
 */
#include "core/proxy/tun/vnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kh::tun {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kA4{198, 18, 0, 1}, kB4{10, 0, 0, 2};
const Bytes kA6(16, 0xfd), kB6(16, 0x20);

Bytes Tcp(bool v6) {
  Bytes seg(20 + 100);
  // The upper four bits hold the TCP header length in 32-bit words: 5 words are the 20 bytes
  // reserved above, leaving 100 bytes of payload.
  seg[12] = 5 << 4;
  return BuildIp(v6 ? kA6 : kA4, v6 ? kB6 : kB4, kProtoTCP, seg);
}
Bytes Udp(bool v6) { return BuildUdp(v6 ? kA6 : kA4, 5000, v6 ? kB6 : kB4, 53, Bytes(100, 1)); }

TEST(VnetHeader, ReadsAndWritesTheDevicesLayout) {
  // The TUN driver writes the legacy header in the host's byte order.
  VnetHeader h{kVnetNeedsCsum, static_cast<uint8_t>(kGsoTcpV4 | kGsoEcn), 52, 1448, 20, 16};
  // The three extra 0xee bytes would reveal a write past the header.
  Bytes frame(kVnetHdrLen + 3, 0xee);
  PutVnetHeader(frame, h);
  // Reading the raw bytes pins offset 4 and host order; a round trip alone would also pass if both
  // directions shared the same mistake.
  uint16_t gsoSize;
  std::memcpy(&gsoSize, frame.data() + 4, 2);
  EXPECT_EQ(gsoSize, 1448);
  EXPECT_EQ(frame[kVnetHdrLen], 0xee);  // nothing written past the header
  auto back = ParseVnetHeader(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, h.flags);
  EXPECT_EQ(back->gsoType, h.gsoType);
  EXPECT_EQ(back->Gso(), kGsoTcpV4);
  EXPECT_EQ(back->hdrLen, 52);
  EXPECT_EQ(back->gsoSize, 1448);
  EXPECT_EQ(back->csumStart, 20);
  EXPECT_EQ(back->csumOffset, 16);
  EXPECT_TRUE(back->NeedsCsum());
  // Nine bytes are one short of the header, so parsing must give nullopt.
  EXPECT_FALSE(ParseVnetHeader(std::span(frame).first(kVnetHdrLen - 1)));
}

TEST(VnetHeader, FitsOnlyThePacketItDescribes) {
  Bytes tcp4 = Tcp(false), tcp6 = Tcp(true), udp4 = Udp(false), udp6 = Udp(true);
  Bytes frag = udp4;
  // Byte 6 of the IPv4 header carries the flags, so this has to be an IPv4 packet.
  frag[6] = 0x20;  // more fragments
  // hdrLen stays 0 because VnetHeaderFits does not read it.
  auto hdr = [](uint8_t flags, uint8_t gso, uint16_t size, uint16_t start, uint16_t off) {
    return VnetHeader{flags, gso, 0, size, start, off};
  };
  const uint8_t csum = kVnetNeedsCsum;
  struct Case {
    const char* name;
    // Points at the packets above, which must outlive the table.
    Bytes* pkt;
    VnetHeader h;
    bool fits;
  } cases[] = {
      {"plain packet, zero header", &tcp4, {}, true},
      {"checksum verified flag only", &udp6, hdr(kVnetDataValid, kGsoNone, 0, 0, 0), true},
      {"tcp4 super-segment", &tcp4, hdr(csum, kGsoTcpV4, 1448, 20, 16), true},
      {"tcp4 super-segment with ECN", &tcp4, hdr(csum, kGsoTcpV4 | kGsoEcn, 1448, 20, 16), true},
      {"tcp6 super-segment", &tcp6, hdr(csum, kGsoTcpV6, 1428, 40, 16), true},
      {"udp4 segmentation", &udp4, hdr(csum, kGsoUdpL4, 1200, 20, 6), true},
      {"udp6 segmentation", &udp6, hdr(csum, kGsoUdpL4, 1200, 40, 6), true},
      {"partial tcp checksum alone", &tcp6, hdr(csum, kGsoNone, 0, 40, 16), true},
      {"tcp4 type on an ipv6 packet", &tcp6, hdr(csum, kGsoTcpV4, 1428, 40, 16), false},
      {"tcp6 type on an ipv4 packet", &tcp4, hdr(csum, kGsoTcpV6, 1448, 20, 16), false},
      {"tcp type on udp", &udp4, hdr(csum, kGsoTcpV4, 1448, 20, 6), false},
      {"udp segmentation on tcp", &tcp4, hdr(csum, kGsoUdpL4, 1448, 20, 16), false},
      {"segment size zero", &tcp4, hdr(csum, kGsoTcpV4, 0, 20, 16), false},
      {"udp segment size zero", &udp4, hdr(csum, kGsoUdpL4, 0, 20, 6), false},
      {"unknown type", &tcp4, hdr(csum, 7, 1448, 20, 16), false},
      {"checksum start inside the ip header", &tcp4, hdr(csum, kGsoTcpV4, 1448, 12, 16), false},
      {"udp offset on tcp", &tcp4, hdr(csum, kGsoNone, 0, 20, 6), false},
      {"tcp offset on udp", &udp4, hdr(csum, kGsoNone, 0, 20, 16), false},
      {"partial checksum on a fragment", &frag, hdr(csum, kGsoNone, 0, 20, 6), false},
  };
  for (auto& tc : cases) {
    auto p = ParseIp(*tc.pkt);
    // Stops at the first packet that does not parse, since *p needs a value; a wrong verdict below
    // lets the remaining rows run.
    ASSERT_TRUE(p) << tc.name;
    EXPECT_EQ(VnetHeaderFits(tc.h, *p), tc.fits) << tc.name;
  }
}

}  // namespace
}  // namespace kh::tun
