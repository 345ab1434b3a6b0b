// Fuzz target for what the VLESS test server reads from clients: the request header (its length
// rule must agree with the parser and never ask beyond the longest header) and the metadata of
// XUDP frames; a parsed target must re-encode into a keep frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tests/peers/vless_server/wire.h"

using namespace kh;
using namespace kh::peers::vless_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  const size_t need = RequestLength(in);
  if (need > kMaxRequestLength) std::abort();
  if (need <= in.size()) {
    // The reader's length rule is final once it stops asking for more.
    if (RequestLength(in.first(need)) != need) std::abort();
    auto r = ParseRequest(in);
    if (r.ok() && r->consumed != need) std::abort();
  } else if (ParseRequest(in).ok()) {
    std::abort();
  }

  auto f = ParseClientFrame(in);
  if (f.ok() && f->target) {
    buf::Buffer out = buf::Buffer::New();
    const uint8_t payload[4] = {1, 2, 3, 4};
    if (!AppendKeepFrame(out, f->session, *f->target, payload).ok() && !f->target->address.IsDomain()) std::abort();
  }
  return 0;
}
