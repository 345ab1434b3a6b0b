/*
 * Compiles configured rules into matchers and picks the one that decides a destination.
 * BuildFinalRules prepares the rules once and gives up at the first that fails; MatchFinalRules
 * then walks them in order before trying the default rule that DefaultRuleForInbound chose. The
 * two default rules are function-local statics handed out by address, so their pointers stay valid
 * and can be compared.
 */
#include "core/proxy/freedom/final_rules.h"

namespace kh::freedom {

namespace {

std::bitset<8> AllNetworks() { return std::bitset<8>().set(); }

FinalRule BlockRule(std::vector<std::string> cidrs) {
  FinalRule r;
  r.action = RuleAction::Block;
  r.network = AllNetworks();
  if (!cidrs.empty()) {
    auto rules = geodata::ParseIPRules(cidrs);
    auto m = geodata::IPReg().BuildIPMatcher(std::move(*rules));
    r.ip = std::move(*m);
  }
  return r;
}

}  // namespace

bool FinalRule::Matches(net::Network n, const net::Address& addr, net::Port p) const {
  // The mask keeps the index inside the eight flags; bitset::test throws for a larger one.
  if (!network.test(static_cast<size_t>(n) & 7)) return false;
  if (!port.empty()) {
    bool in = false;
    for (const auto& r : port) in = in || r.Contains(p);
    if (!in) return false;
  }
  if (ip) {
    // A name fails even a block rule that has an address condition, so it has to be resolved
    // before such a rule can apply.
    if (!addr.IsIP()) return false;
    return ip->Match(addr.IP());
  }
  return true;
}

Result<FinalRule> BuildFinalRule(const FinalRuleConfig& c) {
  FinalRule r;
  r.action = c.Action;
  // Without this, an empty list would leave every flag clear and the rule would match nothing.
  if (c.Networks.empty()) r.network = AllNetworks();
  for (net::Network n : c.Networks) r.network.set(static_cast<size_t>(n) & 7);
  r.port = c.PortList.Range;
  if (!c.Ip.empty()) {
    auto m = geodata::IPReg().BuildIPMatcher(c.Ip);
    if (!m) return Error::New(kComponent, "failed to build final rule").Base(m.error());
    r.ip = std::move(*m);
  }
  r.blockDelay = c.BlockDelay;
  return r;
}

Result<std::vector<FinalRule>> BuildFinalRules(const std::vector<FinalRuleConfig>& c) {
  std::vector<FinalRule> out;
  out.reserve(c.size());
  for (const auto& rc : c) {
    auto r = BuildFinalRule(rc);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

const FinalRule& DefaultBlockPrivateRule() {
  static const FinalRule rule = BlockRule({
      "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3", "::/127", "fc00::/7", "fe80::/10", "ff00::/8",
  });
  return rule;
}

const FinalRule& DefaultBlockAllRule() {
  static const FinalRule rule = BlockRule({});
  return rule;
}

const FinalRule* DefaultRuleForInbound(std::string_view name) {
  if (name == "vless" || name == "vmess" || name == "trojan" || name == "hysteria" || name == "wireguard" ||
      name.starts_with("shadowsocks"))
    return &DefaultBlockPrivateRule();
  if (name == "vless-reverse") return &DefaultBlockAllRule();
  return nullptr;
}

const FinalRule* MatchFinalRules(const std::vector<FinalRule>& rules, const FinalRule* default_rule,
                                 net::Network n, const net::Address& addr, net::Port p) {
  for (const auto& r : rules)
    if (r.Matches(n, addr, p)) return &r;
  if (default_rule && default_rule->Matches(n, addr, p)) return default_rule;
  return nullptr;
}

bool NeedResolveBeforeRules(const std::vector<FinalRule>& rules, const FinalRule* default_rule, net::Network n) {
  if (!default_rule && rules.empty()) return false;
  if (!rules.empty()) {
    const FinalRule& first = rules.front();
    // Such a rule matches whatever the address is, so resolving could not change the outcome. Only
    // the first rule counts, because an earlier one with conditions might decide instead.
    if (first.action == RuleAction::Allow && first.network.test(static_cast<size_t>(n) & 7) && first.port.empty() &&
        !first.ip)
      return false;
  }
  return true;
}

}  // namespace kh::freedom
