// Settings of the DNS outbound ("dns"): the internal Config the handler is built from, and the JSON
// record that decodes the outbound's "settings".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/common/errors/result.h"
#include "core/common/geodata/rules.h"
#include "core/common/net/address.h"
#include "core/core/config.h"

namespace kh::dns_outbound {

inline constexpr std::string_view kComponent = "proxy/dns";

// What a rule does with the queries it matches.
enum class RuleAction : int32_t {
  Direct = 0,  // forward the query to the destination
  Drop = 1,    // discard it without answer
  Return = 2,  // answer with the rule's response code and no records
  Hijack = 3,  // answer A/AAAA from the DNS client
};

struct DNSRuleConfig {
  RuleAction action = RuleAction::Direct;
  std::vector<uint16_t> q_type;          // empty: every type
  std::vector<geodata::DomainRule> domain;  // empty: every name
  uint16_t r_code = 0;
};

// Replacements for the flow's destination when forwarding; each part that is set replaces the
// destination's.
struct RewriteServer {
  std::optional<net::Network> network;
  std::optional<net::Address> address;
  net::Port port = 0;  // 0 keeps the destination's port
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.dns.Config");
  uint32_t user_level = 0;
  std::vector<DNSRuleConfig> rule;
  RewriteServer rewrite_server;
};

// Decodes a "dns" outbound settings object (the registered record does the same). Messages:
// "unknown action: ", "rCode out of range: ", "unknown nonIPQuery: ", "legacy blockTypes qType
// out of range: ", "legacy nonIPQuery and blockTypes cannot be mixed with rules".
Result<std::shared_ptr<const Config>> ParseConfig(const boost::json::value& v);

// Registers the record under "dns" in the outbound protocol registry.
Result<void> RegisterConfigRecord();

}  // namespace kh::dns_outbound
