/*
 * Reads raw IP packets, rewrites TCP endpoints in place, builds IP, UDP and echo reply packets,
 * and joins fragments. ParseIp returns views into the caller's buffer, so that buffer must outlive
 * the result, and RewriteTcp changes it directly. Checksums are built in two stages: SumWords and
 * PseudoHeaderSum give plain sums that can be chained, and FinishChecksum inverts the last one.
 * Only the Reassembler keeps state between calls, and it stores copies of the fragments it
 * accepts.
 */
#include "core/proxy/tun/packet.h"

#include <algorithm>
#include <cstring>

namespace kh::tun {

namespace {

// No bounds check here or in the two helpers below: callers verify the length first.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Adds the carries back into the low 16 bits, as one's complement sums need. One round may carry
// again: 0xffffffff gives 0x1fffe, then 0xffff.
uint32_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// IPv6 extension headers that share the generic (next header, length in 8-byte units) form.
bool IsGenericExtension(uint8_t next) { return next == 0 || next == 43 || next == 60; }
constexpr uint8_t kIPv6Fragment = 44;
constexpr int kMaxExtensionHeaders = 8;

std::optional<IpPacket> ParseIPv4(std::span<uint8_t> data) {
  if (data.size() < 20) return std::nullopt;
  // The low nibble counts 4-byte words: 0x45 means a 20-byte header.
  size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > data.size()) return std::nullopt;
  size_t total = Be16(data, 2);
  // Bytes after the stated total length are left out of the packet.
  if (total < ihl || total > data.size()) return std::nullopt;
  IpPacket p;
  p.version = 4;
  p.whole = data.first(total);
  p.headerLen = ihl;
  p.protocol = data[9];
  p.src = data.subspan(12, 4);
  p.dst = data.subspan(16, 4);
  p.payload = p.whole.subspan(ihl);
  // The low 13 bits count 8-byte units: 0x2005 is a fragment at byte 40 with more to follow.
  uint16_t frag = Be16(data, 6);
  p.moreFragments = frag & 0x2000;
  p.fragOffset = static_cast<uint32_t>(frag & 0x1fff) * 8;
  p.fragment = p.moreFragments || p.fragOffset != 0;
  p.fragId = Be16(data, 4);
  return p;
}

std::optional<IpPacket> ParseIPv6(std::span<uint8_t> data) {
  if (data.size() < 40) return std::nullopt;
  size_t total = 40 + static_cast<size_t>(Be16(data, 4));
  if (total > data.size()) return std::nullopt;
  IpPacket p;
  p.version = 6;
  p.whole = data.first(total);
  p.src = data.subspan(8, 16);
  p.dst = data.subspan(24, 16);
  uint8_t next = data[6];
  size_t pos = 40;
  for (int i = 0;; ++i) {
    // Bounds the walk: eight generic headers pass, a ninth gets the packet refused.
    if (i > kMaxExtensionHeaders) return std::nullopt;
    if (IsGenericExtension(next)) {
      if (pos + 2 > total) return std::nullopt;
      // The length byte does not count the first 8 bytes: 0 means 8 bytes, 2 means 24.
      size_t len = (static_cast<size_t>(p.whole[pos + 1]) + 1) * 8;
      if (pos + len > total) return std::nullopt;
      next = p.whole[pos];
      pos += len;
      continue;
    }
    if (next == kIPv6Fragment) {
      if (pos + 8 > total) return std::nullopt;
      uint16_t field = Be16(p.whole, pos + 2);
      p.fragHeaderAt = pos;
      // The offset sits above the three low bits, so masking them yields bytes without a shift:
      // 0x0009 is offset 8 with more fragments.
      p.fragOffset = field & 0xfff8;
      p.moreFragments = field & 1;
      p.fragId = Be32(p.whole, pos + 4);
      // An "atomic" fragment (offset 0, no more fragments) is a whole datagram.
      p.fragment = p.fragOffset != 0 || p.moreFragments;
      next = p.whole[pos];
      pos += 8;
      // What follows is the fragmentable part; only reassembly can read further.
    }
    break;
  }
  p.protocol = next;
  // Counts the extension headers too, so the payload starts at the transport header or, in a
  // fragment, at its data.
  p.headerLen = pos;
  p.payload = p.whole.subspan(pos);
  return p;
}

}  // namespace

// Takes an earlier result as `sum`, so pieces can be added in turn. An odd last byte counts as the
// high half of a word (01 02 03 gives 0x0102 + 0x0300 = 0x0402), hence only the last piece may
// have an odd length.
uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) s += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) s += static_cast<uint32_t>(data[i]) << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return Fold(static_cast<uint32_t>(s & 0xffff) + static_cast<uint32_t>(s >> 16));
}

