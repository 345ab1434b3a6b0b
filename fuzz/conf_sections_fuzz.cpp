// Whole documents through the loader with every real module registered: the sections and
// records a subscription controls ("dns", "fakeDns", freedom's fragment, noises and final rules,
// VLESS settings and user IDs, "tun", the DNS outbound, "streamSettings" with "sockopt",
// "tlsSettings" with PEM, pins and ECH, "realitySettings", the raw TCP header). Loading must end
// with a Config or an error, never a crash or a read past the input. The text parsers these
// records call on single values get the same bytes directly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/infra/conf/loader.h"
#include "core/main/register.h"
#include "core/proxy/vless/account.h"
#include "core/proxy/vless/config.h"
#include "core/transport/internet/reality/config.h"
#include "core/transport/internet/tls/config.h"
#include "fuzz/fuzz_util.h"

using namespace kh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::SilenceLogs();
    if (!RegisterCoreModules().ok()) __builtin_trap();
    return true;
  }();
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)conf::LoadJsonLenient(text);
  (void)conf::LoadJsonStrict(text);

  // Single values: user IDs (UUIDs or names mapped to one), the "encryption" value, pins,
  // Base64 (PEM bodies, ECH lists) and REALITY's keys and spider path.
  const std::string_view head = text.substr(0, 256);
  (void)vless::ParseID(head);
  (void)vless::ParseEncryption(head);
  (void)tls::ParsePinnedSha256(head);
  (void)tls::Base64Decode(text);
  (void)reality::DecodeBase64RawUrl(head);
  return 0;
}
