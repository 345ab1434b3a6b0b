// Feeds arbitrary bytes to every content sniffer. Each must answer without reading outside the
// bytes given; the answers themselves are not checked beyond their shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/app/dispatcher/sniff/fakedns.h"
#include "core/app/dispatcher/sniff/sniff.h"
#include "core/common/session/context.h"

namespace {

// Every address lies in the pool and none is known, so the content sniffers run after it.
class EmptyPool final : public kh::sniff::FakeDNSEngine {
 public:
  std::string GetDomainFromFakeDNS(const kh::net::Address&) const override { return {}; }
  bool IsIPInIPPool(const kh::net::Address&) const override { return true; }
};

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
  static const EmptyPool pool;
  auto r = kh::sniff::SniffFakeDNSThenOthers(
      kh::Context(), pool, kh::net::TCPDestination(kh::net::ParseAddress("198.18.0.1"), 80), d);
  if (r.ok() && !*r) std::abort();
  return 0;
}
