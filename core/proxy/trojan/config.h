// The Trojan outbound's JSON "settings" and the settings record built from them.
//
// The flat form ("address", "port", "password", "email", "level", "flow") is used when "address"
// is present; otherwise "servers", an array that must hold exactly one object with the same keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/infra/conf/registry.h"
#include "core/proxy/relay/settings.h"

namespace kh::trojan {

inline constexpr std::string_view kComponent = "proxy/trojan";

struct ClientConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.trojan.ClientConfig");
  net::Address Address;
  net::Port Port = 0;
  uint32_t Level = 0;
  std::string Email;
  std::string Password;
};

class OutboundRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  // Logs the deprecation warning, then checks in order: one server, its address ("Trojan server
  // address is not set."), its port ("Invalid Trojan port."), the password ("Trojan password is
  // not specified.") and the removed "flow".
  Result<core::TypedMessage> Build() const override;

 private:
  std::vector<relay::ServerEntry> servers_;  // the flat form gives one
};

// Registers the record under "trojan" in conf::OutboundConfigs().
Result<void> RegisterTrojanConfig();

}  // namespace kh::trojan
