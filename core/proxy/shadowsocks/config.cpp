#include "core/proxy/shadowsocks/config.h"

#include "core/common/log/log.h"
#include "core/infra/conf/common.h"

namespace kh::shadowsocks {

namespace {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<OutboundRecord::Server> DecodeServer(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "Shadowsocks server object");
  if (!o) return o.error();
  OutboundRecord::Server s;
  if (const json::value* address = o->Find("address")) {
    auto a = conf::DecodeAddress(*address);
    if (!a) return a.error();
    s.address = std::move(*a);
  }
  KH_TRY(o->Get("port", s.port));
  KH_TRY(o->Get("method", s.method));
  KH_TRY(o->Get("password", s.password));
  KH_TRY(o->Get("level", s.level));
  KH_TRY(o->Get("email", s.email));
  return s;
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
  auto o = Object::Of(d, v, "Shadowsocks outbound settings");
  if (!o) return o.error();
  servers_.clear();
  if (o->Find("address")) {
    auto s = DecodeServer(d, v);
    if (!s) return s.error();
    servers_.push_back(std::move(*s));
    return {};
  }
  if (const json::value* servers = o->Find("servers")) {
    if (!servers->is_array()) return d.Mismatch(*servers, Object::FieldText("servers", "array"));
    for (const auto& e : servers->get_array()) {
      auto s = DecodeServer(d, e);
      if (!s) return s.error();
      servers_.push_back(std::move(*s));
    }
  }
  return {};
}

Result<core::TypedMessage> OutboundRecord::Build() const {
  log::LogError(Severity::Warning,
                Error::New(conf::kCaller, "The feature Shadowsocks (with no Forward Secrecy, etc.) is deprecated, not "
                                          "recommended for using and might be removed. Please migrate to VLESS "
                                          "Encryption as soon as possible.")
                    .AtWarning());
  if (servers_.size() != 1) {
    return Error::New(conf::kCaller,
                      "Shadowsocks settings: \"servers\" should have one and only one member. Multiple endpoints in "
                      "\"servers\" should use multiple Shadowsocks outbounds and routing balancer instead");
  }
  const Server& s = servers_.front();
  if (!s.address) return Error::New(conf::kCaller, "Shadowsocks server address is not set.");
  if (s.port == 0) return Error::New(conf::kCaller, "Invalid Shadowsocks port.");
  if (s.password.empty()) return Error::New(conf::kCaller, "Shadowsocks password is not specified.");
  auto config = std::make_shared<ClientConfig>();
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
