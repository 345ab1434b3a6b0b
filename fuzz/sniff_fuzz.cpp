// Feeds arbitrary bytes to every content sniffer. Each must answer without reading outside the
// bytes given; the answers themselves are not checked beyond their shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/app/dispatcher/sniff/sniff.h"

namespace {

void Check(const kh::Result<kh::sniff::ContentResult>& r) {
  if (r.ok() && r->Protocol().empty()) std::abort();
  if (!r.ok() && !r.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  kh::sniff::Attributes attrs;
  Check(kh::sniff::SniffHTTP(d, &attrs));
  Check(kh::sniff::SniffTLS(d));
  Check(kh::sniff::SniffBitTorrent(d));
  Check(kh::sniff::SniffUTP(d, 1'765'000'000'000'000));
  Check(kh::sniff::SniffQUIC(d));
  // The ClientHello parser on its own, as the QUIC sniffer hands it reassembled data.
  (void)kh::sniff::ParseClientHelloServerName(d);
  return 0;
}
