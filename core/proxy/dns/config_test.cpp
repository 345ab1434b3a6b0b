// The "dns" outbound's settings: keys and their older names, rules, the older nonIPQuery and
// blockTypes keys and the rules they stand for, and every refusal.
#include "core/proxy/dns/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace kh::dns_outbound {
namespace {

// Goes straight to ParseConfig, so these tests need no registered record. The text must be
// well-formed JSON, since boost::json::parse throws on a syntax error before any settings code
// runs.
Result<std::shared_ptr<const Config>> Parse(std::string_view text) { return ParseConfig(boost::json::parse(text)); }

TEST(DnsOutboundConfig, EmptySettingsKeepTheDestinationAndHaveNoRules) {
  auto c = Parse("{}");
  ASSERT_TRUE(c.ok()) << c.error().String();
  EXPECT_FALSE((*c)->rewrite_server.network);
  EXPECT_FALSE((*c)->rewrite_server.address);
  EXPECT_EQ((*c)->rewrite_server.port, 0);
  EXPECT_TRUE((*c)->rule.empty());
}

// Covers both spellings of each rewrite key. In the third case every key appears under both names
// with different values, so port 2 rather than 1 shows which name was read, wherever it stands in
// the object.
TEST(DnsOutboundConfig, RewriteKeysAndTheirOlderNames) {
  struct Case {
    const char* json;
    std::optional<net::Network> network;
    std::string address;  // "" for none
    net::Port port;
  };
  const Case cases[] = {
      {R"({"network":"TCP","address":"1.1.1.1","port":5353})", net::Network::TCP, "1.1.1.1", 5353},
      {R"({"rewriteNetwork":"udp","rewriteAddress":"dns.example","rewritePort":53})", net::Network::UDP, "dns.example", 53},
      // The new name wins over the older one.
      {R"({"rewriteNetwork":"udp","network":"tcp","rewritePort":1,"port":2,"rewriteAddress":"9.9.9.9","address":"8.8.8.8"})",
       net::Network::TCP, "8.8.8.8", 2},
      // Anything but tcp or udp keeps the flow's network.
      {R"({"network":"quic"})", std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Parse(c.json);
    ASSERT_TRUE(cfg.ok()) << cfg.error().String();
    // Compares the optionals themselves, so an expected nullopt matches only a network that was
    // left unset.
    EXPECT_EQ((*cfg)->rewrite_server.network, c.network);
    // The address is checked before it is dereferenced, since reading an empty optional is
    // undefined; an unset one compares as empty text.
    EXPECT_EQ((*cfg)->rewrite_server.address ? (*cfg)->rewrite_server.address->String() : "", c.address);
    EXPECT_EQ((*cfg)->rewrite_server.port, c.port);
  }
}

// Mixes the accepted forms: qType as a number, a range and a comma list, and actions in differing
// case.
TEST(DnsOutboundConfig, RulesWithTypeRangesDomainsAndCodes) {
  auto c = Parse(R"({"userLevel":3,"rules":[
      {"action":"Return","qType":65,"rCode":3},
      {"action":"drop","qType":"1-3","domain":["ads","domain:example.com"]},
      {"action":"HIJACK"},
      {"action":"direct","qType":"15,16"}]})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  EXPECT_EQ((*c)->user_level, 3u);
  const auto& r = (*c)->rule;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].action, RuleAction::Return);
  EXPECT_EQ(r[0].q_type, (std::vector<uint16_t>{65}));
  EXPECT_EQ(r[0].r_code, 3);
  EXPECT_EQ(r[1].action, RuleAction::Drop);
  // The range "1-3" includes both of its ends.
  EXPECT_EQ(r[1].q_type, (std::vector<uint16_t>{1, 2, 3}));
  ASSERT_EQ(r[1].domain.size(), 2u);
  // An entry without prefix is a substring entry.
  ASSERT_TRUE(std::holds_alternative<geodata::Domain>(r[1].domain[0].rule));
  EXPECT_EQ(std::get<geodata::Domain>(r[1].domain[0].rule).type, strmatcher::Type::Substr);
  // std::get throws if the entry holds another alternative, which also fails the test.
  EXPECT_EQ(std::get<geodata::Domain>(r[1].domain[1].rule).type, strmatcher::Type::Domain);
  EXPECT_EQ(r[2].action, RuleAction::Hijack);
  // A rule without qType keeps an empty list, which stands for every type, not for none.
  EXPECT_TRUE(r[2].q_type.empty());
  EXPECT_EQ(r[3].q_type, (std::vector<uint16_t>{15, 16}));
}