// Over data whose checksum field is zero this gives the value to store; over data with a correct
// checksum in place it gives 0.
uint16_t FinishChecksum(uint32_t sum) { return static_cast<uint16_t>(~Fold(sum) & 0xffff); }

// One routine serves both families: the zero padding of either pseudo-header adds nothing, and the
// upper half of the length is 0 for lengths below 65536. The result is not inverted, ready to be
// the start value of SumWords.
uint32_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t length) {
  uint32_t s = SumWords(src);
  s = SumWords(dst, s);
  s += proto;
  s += length >> 16;
  s += length & 0xffff;
  return Fold(s);
}

// Updates a checksum without reading the rest of the data: undo the inversion, add the inverse of
// each old word and the new word, invert again. With checksum 0xfff0 and a word going from 1 to 3:
// 0x000f + 0xfffe + 3 folds to 0x0011, giving 0xffee. Both spans must have the same even length.
uint16_t AdjustChecksum(uint16_t checksum, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  uint32_t s = static_cast<uint16_t>(~checksum);
  for (size_t i = 0; i + 1 < before.size() && i + 1 < after.size(); i += 2) {
    s += static_cast<uint16_t>(~Be16(before, i));
    s += Be16(after, i);
    s = Fold(s);
  }
  return static_cast<uint16_t>(~Fold(s) & 0xffff);
}

std::optional<IpPacket> ParseIp(std::span<uint8_t> data) {
  if (data.empty()) return std::nullopt;
  switch (data[0] >> 4) {
    case 4:
      return ParseIPv4(data);
    case 6:
      return ParseIPv6(data);
    default:
      return std::nullopt;
  }
}

std::optional<TcpHeader> ParseTcp(std::span<const uint8_t> segment) {
  if (segment.size() < 20) return std::nullopt;
  // The high nibble counts 4-byte words, so 5 is a header without options.
  size_t off = static_cast<size_t>(segment[12] >> 4) * 4;
  if (off < 20 || off > segment.size()) return std::nullopt;
  return TcpHeader{Be16(segment, 0), Be16(segment, 2), segment[13], off};
}

std::optional<UdpHeader> ParseUdp(std::span<const uint8_t> datagram) {
  if (datagram.size() < 8) return std::nullopt;
  size_t len = Be16(datagram, 4);
  // The length field includes the 8-byte header: 12 in a 20-byte datagram leaves 4 payload bytes,
  // and the rest is ignored.
  if (len < 8 || len > datagram.size()) return std::nullopt;
  return UdpHeader{Be16(datagram, 0), Be16(datagram, 2), datagram.subspan(8, len - 8)};
}

// Every check comes before the first write, so a false result leaves the packet as it was.
// Fragments are refused because a later one has no TCP header and the checksum covers the whole
// segment.
bool RewriteTcp(IpPacket& p, std::span<const uint8_t> src, uint16_t srcPort, std::span<const uint8_t> dst,
                uint16_t dstPort, bool partialChecksum) {
  if (p.protocol != kProtoTCP || p.fragment || !ParseTcp(p.payload)) return false;
  size_t alen = p.src.size();
  if (src.size() != alen || dst.size() != alen) return false;
  // Old and new values of every field the checksums cover: addresses (the pseudo-header and the
  // IPv4 header) and ports (the TCP header).
  std::array<uint8_t, 36> before{}, after{};
  // Old values are saved before anything is overwritten. The layout is source, destination, ports:
  // 12 bytes for IPv4, 36 for IPv6.
  std::memcpy(before.data(), p.src.data(), alen);
  std::memcpy(before.data() + alen, p.dst.data(), alen);
  std::memcpy(before.data() + 2 * alen, p.payload.data(), 4);
  std::memcpy(after.data(), src.data(), alen);
  std::memcpy(after.data() + alen, dst.data(), alen);
  Put16(after, 2 * alen, srcPort);
  Put16(after, 2 * alen + 2, dstPort);
  size_t n = 2 * alen + 4;
  uint16_t tcpSum = Be16(p.payload, 16);
  if (partialChecksum) {
    // A plain (not inverted) sum: adjusted as the inverse of a checksum, over the addresses only.
    size_t a = 2 * alen;
    // The field holds only the pseudo-header sum here; the segment, ports included, is added when
    // the checksum is completed, so counting the ports now would count them twice.
    uint16_t adjusted = AdjustChecksum(static_cast<uint16_t>(~tcpSum), std::span(before).first(a),
                                       std::span(after).first(a));
    Put16(p.payload, 16, static_cast<uint16_t>(~adjusted));
  } else {
    Put16(p.payload, 16, AdjustChecksum(tcpSum, std::span(before).first(n), std::span(after).first(n)));
  }
  if (p.version == 4) {
    uint16_t ipSum = Be16(p.whole, 10);
    // The first 8 bytes are the two IPv4 addresses; the ports lie outside this checksum. IPv6 has
    // no header checksum.
    Put16(p.whole, 10, AdjustChecksum(ipSum, std::span(before).first(8), std::span(after).first(8)));
  }
  // Copy through temporaries: the new addresses may alias the packet's own (a swap).
  std::array<uint8_t, 16> s{}, d{};
  std::memcpy(s.data(), src.data(), alen);
  std::memcpy(d.data(), dst.data(), alen);
  std::memcpy(p.src.data(), s.data(), alen);
  std::memcpy(p.dst.data(), d.data(), alen);
  Put16(p.payload, 0, srcPort);
  Put16(p.payload, 2, dstPort);
  return true;
}

