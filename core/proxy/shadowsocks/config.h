// The Shadowsocks outbound's JSON "settings" and the settings record built from them.
//
// The flat form ("address", "port", "method", "password", "level", "email") is used when
// "address" is present; otherwise "servers", an array with exactly one object with the same
// keys. "method" names a classic AEAD cipher or "none" in any letter case and in its several
// spellings, or, spelled exactly, one of the "2022-blake3-..." methods.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/infra/conf/registry.h"
#include "core/proxy/relay/settings.h"
#include "core/proxy/shadowsocks/cipher.h"

namespace kh::shadowsocks {

// The cipher of a classic method name (any case), Unknown for others.
CipherType CipherOf(std::string_view method);
// True for the methods of the 2022 edition (exact spelling).
bool Is2022Method(std::string_view method);

struct ClientConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.shadowsocks.ClientConfig");
  net::Address Address;
  net::Port Port = 0;
  uint32_t Level = 0;
  std::string Email;
  std::string Password;
  CipherType Cipher = CipherType::Unknown;  // Unknown for a 2022 method
  std::string Method;                       // as written
};

class OutboundRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  // Logs the deprecation warning, then checks one server, its address, port and password, and
  // the method ("unknown cipher method: " + method).
  Result<core::TypedMessage> Build() const override;

 private:
  std::vector<relay::ServerEntry> servers_;
};

// Registers the record under "shadowsocks" in conf::OutboundConfigs().
Result<void> RegisterShadowsocksConfig();

}  // namespace kh::shadowsocks
