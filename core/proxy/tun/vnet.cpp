/*
 * Converts the 10 bytes in front of a TUN packet to and from a VnetHeader and checks one against
 * its parsed packet. Reading and writing share the same offsets, so they must change together. The
 * check modifies neither argument.
 */
#include "core/proxy/tun/vnet.h"

#include <cstring>

namespace kh::tun {

namespace {

// memcpy allows any alignment and keeps host byte order; callers ensure both bytes exist.
uint16_t Host16(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
void PutHost16(std::span<uint8_t> b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

}  // namespace

std::optional<VnetHeader> ParseVnetHeader(std::span<const uint8_t> frame) {
  if (frame.size() < kVnetHdrLen) return std::nullopt;
  VnetHeader h;
  h.flags = frame[0];
  h.gsoType = frame[1];
  h.hdrLen = Host16(frame, 2);
  h.gsoSize = Host16(frame, 4);
  h.csumStart = Host16(frame, 6);
  h.csumOffset = Host16(frame, 8);
  return h;
}

void PutVnetHeader(std::span<uint8_t> out, const VnetHeader& h) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  PutHost16(out, 2, h.hdrLen);
  PutHost16(out, 4, h.gsoSize);
  PutHost16(out, 6, h.csumStart);
  PutHost16(out, 8, h.csumOffset);
}

bool VnetHeaderFits(const VnetHeader& h, const IpPacket& p) {
  bool tcp = p.protocol == kProtoTCP, udp = p.protocol == kProtoUDP;
  switch (h.Gso()) {
    case kGsoNone:
      break;
    case kGsoTcpV4:
      if (!tcp || p.version != 4 || h.gsoSize == 0) return false;
      break;
    case kGsoTcpV6:
      if (!tcp || p.version != 6 || h.gsoSize == 0) return false;
      break;
    case kGsoUdpL4:
      if (!udp || h.gsoSize == 0) return false;
      break;
    case kGsoUdp:
      if (!udp) return false;
      break;
    default:
      return false;
  }
  if (h.NeedsCsum()) {
    if (p.fragment || h.csumStart != p.headerLen) return false;
    // Without TCP the packet must be UDP, so a partial checksum on ICMP is refused.
    if (tcp ? h.csumOffset != 16 : !udp || h.csumOffset != 6) return false;
    // The field takes 2 bytes itself: TCP after a 20-byte IPv4 header needs 20 + 16 + 2 = 38.
    if (static_cast<size_t>(h.csumStart) + h.csumOffset + 2 > p.whole.size()) return false;
  }
  return true;
}

}  // namespace kh::tun
