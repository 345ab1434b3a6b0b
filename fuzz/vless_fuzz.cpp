// Fuzz target for the VLESS readers of server bytes: the response header (with its addons), the
// address and port block, and the XUDP frame decoder fed in pieces whose sizes the input picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/proxy/vless/encoding/address.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/encoding/xudp.h"

using namespace kh;
using namespace kh::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  encoding::RequestHeader request;
  if (auto r = encoding::ParseResponseHeader(in, request); r.ok() && r->consumed > size) std::abort();
  if (auto a = encoding::ParseAddressPort(in); a.ok() && a->consumed > size) std::abort();

  // XUDP: the first byte chooses the piece size, the rest is the stream.
  if (in.empty()) return 0;
  const size_t piece = 1 + in[0] % 64;
  in = in.subspan(1);
  xudp::FrameDecoder decoder;
  buf::MultiBuffer out;
  while (!in.empty()) {
    const size_t n = std::min(piece, in.size());
    auto r = decoder.Feed(in.first(n), out);
    if (!r.ok()) {
      if (!r.error().Is(errc::eof)) std::abort();  // malformed frames end the stream as end of data
      break;
    }
    in = in.subspan(n);
  }
  for (const auto& b : out) {
    if (b.Len() <= 0 || b.Len() > buf::Size) std::abort();  // one non-empty buffer per datagram
  }
  return 0;
}
