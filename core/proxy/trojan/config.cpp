/*
 * Decodes the Trojan outbound's settings into server entries and builds a ClientConfig from the
 * one entry that passes the shared relay checks. Decode has to run before Build, which reports bad
 * counts and missing values.
 */
#include "core/proxy/trojan/config.h"

#include "core/proxy/relay/settings.h"

namespace kh::trojan {

Result<void> OutboundRecord::Decode(conf::Decoder& d, const conf::json::value& v) {
  auto servers = relay::DecodeServerEntries(d, v);
  if (!servers) return servers.error();
  servers_ = std::move(*servers);
  return {};
}

Result<core::TypedMessage> OutboundRecord::Build() const {
  auto s = relay::CheckServerEntries(servers_, "Trojan", "Trojan (with no Flow, etc.)", "VLESS with Flow & Seed");
  if (!s) return s.error();
  if (!s->flow.empty()) return RemovedError(conf::kCaller, "Flow for Trojan");
  auto config = std::make_shared<ClientConfig>();
  // The dereference relies on CheckServerEntries having refused an entry without an address.
  config->Address = *s->address;
  config->Port = s->port;
  config->Level = s->level;
  config->Email = s->email;
  config->Password = s->password;
  return core::TypedMessage(std::move(config));
}

Result<void> RegisterTrojanConfig() {
  return conf::OutboundConfigs().Register("trojan", [] { return std::make_unique<OutboundRecord>(); });
}

}  // namespace kh::trojan
