// The DNS outbound's message handling: TCP frames taken from bytes that arrive in two pieces,
// each frame read as a query, and the answers built for it read back by the codec.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/proxy/dns/message.h"

using namespace kh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] % (size);
  std::vector<uint8_t> pending(data + 1, data + 1 + cut - (cut > 0 ? 1 : 0));
  std::vector<std::vector<uint8_t>> frames;
  auto first = dns_outbound::TakeFrames(pending);
  if (first.ok()) {
    frames = std::move(*first);
    pending.insert(pending.end(), data + (cut > 0 ? cut : 1), data + size);
    auto rest = dns_outbound::TakeFrames(pending);
    if (rest.ok())
      for (auto& f : *rest) frames.push_back(std::move(f));
  }
  // A datagram is the whole input.
  frames.emplace_back(data, data + size);
  for (const auto& f : frames) {
    auto q = dns_outbound::ParseQuery(f);
    if (!q.ok()) continue;
    const net::Address ips[] = {net::Address::IPv4({10, 0, 0, 1}), net::Address::IPv6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
    for (auto wire : {dns_outbound::BuildIPAnswer(*q, ips, 60, q->head.ID % 4096), dns_outbound::BuildCodeAnswer(*q, q->head.ID % 4096)}) {
      if (!wire.ok()) continue;
      auto back = app::dns::ParseAnswer(*wire);
      if (!back.ok() || back->Head.ID != q->head.ID || !back->Head.Response) __builtin_trap();
    }
  }
  return 0;
}
