// Feeds arbitrary bytes to the SOCKS inbound's parsers: the request of the control connection
// (fed the way the handler reads it: the fixed part first, then as much as it asks for) and the
// header of a relayed UDP datagram. Nothing may read outside the bytes given, and whatever is
// accepted must stay within its own lengths and encode back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/proxy/socks/inbound_protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kh::socks;
  std::span<const uint8_t> in(data, size);

  Request r = ParseRequest(in.first(size < 5 ? size : 5));
  if (r.status == ParseStatus::kNeedMore && r.need <= size) r = ParseRequest(in.first(r.need));
  if (r.status == ParseStatus::kOk) {
    Check(r.need <= size);
    std::string addr = EncodeAddress(r.address, r.port);
    Check(!addr.empty() && 3 + addr.size() == r.need);
  }

  UdpHeader h = ParseUdpHeader(in);
  if (h.status == ParseStatus::kOk) {
    Check(h.payloadOffset <= size && data[2] == 0);
    std::string addr = EncodeAddress(h.address, h.port);
    Check(3 + addr.size() == h.payloadOffset);
  }
  return 0;
}