// The length of `src` selects the family, and `dst` must match it. `transport` must already carry
// its own checksum and fit the 16-bit length: at most 65515 bytes for IPv4, 65535 for IPv6.
std::vector<uint8_t> BuildIp(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto,
                             std::span<const uint8_t> transport) {
  std::vector<uint8_t> out;
  if (src.size() == 4) {
    out.resize(20 + transport.size());
    out[0] = 0x45;
    // IPv4 states the length with the header, IPv6 below without it.
    Put16(out, 2, static_cast<uint16_t>(out.size()));
    out[8] = 64;
    out[9] = proto;
    std::memcpy(out.data() + 12, src.data(), 4);
    std::memcpy(out.data() + 16, dst.data(), 4);
    // Summed while the checksum field is still zero from the resize, and after the other header
    // fields are set.
    Put16(out, 10, FinishChecksum(SumWords(std::span(out).first(20))));
    if (!transport.empty()) std::memcpy(out.data() + 20, transport.data(), transport.size());
  } else {
    out.resize(40 + transport.size());
    out[0] = 0x60;
    Put16(out, 4, static_cast<uint16_t>(transport.size()));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(out.data() + 8, src.data(), 16);
    std::memcpy(out.data() + 24, dst.data(), 16);
    if (!transport.empty()) std::memcpy(out.data() + 40, transport.data(), transport.size());
  }
  return out;
}

std::vector<uint8_t> BuildUdp(std::span<const uint8_t> src, uint16_t srcPort, std::span<const uint8_t> dst,
                              uint16_t dstPort, std::span<const uint8_t> payload) {
  std::vector<uint8_t> udp(8 + payload.size());
  Put16(udp, 0, srcPort);
  Put16(udp, 2, dstPort);
  Put16(udp, 4, static_cast<uint16_t>(udp.size()));
  if (!payload.empty()) std::memcpy(udp.data() + 8, payload.data(), payload.size());
  // The checksum field is still zero here, so it adds nothing to its own sum.
  uint16_t sum = FinishChecksum(SumWords(udp, PseudoHeaderSum(src, dst, kProtoUDP, static_cast<uint32_t>(udp.size()))));
  Put16(udp, 6, sum == 0 ? 0xffff : sum);  // 0 would mean "no checksum"
  return BuildIp(src, dst, kProtoUDP, udp);
}

// Echo request is type 8 in ICMP and 128 in ICMPv6, both with code 0; the identifier and sequence
// number follow the checksum.
std::optional<EchoRequest> ParseEchoRequest(bool v6, std::span<const uint8_t> message) {
  if (message.size() < 8 || message[0] != (v6 ? 128 : 8) || message[1] != 0) return std::nullopt;
  return EchoRequest{Be16(message, 4), Be16(message, 6)};
}

// Copies the request whole, so identifier, sequence number and data return unchanged, and sends it
// from the pinged address. Gives nullopt when the message is no echo request or the address
// lengths differ.
std::optional<std::vector<uint8_t>> BuildEchoReply(std::span<const uint8_t> pinged, std::span<const uint8_t> host,
                                                   std::span<const uint8_t> message) {
  bool v6 = pinged.size() == 16;
  if (host.size() != pinged.size() || !ParseEchoRequest(v6, message)) return std::nullopt;
  std::vector<uint8_t> reply(message.begin(), message.end());
  reply[0] = v6 ? 129 : 0;
  Put16(reply, 2, 0);
  // ICMPv6 checksums cover a pseudo-header, ICMP ones do not.
  uint32_t sum = v6 ? PseudoHeaderSum(pinged, host, kProtoICMPv6, static_cast<uint32_t>(reply.size())) : 0;
  Put16(reply, 2, FinishChecksum(SumWords(reply, sum)));
  return BuildIp(pinged, host, v6 ? kProtoICMPv6 : kProtoICMP, reply);
}

// --- Reassembler -----------------------------------------------------------------------------