// Each case lists the complete translated rule list in order, because the position of a rule is
// part of what is checked.
TEST(DnsOutboundConfig, OlderKeysBecomeRules) {
  struct Expect {
    RuleAction action;
    std::vector<uint16_t> types;
    uint16_t rcode;
  };
  struct Case {
    const char* json;
    std::vector<Expect> rules;
  };
  // The cases cover all three modes. An empty blockTypes list adds no blocking rule, so "skip"
  // with [] yields two rules, while "skip" with [12] yields three and drops type 12. The listed
  // types keep their order: [65,64] is not sorted.
  const Case cases[] = {
      {R"({"nonIPQuery":"reject"})",
       {{RuleAction::Hijack, {1, 28}, 0}, {RuleAction::Return, {}, 5}}},
      {R"({"blockTypes":[65,64]})",  // the mode defaults to reject
       {{RuleAction::Return, {65, 64}, 5}, {RuleAction::Hijack, {1, 28}, 0}, {RuleAction::Return, {}, 5}}},
      {R"({"nonIPQuery":"drop","blockTypes":[65]})",
       {{RuleAction::Drop, {65}, 0}, {RuleAction::Hijack, {1, 28}, 0}, {RuleAction::Drop, {}, 0}}},
      {R"({"nonIPQuery":"skip","blockTypes":[]})",
       {{RuleAction::Hijack, {1, 28}, 0}, {RuleAction::Direct, {}, 0}}},
      {R"({"nonIPQuery":"skip","blockTypes":[12]})",
       {{RuleAction::Drop, {12}, 0}, {RuleAction::Hijack, {1, 28}, 0}, {RuleAction::Direct, {}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Parse(c.json);
    ASSERT_TRUE(cfg.ok()) << cfg.error().String();
    const auto& got = (*cfg)->rule;
    // Must stop the test on a mismatch, because the loop below indexes the expected rules by the
    // size of the decoded ones.
    ASSERT_EQ(got.size(), c.rules.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].action, c.rules[i].action) << i;
      EXPECT_EQ(got[i].q_type, c.rules[i].types) << i;
      EXPECT_EQ(got[i].r_code, c.rules[i].rcode) << i;
      // The older keys have no way to name domains, so their rules apply to every name.
      EXPECT_TRUE(got[i].domain.empty());
    }
  }
}

// Compares the whole message, component prefix included, so a change of wording in the decoder has
// to be made here too.
TEST(DnsOutboundConfig, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A rule without an action reports an empty one, hence the message that ends after the colon. In
  // [1,65536] the valid first type does not save the settings: one bad item refuses them all. The
  // older keys conflict even with an empty rules list.
  const Case cases[] = {
      {R"({"rules":[{"action":"answer"}]})", "proxy/dns: unknown action: answer"},
      {R"({"rules":[{"qType":1}]})", "proxy/dns: unknown action: "},
      {R"({"rules":[{"action":"return","rCode":65536}]})", "proxy/dns: rCode out of range: 65536"},
      {R"({"rules":[{"action":"return","rCode":-1}]})", "proxy/dns: rCode out of range: -1"},
      {R"({"nonIPQuery":"refuse"})", "proxy/dns: unknown nonIPQuery: refuse"},
      {R"({"blockTypes":[1,65536]})", "proxy/dns: legacy blockTypes qType out of range: 65536"},
      {R"({"nonIPQuery":"drop","rules":[]})", "proxy/dns: legacy nonIPQuery and blockTypes cannot be mixed with rules"},
      {R"({"blockTypes":[1],"rules":[{"action":"hijack"}]})",
       "proxy/dns: legacy nonIPQuery and blockTypes cannot be mixed with rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Parse(c.json);
    // Stops here if the settings were accepted, since there would be no error to read below.
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().String(), c.message);
  }
}

}  // namespace
}  // namespace kh::dns_outbound
