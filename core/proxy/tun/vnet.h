// The virtio-net header in front of every packet on a TUN device opened with IFF_VNET_HDR.
//
// With segmentation offload on (TUNSETOFFLOAD), the host's TCP hands the device super-segments of
// up to 64 KiB: one IP packet whose payload the receiver would cut into `gsoSize` pieces, with the
// TCP checksum left partial (NEEDS_CSUM: the checksum field holds the pseudo-header sum, the rest
// is summed by whoever completes it). The packet loop rewrites such a super-segment like any other
// and writes it back with its header, so the listener's TCP receives it whole: one read and one
// write per 64 KiB instead of per 1500 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/proxy/tun/packet.h"

namespace kh::tun {

// The header length the loop sets on devices it creates (the legacy header without the count of
// merged buffers). An adopted device may use another length; the loop uses what the device says.
inline constexpr size_t kVnetHdrLen = 10;

inline constexpr uint8_t kVnetNeedsCsum = 0x01;  // csumStart/csumOffset name a partial checksum
inline constexpr uint8_t kVnetDataValid = 0x02;  // the checksum was verified

inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // UDP fragmentation offload: one datagram, IP-fragmented later
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;  // UDP segmentation: `gsoSize` bytes of payload per datagram
inline constexpr uint8_t kGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;  // bytes of headers (IP and transport) before the payload
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;   // from the start of the IP packet
  uint16_t csumOffset = 0;  // from csumStart to the checksum field
  bool NeedsCsum() const { return flags & kVnetNeedsCsum; }
  uint8_t Gso() const { return gsoType & static_cast<uint8_t>(~kGsoEcn); }
};

// The header at the front of `frame`; nullopt when `frame` is shorter than the fixed 10 bytes. The
// 16-bit fields are in the host's byte order, as the TUN driver writes the legacy header.
std::optional<VnetHeader> ParseVnetHeader(std::span<const uint8_t> frame);
// Writes `h` into the first 10 bytes of `out` (which must hold them).
void PutVnetHeader(std::span<uint8_t> out, const VnetHeader& h);

// Whether `h` describes `p` soundly: a GSO type of the packet's own family and transport with a
// non-zero segment size, and a partial checksum whose field lies inside the transport header
// (TCP: offset 16, UDP: offset 6, starting at the transport header). A super-segment that fails
// this is not passed on.
bool VnetHeaderFits(const VnetHeader& h, const IpPacket& p);

}  // namespace kh::tun
