// Raw IP packets as the TUN device carries them (no link header, no packet information): parsing
// with every length checked, ones' complement checksums (full and incremental), the address and
// port rewriting of the TCP translation loop, the UDP and ICMP echo packets the stack writes back,
// and the reassembly of fragmented datagrams.
//
// Nothing here trusts a length field: a packet that is truncated, claims more bytes than it has,
// or has an extension-header chain that runs off its end is rejected, never read past.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace kh::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// --- Checksums -------------------------------------------------------------------------------

// The 32-bit running sum of `data` as big-endian 16-bit words (an odd last byte is padded with a
// zero), added to `sum`.
uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum = 0);
// Folds a running sum into 16 bits and inverts it: the value to store in a checksum field.
uint16_t FinishChecksum(uint32_t sum);
// The sum of the pseudo-header of TCP/UDP/ICMPv6 for `src`/`dst` (4 or 16 bytes each).
uint32_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t length);
// Incremental update of a stored checksum when the 16-bit-aligned bytes `before` become `after`
// (equal even lengths): HC' = ~(~HC + ~m + m') for every word.
uint16_t AdjustChecksum(uint16_t checksum, std::span<const uint8_t> before, std::span<const uint8_t> after);

// --- Parsing ---------------------------------------------------------------------------------

// One IP packet, read in place. Spans point into the caller's bytes.
struct IpPacket {
  uint8_t version = 0;     // 4 or 6
  uint8_t protocol = 0;    // transport protocol (after IPv6 extension headers)
  std::span<uint8_t> whole;  // the packet up to its stated length (bytes beyond it are ignored)
  size_t headerLen = 0;    // IPv4 header, or IPv6 header plus extension headers
  std::span<uint8_t> src;  // 4 or 16 bytes
  std::span<uint8_t> dst;
  std::span<uint8_t> payload;  // the transport bytes (of this fragment when fragmented)
  // Fragmentation: set when the packet is a fragment (offset or more-fragments flag).
  bool fragment = false;
  uint32_t fragId = 0;
  uint32_t fragOffset = 0;  // bytes
  bool moreFragments = false;
  // The IPv6 fragment header's position (0 for none), so a reassembled packet can drop it.
  size_t fragHeaderAt = 0;
};

// The IP packet in `data`, or nullopt when it is not a well-formed IPv4 or IPv6 packet.
std::optional<IpPacket> ParseIp(std::span<uint8_t> data);

struct TcpHeader {
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t flags = 0;  // FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10
  size_t headerLen = 0;
};
inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;
std::optional<TcpHeader> ParseTcp(std::span<const uint8_t> segment);

struct UdpHeader {
  uint16_t srcPort = 0, dstPort = 0;
  std::span<const uint8_t> payload;  // as the length field states
};
std::optional<UdpHeader> ParseUdp(std::span<const uint8_t> datagram);

// --- Rewriting -------------------------------------------------------------------------------

// Rewrites a parsed, unfragmented TCP packet in place to `src`:`srcPort` -> `dst`:`dstPort`
// (addresses of the packet's own family), updating the IPv4 header checksum and the TCP checksum
// incrementally. Returns false when the packet is not an unfragmented TCP segment.
// With `partialChecksum` the TCP checksum field holds only the pseudo-header sum (a segment whose
// checksum the host left to the device): the ports are not part of that sum and leave it alone,
// and a swap of the two addresses leaves it unchanged; only other address changes move it.
bool RewriteTcp(IpPacket& p, std::span<const uint8_t> src, uint16_t srcPort, std::span<const uint8_t> dst,
                uint16_t dstPort, bool partialChecksum = false);

// --- Building --------------------------------------------------------------------------------

// An IP packet of `src`'s family (4 or 16 bytes; `dst` must match) carrying `transport` with
// protocol `proto`: IPv4 with identification 0, no flags, TTL 64 and its header checksum; IPv6
// with hop limit 64.
std::vector<uint8_t> BuildIp(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto,
                             std::span<const uint8_t> transport);
// A UDP packet from `src`:`srcPort` to `dst`:`dstPort` with its checksum.
std::vector<uint8_t> BuildUdp(std::span<const uint8_t> src, uint16_t srcPort, std::span<const uint8_t> dst,
                              uint16_t dstPort, std::span<const uint8_t> payload);

// An ICMP echo request: identifier and sequence number.
struct EchoRequest {
  uint16_t id = 0;
  uint16_t seq = 0;
};
// An echo request is a message of at least 8 bytes with type 8 (ICMPv4) or 128 (ICMPv6), code 0.
std::optional<EchoRequest> ParseEchoRequest(bool v6, std::span<const uint8_t> message);
// The whole reply packet to an echo request `message` received from `host` for `pinged`: the
// message with the reply type (0 or 129) and a recomputed checksum, from `pinged` to `host`.
// nullopt when `message` is not an echo request.
std::optional<std::vector<uint8_t>> BuildEchoReply(std::span<const uint8_t> pinged, std::span<const uint8_t> host,
                                                   std::span<const uint8_t> message);

// --- Fragment reassembly ---------------------------------------------------------------------

// A datagram put back together from its fragments.
struct Datagram {
  uint8_t version = 0;
  uint8_t protocol = 0;
  std::array<uint8_t, 16> src{}, dst{};  // 4 bytes used for IPv4
  std::vector<uint8_t> payload;          // the transport bytes
  std::span<const uint8_t> Src() const { return {src.data(), version == 4 ? 4u : 16u}; }
  std::span<const uint8_t> Dst() const { return {dst.data(), version == 4 ? 4u : 16u}; }
};

// Collects fragments per (family, source, destination, identification, protocol). A datagram
// whose fragments overlap, disagree about its end, or would exceed 65535 bytes is dropped with all
// its fragments; one not complete within the timeout is dropped; at most `maxDatagrams` are
// pending and at most `maxBytes` are held (the oldest pending datagram gives way).
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reassembler(std::chrono::seconds timeout = std::chrono::seconds(30), size_t maxDatagrams = 256,
                       size_t maxBytes = 4 << 20)
      : timeout_(timeout), maxDatagrams_(maxDatagrams), maxBytes_(maxBytes) {}
  // Adds a parsed fragment; returns the datagram when this fragment completes it.
  std::optional<Datagram> Add(const IpPacket& p, Clock::time_point now);
  // Drops the datagrams that timed out.
  void Expire(Clock::time_point now);
  size_t Pending() const { return pending_.size(); }
  size_t HeldBytes() const { return held_; }

 private:
  using Key = std::tuple<uint8_t, std::array<uint8_t, 16>, std::array<uint8_t, 16>, uint32_t, uint8_t>;
  struct Partial {
    Clock::time_point started;
    std::map<uint32_t, std::vector<uint8_t>> pieces;  // by offset, never overlapping
    std::optional<uint32_t> total;                    // known once the last fragment came
    size_t bytes = 0;
  };
  void Drop(std::map<Key, Partial>::iterator it);
  std::chrono::seconds timeout_;
  size_t maxDatagrams_;
  size_t maxBytes_;
  size_t held_ = 0;
  std::map<Key, Partial> pending_;
};

}  // namespace kh::tun
