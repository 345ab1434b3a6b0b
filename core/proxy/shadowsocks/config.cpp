/*
 * Turns the JSON settings of a Shadowsocks outbound into the ClientConfig the client runs on.
 * Decode stores the server entries, and Build then checks them and copies the chosen one into a
 * new config, so Decode comes first. Classic methods are resolved to a cipher here, while 2022
 * methods travel on by name alone.
 */
#include "core/proxy/shadowsocks/config.h"


namespace kh::shadowsocks {

namespace {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

std::string LowerText(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

CipherType CipherOf(std::string_view method) {
  const std::string m = LowerText(method);
  if (m == "aes-128-gcm" || m == "aead_aes_128_gcm") return CipherType::AES_128_GCM;
  if (m == "aes-256-gcm" || m == "aead_aes_256_gcm") return CipherType::AES_256_GCM;
  if (m == "chacha20-poly1305" || m == "aead_chacha20_poly1305" || m == "chacha20-ietf-poly1305")
    return CipherType::CHACHA20_POLY1305;
  if (m == "xchacha20-poly1305" || m == "aead_xchacha20_poly1305" || m == "xchacha20-ietf-poly1305")
    return CipherType::XCHACHA20_POLY1305;
  if (m == "none" || m == "plain") return CipherType::NONE;
  return CipherType::Unknown;
}

bool Is2022Method(std::string_view method) {
  return method == "2022-blake3-aes-128-gcm" || method == "2022-blake3-aes-256-gcm" ||
         method == "2022-blake3-chacha20-poly1305";
}

Result<void> OutboundRecord::Decode(Decoder& d, const json::value& v) {
  auto servers = relay::DecodeServerEntries(d, v);
  if (!servers) return servers.error();
  servers_ = std::move(*servers);
  return {};
}

Result<core::TypedMessage> OutboundRecord::Build() const {
  auto entry = relay::CheckServerEntries(servers_, "Shadowsocks", "Shadowsocks (with no Forward Secrecy, etc.)",
                                         "VLESS Encryption");
  if (!entry) return entry.error();
  const relay::ServerEntry& s = *entry;
  auto config = std::make_shared<ClientConfig>();
  // A 2022 method skips the lookup and keeps Cipher at Unknown, so Unknown is an error on this
  // branch alone. The 2022 test is case-sensitive: "2022-BLAKE3-AES-128-GCM" fails it, finds no
  // match in CipherOf either and is refused.
  if (!Is2022Method(s.method)) {
    config->Cipher = CipherOf(s.method);
    if (config->Cipher == CipherType::Unknown) return Error::New(conf::kCaller, "unknown cipher method: ", s.method);
  }
  config->Address = *s.address;
  config->Port = s.port;
  config->Level = s.level;
  config->Email = s.email;
  config->Password = s.password;
  config->Method = s.method;
  return core::TypedMessage(std::move(config));
}

Result<void> RegisterShadowsocksConfig() {
  return conf::OutboundConfigs().Register("shadowsocks", [] { return std::make_unique<OutboundRecord>(); });
}

}  // namespace kh::shadowsocks
