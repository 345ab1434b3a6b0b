// Configuration documents inside "connect": parsing, the egress lookup (the first outbound's
// server address asked of the kernel's routes), binding every outbound to an interface and
// writing the document back always gives a document that parses again.
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/hostnet.h"
#include "daemon/json_text.h"
#include "daemon/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = kh::daemon::ParseJson(text, kh::daemon::kMaxJsonDepth);
  if (!tree.ok()) return 0;
  if (auto egress = kh::daemon::defaultInterface(*tree); egress.ok() && egress->empty()) std::abort();
  kh::daemon::injectSockoptInterface(*tree, "eth0");
  auto out = kh::daemon::MarshalSorted(*tree);
  if (!out.ok()) return 0;  // numbers beyond the double range
  auto again = kh::daemon::ParseJson(*out, kh::daemon::kMaxJsonDepth + 3);
  if (!again.ok()) std::abort();
  // Writing is stable once numbers have their written form ("-0" reads back as the integer 0).
  auto twice = kh::daemon::MarshalSorted(*again);
  if (!twice.ok()) std::abort();
  auto thrice = kh::daemon::MarshalSorted(*kh::daemon::ParseJson(*twice, kh::daemon::kMaxJsonDepth + 3));
  if (!thrice.ok() || *thrice != *twice) std::abort();
  return 0;
}
