// Share-link conversion on arbitrary text: it must never crash, and whatever it returns must be
// a document that serializes to valid JSON (every value checked UTF-8) and reads back the same.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libvela/sharelink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kh::vela::ConvertShareLinks(text);
  if (!r.ok()) return 0;
  std::string out = boost::json::serialize(*r);
  boost::system::error_code ec;
  boost::json::value back = boost::json::parse(out, ec);
  if (ec || back != boost::json::value(*r)) std::abort();
  return 0;
}
