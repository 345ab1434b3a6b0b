// The SOCKS outbound's JSON "settings" and the settings record built from them.
//
// The flat form ("address", "port", "user", "pass", "level", "email"; a user exists only when
// "user" is not empty) is used when "address" is present; otherwise "servers", an array of
// exactly one object with "address", "port" and "users" (at most one object with "user",
// "pass", "level", "email").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/registry.h"
#include "core/proxy/socks/inbound_config.h"

namespace kh::socks {

struct OutboundUser {
  uint32_t Level = 0;
  std::string Email;
  socks::Account Account;
};

struct ClientConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.socks.ClientConfig");
  net::Address Address;
  net::Port Port = 0;
  std::optional<OutboundUser> User;
};

class OutboundRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  // Checks one server ("SOCKS settings: "servers" should have one and only one member. ...") and
  // at most one user ("SOCKS servers: "users" should have one member at most. ..."); a user
  // object that does not decode fails with "failed to parse Socks user" / "failed to parse socks
  // account" (Error) wrapping the cause.
  Result<core::TypedMessage> Build() const override;

 private:
  using Server = conf::ServerEntry;
  bool flat_ = false;
  net::Address address_;
  net::Port port_ = 0;
  std::optional<OutboundUser> user_;
  std::vector<Server> servers_;
};

// Registers the record under "socks" in conf::OutboundConfigs().
Result<void> RegisterSocksOutboundConfig();

}  // namespace kh::socks
