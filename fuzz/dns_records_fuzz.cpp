// The decoders of SRV and TXT answers from the system resolver, and the "host:port" split of TXT
// records, on arbitrary bytes: a result or an error, no read outside the message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/transport/internet/dns_records.h"

using namespace kh::transport::internet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> message(data, size);
  if (auto srv = ParseSrvAnswer(message); srv.ok())
    for (const auto& r : *srv)
      if (r.Target.size() > 1025) __builtin_trap();  // a name is at most 255 bytes, escaped up to 4x
  if (auto txt = ParseTxtAnswer(message); txt.ok())
    for (const auto& t : *txt) (void)SplitHostPort(t);
  (void)SplitHostPort(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
