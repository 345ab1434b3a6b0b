/*
 * Checks how rules are chosen and matched, from the default rule for each inbound name to the
 * question of resolving first. Most tests build their rules from JSON through Rules and compare
 * the returned rule by pointer, which proves which rule decided and not merely that the action was
 * right.
 */
#include "core/proxy/freedom/final_rules.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kh::freedom {
namespace {

using net::Network;

// Goes through ParseConfig and BuildFinalRules, so the tests also cover how networks, ports and
// addresses are read from the settings.
std::vector<FinalRule> Rules(std::string_view json) {
  auto c = ParseConfig(boost::json::parse(json));
  EXPECT_TRUE(c) << c.error().String();
  auto r = BuildFinalRules((*c)->FinalRules);
  EXPECT_TRUE(r) << r.error().String();
  return std::move(*r);
}

net::Address A(std::string_view s) { return net::ParseAddress(s); }

TEST(FinalRules, DefaultRuleByInboundKind) {
  struct Case {
    const char* name;
    const FinalRule* want;
  } cases[] = {
      {"vless", &DefaultBlockPrivateRule()},       {"vmess", &DefaultBlockPrivateRule()},
      {"trojan", &DefaultBlockPrivateRule()},      {"hysteria", &DefaultBlockPrivateRule()},
      {"wireguard", &DefaultBlockPrivateRule()},   {"shadowsocks", &DefaultBlockPrivateRule()},
      {"shadowsocks-2022", &DefaultBlockPrivateRule()}, {"vless-reverse", &DefaultBlockAllRule()},
      {"tun", nullptr},                            {"socks", nullptr},
      {"", nullptr},
  };
  // Pointer equality holds because each default rule is a single static object.
  for (const auto& c : cases) EXPECT_EQ(DefaultRuleForInbound(c.name), c.want) << c.name;
}

TEST(FinalRules, DefaultPrivateRuleRanges) {
  const FinalRule& r = DefaultBlockPrivateRule();
  for (const char* blocked : {"10.1.2.3", "127.0.0.1", "100.64.0.1", "169.254.9.9", "172.31.255.255", "192.168.1.1",
                              "198.19.0.1", "224.0.0.251", "255.255.255.255", "0.1.2.3", "::1", "::", "fd00::1",
                              "fe80::1", "ff02::1"})
    EXPECT_TRUE(r.Matches(Network::TCP, A(blocked), 80)) << blocked;
  for (const char* allowed : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2001:4860::8888", "::2"})
    EXPECT_FALSE(r.Matches(Network::UDP, A(allowed), 53)) << allowed;
  EXPECT_FALSE(r.Matches(Network::TCP, A("localhost"), 80));  // a matcher never matches a domain
  // The block-all rule has no matcher, so unlike the private rule it applies to a name.
  EXPECT_TRUE(DefaultBlockAllRule().Matches(Network::TCP, A("example.com"), 1));
}

TEST(FinalRules, FirstMatchWinsThenDefault) {
  auto rules = Rules(R"({"finalRules": [
      {"action": "allow", "network": "tcp", "port": "443", "ip": ["10.0.0.0/8"]},
      {"action": "block", "network": "udp", "port": "1000-2000"},
      {"action": "block", "ip": ["8.8.8.8"]}]})");
  const FinalRule* priv = &DefaultBlockPrivateRule();
  struct Case {
    Network n;
    const char* addr;
    net::Port port;
    int want;  // index of the rule, -1 none, 9 the default rule
  } cases[] = {
      {Network::TCP, "10.1.1.1", 443, 0},   // allowed before the default rule could block it
      {Network::TCP, "10.1.1.1", 80, 9},    // falls through to the default rule
      {Network::UDP, "1.1.1.1", 1500, 1},
      {Network::TCP, "1.1.1.1", 1500, -1},  // network flag not set
      {Network::UDP, "1.1.1.1", 2001, -1},
      {Network::TCP, "8.8.8.8", 1, 2},
      {Network::UDP, "example.com", 1500, 1},  // no IP condition: a domain matches
      {Network::TCP, "example.com", 443, -1},  // IP condition never matches a domain
  };
  for (const auto& c : cases) {
    const FinalRule* got = MatchFinalRules(rules, priv, c.n, A(c.addr), c.port);
    // The expected pointer must point into the same vector that was searched; 9 can stand for the
    // default rule because there are only three configured ones.
    const FinalRule* want = c.want == -1 ? nullptr : c.want == 9 ? priv : &rules[c.want];
    EXPECT_EQ(got, want) << c.addr << ":" << c.port;
  }
}

TEST(FinalRules, ResolveBeforeRules) {
  const FinalRule* priv = &DefaultBlockPrivateRule();
  EXPECT_FALSE(NeedResolveBeforeRules({}, nullptr, Network::TCP));
  EXPECT_TRUE(NeedResolveBeforeRules({}, priv, Network::TCP));
  // The second rule can never be reached, so its presence must not force a lookup.
  auto allowAll = Rules(R"({"finalRules": [{"action": "allow"}, {"action": "block"}]})");
  EXPECT_FALSE(NeedResolveBeforeRules(allowAll, nullptr, Network::TCP));
  EXPECT_FALSE(NeedResolveBeforeRules(allowAll, priv, Network::UDP));
  auto allowTcp = Rules(R"({"finalRules": [{"action": "allow", "network": "tcp"}]})");
  EXPECT_FALSE(NeedResolveBeforeRules(allowTcp, nullptr, Network::TCP));
  // The rule's UDP flag is clear, so a UDP flow goes past it and may meet rules that need an
  // address.
  EXPECT_TRUE(NeedResolveBeforeRules(allowTcp, nullptr, Network::UDP));
  auto allowPort = Rules(R"({"finalRules": [{"action": "allow", "port": 443}]})");
  // The function is not given the port, so a rule limited to 443 cannot settle the question.
  EXPECT_TRUE(NeedResolveBeforeRules(allowPort, nullptr, Network::TCP));
  auto blockAll = Rules(R"({"finalRules": [{"action": "block"}]})");
  // Only an allow rule takes the shortcut; an unconditional block still asks for resolution.
  EXPECT_TRUE(NeedResolveBeforeRules(blockAll, nullptr, Network::TCP));
}

TEST(FinalRules, EmptyNetworkListCoversAll) {
  auto rules = Rules(R"({"finalRules": [{"action": "block"}]})");
  for (Network n : {Network::TCP, Network::UDP, Network::UNIX}) EXPECT_TRUE(rules[0].Matches(n, A("1.2.3.4"), 9));
}

}  // namespace
}  // namespace kh::freedom
