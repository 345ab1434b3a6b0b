// The gRPC transport's message reader and Hunk decoding against a hostile server: the input
// (after its first byte) is the response body, fed in pieces of a size the first byte picks; the
// first byte's low bit chooses "multi" mode. Every message the reader gives must lie inside the
// bytes fed, and no length claimed by the peer may make it hold more than what was fed.
#include <cstddef>
#include <cstdint>

#include "core/transport/internet/grpc/encoding.h"

using namespace kh;

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool multi = data[0] & 1;
  const size_t step = 1 + static_cast<size_t>(data[0] >> 1) * 4;
  std::span<const uint8_t> body(data + 1, size - 1);
  grpc::MessageReader reader;
  size_t fed = 0, taken = 0;
  while (fed < body.size()) {
    const size_t n = std::min(step, body.size() - fed);
    reader.Append(body.subspan(fed, n));
    fed += n;
    for (;;) {
      auto m = reader.Next();
      if (!m) return 0;
      if (!*m) break;
      taken += 5 + (*m)->size();
      if ((*m)->size() > grpc::kMaxMessage || taken > fed) __builtin_trap();
      auto hunks = grpc::DecodeHunks(**m, multi);
      if (!hunks) continue;
      for (auto h : *hunks)
        if (h.data() < (*m)->data() || h.data() + h.size() > (*m)->data() + (*m)->size()) __builtin_trap();
      if (!multi && hunks->size() > 1) __builtin_trap();
    }
    if (reader.buffered() != fed - taken) __builtin_trap();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
