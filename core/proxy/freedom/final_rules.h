// The final allow/block rules of the direct outbound, checked against the resolved destination
// just before dialing (and per datagram for UDP).
#pragma once

#include <bitset>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/geodata/ip_matcher.h"
#include "core/proxy/freedom/config.h"

namespace kh::freedom {

struct FinalRule {
  RuleAction action = RuleAction::Allow;
  std::bitset<8> network;  // indexed by net::Network
  std::vector<net::PortRange> port;  // empty: any port
  std::shared_ptr<const geodata::IPMatcher> ip;  // null: any address
  std::optional<Range> blockDelay;  // seconds

  // Network flag set, port in a range (or no ranges), and the matcher absent or matching the
  // address; a matcher never matches a domain.
  bool Matches(net::Network n, const net::Address& addr, net::Port p) const;
};

// Prepares one configured rule; an empty network list covers every network. Fails with "failed to
// build final rule" when the IP matcher cannot be built.
Result<FinalRule> BuildFinalRule(const FinalRuleConfig& c);
Result<std::vector<FinalRule>> BuildFinalRules(const std::vector<FinalRuleConfig>& c);

// Block, every network and port, the private and reserved ranges.
const FinalRule& DefaultBlockPrivateRule();
// Block, every network and port, every address.
const FinalRule& DefaultBlockAllRule();

// The default rule for flows that arrived through an inbound of protocol `inbound_name`: the
// private ranges for server-side proxy inbounds, everything for reverse-proxy bridges, none for
// anything else (the TUN inbound included).
const FinalRule* DefaultRuleForInbound(std::string_view inbound_name);

// The first configured rule that matches, else the default rule when it matches, else null
// (allow).
const FinalRule* MatchFinalRules(const std::vector<FinalRule>& rules, const FinalRule* default_rule,
                                 net::Network n, const net::Address& addr, net::Port p);

// Whether a domain destination must be resolved before the rules are matched: a default rule or
// any configured rule exists, unless the first configured rule allows the destination's network
// without port or address conditions.
bool NeedResolveBeforeRules(const std::vector<FinalRule>& rules, const FinalRule* default_rule, net::Network n);

}  // namespace kh::freedom