void Reassembler::Drop(std::map<Key, Partial>::iterator it) {
  // held_ is the sum of the bytes of all pending datagrams, so it must be lowered while the entry
  // still exists.
  held_ -= it->second.bytes;
  pending_.erase(it);
}

void Reassembler::Expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    // Age counts from the first fragment; later ones do not extend it.
    if (now - it->second.started >= timeout_) Drop(it);
    it = next;
  }
}

// Gives the datagram when this fragment completes it. Otherwise nullopt: not a fragment, pieces
// still lacking, or the datagram dropped.
std::optional<Datagram> Reassembler::Add(const IpPacket& p, Clock::time_point now) {
  if (!p.fragment) return std::nullopt;
  // Runs before the lookup, so that a reused identifier does not join pieces that have timed out.
  Expire(now);
  Key key{};
  std::get<0>(key) = p.version;
  std::copy(p.src.begin(), p.src.end(), std::get<1>(key).begin());
  std::copy(p.dst.begin(), p.dst.end(), std::get<2>(key).begin());
  std::get<3>(key) = p.fragId;
  std::get<4>(key) = p.protocol;

  uint32_t start = p.fragOffset;
  uint32_t end = start + static_cast<uint32_t>(p.payload.size());
  // The largest transport payload an IPv4 datagram (65535 including its 20-byte header) or an
  // IPv6 datagram (65535 after the fixed header) can carry.
  uint32_t limit = p.version == 4 ? 65535 - 20 : 65535;
  auto it = pending_.find(key);
  // Offsets count in units of 8 bytes, so a piece with more to follow must have a length divisible
  // by 8. One bad fragment discards what was collected.
  bool bad = p.payload.empty() || end > limit || (p.moreFragments && p.payload.size() % 8 != 0);
  if (bad) {
    if (it != pending_.end()) Drop(it);
    return std::nullopt;
  }
  if (it == pending_.end()) {
    if (pending_.size() >= maxDatagrams_) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
        return a.second.started < b.second.started;
      });
      Drop(oldest);
    }
    it = pending_.emplace(key, Partial{now, {}, std::nullopt, 0}).first;
  }
  Partial& d = it->second;
  // The last fragment fixes the end; everything must agree with it.
  if (!p.moreFragments) {
    // Pieces never overlap, so the last in the map reaches furthest. With 1480-2960 held, a final
    // fragment ending at 2000 contradicts it.
    if ((d.total && *d.total != end) || (!d.pieces.empty() && std::prev(d.pieces.end())->first +
                                                                       std::prev(d.pieces.end())->second.size() >
                                                                   end)) {
      Drop(it);
      return std::nullopt;
    }
    d.total = end;
  } else if (d.total && end > *d.total) {
    Drop(it);
    return std::nullopt;
  }
  // Overlap with any piece (including exact duplicates) drops the datagram.
  auto after = d.pieces.lower_bound(start);
  // The first piece at or after `start` must not begin before `end`: with one held at 1480, a new
  // 0-1488 overlaps.
  if (after != d.pieces.end() && after->first < end) {
    Drop(it);
    return std::nullopt;
  }
  if (after != d.pieces.begin()) {
    auto before = std::prev(after);
    // The piece before may only touch `start`: after 0-1480, a fragment at 1480 fits and one at
    // 1472 does not.
    if (before->first + before->second.size() > start) {
      Drop(it);
      return std::nullopt;
    }
  }
  d.pieces.emplace(start, std::vector<uint8_t>(p.payload.begin(), p.payload.end()));
  d.bytes += p.payload.size();
  held_ += p.payload.size();
  while (held_ > maxBytes_ && !pending_.empty()) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
    // Evicting the datagram just extended invalidates `it` and `d`, so the call must end there;
    // evicting others leaves them valid.
    bool self = oldest == it;
    Drop(oldest);
    if (self) return std::nullopt;
  }
  if (!d.total) return std::nullopt;
  uint32_t cursor = 0;
  for (const auto& [off, bytes] : d.pieces) {
    // Pieces come in order of offset, so the first gap shows as a mismatch: 0-1480 and 1480-2960
    // bring the cursor to 2960, which must equal the total.
    if (off != cursor) return std::nullopt;
    cursor += static_cast<uint32_t>(bytes.size());
  }
  if (cursor != *d.total) return std::nullopt;
  Datagram out;
  out.version = p.version;
  out.protocol = p.protocol;
  std::copy(p.src.begin(), p.src.end(), out.src.begin());
  std::copy(p.dst.begin(), p.dst.end(), out.dst.begin());
  out.payload.reserve(cursor);
  for (const auto& [off, bytes] : d.pieces) out.payload.insert(out.payload.end(), bytes.begin(), bytes.end());
  // Only after the copy, since this frees the pieces.
  Drop(it);
  return out;
}

}  // namespace kh::tun
