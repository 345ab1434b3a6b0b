// Fuzz target for the VLESS readers of server bytes: the response header (with its addons), the
// address and port block, and, fed in pieces whose sizes the input picks, the XUDP frame decoder
// and the Vision reader's unpadding (the stream starts with the user ID so that it is unpadded).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/proxy/vless/encoding/address.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/encoding/xudp.h"
#include "core/proxy/vless/vision/vision.h"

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
  vision::TrafficState ts;
  ts.UserUUID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t at = 0, first = 1; at < in.size(); first = 0) {
    const size_t n = std::min(piece + (first ? 21 : 0), in.size() - at);
    buf::MultiBuffer mb;
    if (first) buf::MergeBytes(mb, ts.UserUUID);
    buf::MergeBytes(mb, in.subspan(at, n));
    at += n;
    const int32_t before = buf::Len(mb);
    auto out = vision::UnpadBatch(std::move(mb), ts, ts.Outbound);
    if (buf::Len(out) > before) std::abort();  // unpadding never adds bytes
  }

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
