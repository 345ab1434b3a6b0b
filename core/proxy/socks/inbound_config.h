// Settings of the "socks" (also "mixed") inbound: the authentication method, the accounts for
// user/password authentication, whether UDP ASSOCIATE is served, and the address announced in
// its replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/core/config.h"

namespace kh::socks {

enum class AuthType : uint8_t { NoAuth, Password };

struct Account {
  std::string User;
  std::string Pass;
};

struct InboundConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.socks.InboundConfig");
  AuthType Auth = AuthType::NoAuth;
  std::vector<Account> Accounts;
  bool UDP = false;
  // Announced in UDP ASSOCIATE replies; unset means the address the client reached.
  std::optional<net::Address> Address;
  uint32_t UserLevel = 0;
};

// Registers the JSON records of "socks" and "mixed" settings with the inbound protocols of the
// configuration loader (the handler's creator is registered by RegisterSocksInbound).
Result<void> RegisterSocksInboundRecord();

}  // namespace kh::socks
