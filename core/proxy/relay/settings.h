// The settings of the outbounds with one password-protected server (Trojan, Shadowsocks): the
// flat form, the server's keys in "settings" itself, used when "address" is present; otherwise
// "servers", an array of objects with the same keys. Both give the same checks, worded with the
// protocol's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/address.h"
#include "core/infra/conf/json.h"

namespace kh::relay {

// One server entry: "address", "port", "password", "email", "level", and the protocol's own
// "flow" (Trojan) or "method" (Shadowsocks).
struct ServerEntry {
  std::optional<net::Address> address;
  net::Port port = 0;
  std::string password;
  std::string email;
  uint32_t level = 0;
  std::string flow;
  std::string method;
};

// Every entry written (none when neither form is there).
Result<std::vector<ServerEntry>> DecodeServerEntries(conf::Decoder& d, const conf::json::value& v);

// Logs at Warning, each time a document is built, that `feature` is deprecated in favour of
// `replacement`; then the one entry, or: "<P> settings: "servers" should have one and only one
// member. ...", "<P> server address is not set.", "Invalid <P> port.", "<P> password is not
// specified." for protocol name P.
Result<ServerEntry> CheckServerEntries(const std::vector<ServerEntry>& entries, std::string_view protocol,
                                       std::string_view feature, std::string_view replacement);

}  // namespace kh::relay
