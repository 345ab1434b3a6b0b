// libVela.so's conversion entry point as the client calls it: a NUL-terminated argument in, an
// envelope out. The input is tried as it stands (mostly not Base64) and Base64-encoded (share-link
// text reaching the converter). The result must always be a malloc'd Base64 envelope whose JSON has
// a boolean "success", with an "outbounds" array on success and an error text on failure.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libvela/envelope.h"
#include "libvela/exports.h"

namespace {

void Check(const std::string& argument) {
  std::string arg = argument;  // a copy the entry point may not keep
  char* result = CGoConvertShareLinksToVelaJson(arg.data());
  if (!result) std::abort();
  std::string encoded(result);
  std::free(result);
  auto decoded = kh::vela::DecodeBase64(encoded);
  if (!decoded) std::abort();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*decoded, ec);
  if (ec || !v.is_object()) std::abort();
  const auto& o = v.get_object();
  const auto* success = o.if_contains("success");
  const auto* data = o.if_contains("data");
  const auto* error = o.if_contains("error");
  if (!success || !success->is_bool() || !data || !error || !error->is_string()) std::abort();
  if (success->get_bool()) {
    if (!data->is_object()) std::abort();
    const auto* outbounds = data->get_object().if_contains("outbounds");
    if (!outbounds || !outbounds->is_array() || outbounds->get_array().empty()) std::abort();
  } else if (error->get_string().empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  Check(text);
  Check(kh::vela::EncodeBase64(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
