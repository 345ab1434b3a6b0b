// Parsing of the "routing" section and of its rule objects.
#include <boost/json/parse.hpp>

#include "core/app/router/test_context.h"

namespace kh::app::router {
namespace {

using testing::ConfigOf;
using testing::Messages;

// Parses a rule that is expected to be valid. On failure the test is marked as failed and
// continues with an empty rule, so the error is never dereferenced as a value.
RoutingRule Rule(std::string_view json) {
  auto r = ParseRule(boost::json::parse(json));
  EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().String());
  return r.ok() ? *r : RoutingRule{};
}

// Flattens a port list into pairs that can be compared and printed. A missing list and one without
// ranges both come out empty, so tests that care about the difference check has_value() as well.
std::vector<std::pair<uint32_t, uint32_t>> Ranges(const std::optional<net::PortList>& list) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (list)
    for (const auto& r : list->Range) out.emplace_back(r.From, r.To);
  return out;
}

// With both targets given the outbound tag stays and the balancer tag is cleared. An empty
// "outboundTag" counts as not given, so the balancer tag survives in the second rule.
TEST(RouterConf, TargetKeysAndPrecedence) {
  RoutingRule both = Rule(R"({"outboundTag":"a","balancerTag":"b","ruleTag":"r","port":1})");
  EXPECT_EQ(both.tag, "a");
  EXPECT_EQ(both.balancing_tag, "");
  EXPECT_EQ(both.rule_tag, "r");
  RoutingRule balancer = Rule(R"({"type":"field","outboundTag":"","balancerTag":"b","port":1})");
  EXPECT_EQ(balancer.tag, "");
  EXPECT_EQ(balancer.balancing_tag, "b");
}

// Both spellings are present in one rule to show that one replaces the other: a merge would give
// two entries instead of one.
TEST(RouterConf, AlternativeKeys) {
  RoutingRule r = Rule(R"({"outboundTag":"a","domain":["full:one.test"],"domains":["full:two.test"],
                          "source":"10.0.0.1","sourceIP":["10.0.0.2"]})");
  ASSERT_EQ(r.domain.size(), 1u);
  EXPECT_EQ(std::get<geodata::Domain>(r.domain[0].rule).value, "two.test");
  ASSERT_EQ(r.source_ip.size(), 1u);
  auto cidr = std::get<geodata::CIDRRule>(r.source_ip[0].rule).cidr;
  EXPECT_EQ(cidr.ip, (std::vector<uint8_t>{10, 0, 0, 2}));
}

// One text is split at the comma into two entries, and only the entry without a prefix takes the
// default type.
TEST(RouterConf, DomainEntriesDefaultToSubstring) {
  RoutingRule r = Rule(R"({"outboundTag":"a","domain":"example,domain:x.test"})");
  ASSERT_EQ(r.domain.size(), 2u);
  EXPECT_EQ(std::get<geodata::Domain>(r.domain[0].rule).type, strmatcher::Type::Substr);
  EXPECT_EQ(std::get<geodata::Domain>(r.domain[1].rule).type, strmatcher::Type::Domain);
}

// Fixes what each way of writing a port becomes. Blanks around numbers and empty parts are
// ignored, so " 80 , ,443" gives two ranges. A reversed range is kept as written, and both "" and
// the number 0 give a list without ranges.
TEST(RouterConf, PortForms) {
  struct Case {
    const char* value;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {R"("53")", {{53, 53}}},
      {"53", {{53, 53}}},
      {R"("1000-2000,53")", {{1000, 2000}, {53, 53}}},
      {R"(" 80 , ,443")", {{80, 80}, {443, 443}}},
      {R"("2000-1000")", {{2000, 1000}}},
      {R"("")", {}},
      {"0", {}},
  };
  for (const auto& c : cases) {
    RoutingRule r = Rule(std::string(R"({"outboundTag":"a","port":)") + c.value + "}");
    ASSERT_TRUE(r.port_list.has_value()) << c.value;  // a present key is always a condition
    EXPECT_EQ(Ranges(r.port_list), c.want) << c.value;
  }
  // The counterpart to the loop: without the key there is no list at all.
  EXPECT_FALSE(Rule(R"({"outboundTag":"a","ip":"1.1.1.1"})").port_list.has_value());
}

TEST(RouterConf, NetworkNames) {
  RoutingRule r = Rule(R"({"outboundTag":"a","network":"tcp, udp"})");
  // Unlike in port lists, the blank after the comma counts here, so the second entry is not
  // recognised and becomes Unknown. In the array form below, names are accepted in any letter
  // case.
  EXPECT_EQ(r.networks, (std::vector<net::Network>{net::Network::TCP, net::Network::Unknown}));
  r = Rule(R"({"outboundTag":"a","network":["TCP","Udp","unix"]})");
  EXPECT_EQ(r.networks, (std::vector<net::Network>{net::Network::TCP, net::Network::UDP, net::Network::UNIX}));
}

TEST(RouterConf, OptionalObjects) {
  // Empty forms of the optional keys leave nothing behind; the user entry is the one field that is
  // set.
  RoutingRule r = Rule(R"({"outboundTag":"a","attrs":{},"process":[],"webhook":{"url":""},"user":["u"]})");
  EXPECT_TRUE(r.attributes.empty());
  EXPECT_TRUE(r.process.empty());
  EXPECT_FALSE(r.webhook.has_value());
  r = Rule(R"({"outboundTag":"a","attrs":{":method":"GET"},"process":"curl,self/",
              "webhook":{"url":"http://127.0.0.1:1/x","deduplication":30,"headers":{"X-Key":"v"}}})");
  EXPECT_EQ(r.attributes, (std::map<std::string, std::string>{{":method", "GET"}}));
  // The single text "curl,self/" is split into two entries, and "self/" stays plain text here
  // because its meaning is only applied when the conditions are built.
  EXPECT_EQ(r.process, (std::vector<std::string>{"curl", "self/"}));
  ASSERT_TRUE(r.webhook.has_value());
  EXPECT_EQ(r.webhook->url, "http://127.0.0.1:1/x");
  EXPECT_EQ(r.webhook->deduplication, 30u);
  EXPECT_EQ(r.webhook->headers.at("X-Key"), "v");
}

