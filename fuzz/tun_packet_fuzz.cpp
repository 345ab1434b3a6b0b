// Feeds arbitrary bytes to the TUN packet path: the IP parser, the TCP rewriter, the UDP and ICMP
// readers, the fragment reassembler, and the virtio-net header in front of a packet. The input is split into packets at 0xff 0x00 pairs so one
// run can drive a reassembly across several fragments. Nothing may read outside the bytes given,
// and whatever the parser accepts must stay consistent with its own lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/proxy/tun/packet.h"
#include "core/proxy/tun/vnet.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kh::tun::Reassembler reassembler(std::chrono::seconds(30), 8, 1 << 16);
  std::vector<std::vector<uint8_t>> packets(1);
  for (size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xff && data[i + 1] == 0x00) {
      packets.emplace_back();
      ++i;
      continue;
    }
    packets.back().push_back(data[i]);
  }
  auto now = kh::tun::Reassembler::Clock::time_point{} + std::chrono::seconds(size);
  for (auto& pkt : packets) {
    // An exact-size heap copy so that any over-read is caught.
    std::vector<uint8_t> copy(pkt);
    auto p = kh::tun::ParseIp(copy);
    if (!p) continue;
    Check(p->whole.size() <= copy.size());
    Check(p->headerLen + p->payload.size() == p->whole.size());
    if (p->fragment) {
      if (auto d = reassembler.Add(*p, now)) Check(d->payload.size() <= 65535);
      continue;
    }
    bool v6 = p->version == 6;
    if (p->protocol == kh::tun::kProtoTCP) {
      std::vector<uint8_t> a(p->src.begin(), p->src.end()), b(p->dst.begin(), p->dst.end());
      kh::tun::RewriteTcp(*p, b, 1, a, 2);
    } else if (p->protocol == kh::tun::kProtoUDP) {
      if (auto u = kh::tun::ParseUdp(p->payload)) {
        auto reply = kh::tun::BuildUdp(p->dst, u->dstPort, p->src, u->srcPort, u->payload);
        Check(kh::tun::ParseIp(reply).has_value());
      }
    } else if (p->protocol == kh::tun::kProtoICMP || p->protocol == kh::tun::kProtoICMPv6) {
      auto reply = kh::tun::BuildEchoReply(p->dst, p->src, p->payload);
      if (reply) Check(kh::tun::ParseEchoRequest(v6, p->payload).has_value());
    }
  }
  // Each piece again, read as a frame: a virtio-net header, then the packet it describes.
  for (auto& pkt : packets) {
    std::vector<uint8_t> copy(pkt);
    auto h = kh::tun::ParseVnetHeader(copy);
    if (!h) continue;
    auto p = kh::tun::ParseIp(std::span(copy).subspan(kh::tun::kVnetHdrLen));
    if (!p || !kh::tun::VnetHeaderFits(*h, *p)) continue;
    if (h->NeedsCsum()) Check(size_t{h->csumStart} + h->csumOffset + 2 <= p->whole.size());
    if (h->Gso() == kh::tun::kGsoTcpV4 || h->Gso() == kh::tun::kGsoTcpV6) Check(p->protocol == kh::tun::kProtoTCP);
    if (p->protocol == kh::tun::kProtoTCP) {
      std::vector<uint8_t> a(p->src.begin(), p->src.end()), b(p->dst.begin(), p->dst.end());
      kh::tun::RewriteTcp(*p, b, 1, a, 2, h->NeedsCsum());
    }
  }
  reassembler.Expire(now);
  return 0;
}
