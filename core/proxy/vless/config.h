// The VLESS outbound's JSON "settings" and the settings record built from them.
//
// Two forms: the flat one ("address", "port", "id", "flow", "encryption", "level", "email",
// "testpre", "testseed", "reverse"; "seed" is accepted and ignored), used when "address" is
// present, and the server list "vnext" with exactly one server holding exactly one user ("id",
// "flow", "encryption", "level", "email", "xorMode", "seconds", "padding", "testpre",
// "testseed"). Either way the result is one server with one user.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/registry.h"
#include "core/proxy/vless/account.h"

namespace kh::vless {

struct User {
  uint32_t Level = 0;
  std::string Email;
  vless::Account Account;
};

struct Server {
  net::Address Address;
  net::Port Port = 0;
  vless::User User;
};

struct OutboundConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.vless.outbound.Config");
  Server Vnext;
};

// The parts of an "encryption" value that names the post-quantum layer: a dot-separated list
// "mlkem768x25519plus" . mode ("native", "xorpub", "random") . handshake ("0rtt", "1rtt") .
// padding items (each shorter than 20 characters) . server keys (each 20 characters or more,
// unpadded URL-safe Base64 of 32 or 1184 bytes). At least one key is required.
struct EncryptionSettings {
  std::optional<uint32_t> XorMode;  // set by "xorpub" (1) and "random" (2); "native" keeps the account's
  std::optional<uint32_t> Seconds;  // set by "0rtt" (1); "1rtt" keeps the account's
  std::string Padding;              // padding items joined with dots
  std::string Keys;                 // keys joined with dots
};
// Nothing when `value` does not have this form.
std::optional<EncryptionSettings> ParseEncryption(std::string_view value);

class OutboundRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  // Checks, in order: one server ("VLESS settings: "vnext" should have one and only one member.
  // ..."), its address ("VLESS vnext: "address" is not set"), one user ("VLESS vnext: "users"
  // should have one and only one member. ..."), the user object ("VLESS users: invalid user",
  // "reverse" refused in this form), the ID (its parse error), the flow ("VLESS users: "flow"
  // doesn't support "x" in this version"), the encryption ("VLESS users: please add/set
  // "encryption":"none" for every user", "VLESS users: unsupported "encryption": x").
  Result<core::TypedMessage> Build() const override;

 private:
  using VnextServer = conf::ServerEntry;

  bool flat_ = false;
  // Flat form.
  net::Address address_;
  net::Port port_ = 0;
  User user_;
  // Server-list form.
  std::optional<std::vector<VnextServer>> vnext_;
};

// Registers the record under "vless" in conf::OutboundConfigs(). The creator of the outbound
// object for OutboundConfig is registered by outbound::RegisterOutbound.
Result<void> RegisterVless();

}  // namespace kh::vless