// Checks the wrapping as well as the wording. The first part of a chain shows where parsing
// stopped: at the rule object or a target key, at the missing target, or in one of the other
// fields.
TEST(RouterConf, RuleErrors) {
  struct Case {
    const char* json;
    // Null where only the outer "invalid field rule" is checked and the inner text is left open.
    const char* want;  // the messages of the error chain
  } cases[] = {
      {R"([])", "invalid router rule > json: cannot unmarshal array into router rule object"},
      {R"({"outboundTag":5})", "invalid router rule > json: cannot unmarshal number 5 into field outboundtag of type string"},
      {R"({"port":53})", "neither outboundTag nor balancerTag is specified in routing rule"},
      {R"({"outboundTag":"a","port":"70000"})", "invalid field rule > invalid port: 70000 > invalid port range: 70000"},
      {R"({"outboundTag":"a","port":"1-x"})", nullptr},
      {R"({"outboundTag":"a","domain":5})", "invalid field rule > unknown format of a string list: 5"},
      {R"({"outboundTag":"a","domain":["dotless:a.b"]})",
       "invalid field rule > illegal domain rule: dotless:a.b > substr in dotless rule should not contain a dot"},
      {R"({"outboundTag":"a","ip":["1.2.3.4/33"]})",
       "invalid field rule > illegal ip rule: 1.2.3.4/33 > CIDR prefix length 33 exceeds max 32"},
      {R"({"outboundTag":"a","attrs":{"k":1}})", nullptr},
  };
  for (const auto& c : cases) {
    // The JSON itself is valid in each row, so a failure comes from ParseRule and not from the
    // JSON parser.
    auto r = ParseRule(boost::json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    if (c.want) EXPECT_EQ(Messages(r.error()), c.want) << c.json;
    else EXPECT_TRUE(Messages(r.error()).starts_with("invalid field rule > ")) << Messages(r.error());
  }
}

TEST(RouterConf, DomainStrategyNames) {
  // "UseIP" and the empty text stand for unknown names, which fall back to AsIs instead of
  // failing.
  struct Case {
    const char* text;
    DomainStrategy want;
  } cases[] = {{"AsIs", DomainStrategy::AsIs},          {"ipifnonmatch", DomainStrategy::IpIfNonMatch},
               {"IPIfNonMatch", DomainStrategy::IpIfNonMatch}, {"IpOnDemand", DomainStrategy::IpOnDemand},
               {"IPONDEMAND", DomainStrategy::IpOnDemand},     {"UseIP", DomainStrategy::AsIs},
               {"", DomainStrategy::AsIs}};
  for (const auto& c : cases) EXPECT_EQ(ParseDomainStrategy(c.text), c.want) << c.text;
  // The same through the whole section, including the default when the key is absent.
  EXPECT_EQ(ConfigOf(R"({"domainStrategy":"IpOnDemand"})")->domain_strategy, DomainStrategy::IpOnDemand);
  EXPECT_EQ(ConfigOf(R"({})")->domain_strategy, DomainStrategy::AsIs);
}

// Covers the section as a whole: rules keep their order, a wrong shape is found by Decode, and an
// error in one element comes out of Build without any further wrapping.
TEST(RouterConf, SectionShapes) {
  auto c = ConfigOf(R"({"rules":[{"outboundTag":"a","port":1},{"outboundTag":"b","port":2}]})");
  ASSERT_EQ(c->rule.size(), 2u);
  EXPECT_EQ(c->rule[1].tag, "b");
  // An object where an array belongs fails before any rule is looked at.
  auto notArray = ConfigFromJson(R"({"rules":{}})");
  ASSERT_FALSE(notArray.ok());
  EXPECT_EQ(Messages(notArray.error()), "json: cannot unmarshal object into field rules of type array");
  auto balancers = ConfigFromJson(R"({"balancers":[{"tag":"b","selector":["x"],"strategy":{"type":"RoundRobin"}}]})");
  ASSERT_TRUE(balancers.ok()) << balancers.error().String();
  ASSERT_EQ((*balancers)->balancing_rule.size(), 1u);
  // The name is stored in lower case, whatever the spelling in the document.
  EXPECT_EQ((*balancers)->balancing_rule[0].strategy, "roundrobin");
  auto badBalancer = ConfigFromJson(R"({"balancers":[{"tag":"b","selector":["x"],"strategy":{"type":"fastest"}}]})");
  ASSERT_FALSE(badBalancer.ok());
  EXPECT_EQ(Messages(badBalancer.error()), "unknown balancing strategy: fastest");
  // The first rule is valid, yet the whole section is refused because of the second.
  auto badRule = ConfigFromJson(R"({"rules":[{"outboundTag":"a","port":1},{"port":2}]})");
  ASSERT_FALSE(badRule.ok());
  EXPECT_EQ(Messages(badRule.error()), "neither outboundTag nor balancerTag is specified in routing rule");
}

}  // namespace
}  // namespace kh::app::router
