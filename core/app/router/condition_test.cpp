// The rule conditions, each on flows that hold and flows that do not.
#include <boost/json/parse.hpp>

#include "core/app/router/test_context.h"
#include "core/common/log/capture.h"
#include "core/common/session/session.h"

namespace kh::app::router {
namespace {

using testing::FakeContext;
using testing::IP;
using testing::Messages;

// Takes a rule through the real parser before building, so the tests cover the JSON form and the
// conditions together. A parse error comes back the same way as a build error.
Result<std::vector<ConditionPtr>> Build(std::string_view json) {
  auto rule = ParseRule(boost::json::parse(json));
  if (!rule) return rule.error();
  return BuildConditions(*rule);
}

// The reference flow that the table below is measured against. The mixed case in the domain and in
// ":Method" is there to exercise the lowering done by the domain and attribute conditions.
FakeContext Flow() {
  FakeContext c;
  c.inbound_tag = "vela0";
  c.network = net::Network::TCP;
  c.source_ips = {IP("198.18.0.1")};
  c.source_port = 40000;
  c.local_ips = {IP("198.18.0.2")};
  c.local_port = 1080;
  c.target_ips = {IP("93.184.216.34")};
  c.target_port = 443;
  c.domain = "www.Example.com";
  c.protocol = "tls";
  c.user = "alice@example.test";
  c.vless_route = 7;
  c.attributes = {{":Method", "GET"}, {":path", "/api/v1"}};
  return c;
}

// Each row is a fragment of rule keys and the result expected on Flow(). Several rows pin down
// edge cases: "500-400" is accepted but contains no port, "tcp, udp" still matches TCP through its
// first entry, and the broken pattern "regexp:(" and the empty user are skipped while "^ali"
// decides.
TEST(RouterCondition, Table) {
  struct Case {
    const char* fields;  // the rule's condition keys
    bool want;           // on Flow()
  } cases[] = {
      {R"("inboundTag":["other","vela0"])", true},
      {R"("inboundTag":"VELA0")", false},
      {R"("network":"udp")", false},
      {R"("network":"tcp,udp")", true},
      {R"("network":"tcp, udp")", true},
      {R"("protocol":["http","tl"])", true},
      {R"("protocol":"quic")", false},
      {R"("port":"400-500")", true},
      {R"("port":"444-2000,53")", false},
      {R"("port":"")", false},
      {R"("port":"500-400")", false},
      {R"("sourcePort":40000)", true},
      {R"("localPort":"1080")", true},
      {R"("localPort":"1081")", false},
      {R"("vlessRoute":"5-9")", true},
      {R"("vlessRoute":"8")", false},
      {R"("user":["bob@example.test","alice@example.test"])", true},
      {R"("user":["regexp:^ali", "regexp:(", ""])", true},
      {R"("user":["regexp:^bob"])", false},
      {R"("attrs":{":METHOD":"^GET$",":path":"/api/"})", true},
      {R"("attrs":{":method":"POST"})", false},
      {R"("attrs":{"missing":"."})", false},
      {R"("ip":["93.184.216.0/24"])", true},
      {R"("ip":["!93.184.216.0/24"])", false},
      {R"("ip":["10.0.0.0/8"])", false},
      {R"("sourceIP":"198.18.0.0/15")", true},
      {R"("source":["::1"])", false},
      {R"("localIP":["198.18.0.2"])", true},
      {R"("domain":["domain:example.com"])", true},
      {R"("domain":["full:example.com"])", false},
      {R"("domain":["keyword:exam","regexp:^nothing$"])", true},
      {R"("domain":"example")", true},
      // All must hold; the first failing one decides.
      {R"("inboundTag":"vela0","network":"tcp","port":443,"domain":"domain:example.com")", true},
      {R"("inboundTag":"vela0","network":"tcp","port":80,"domain":"domain:example.com")", false},
  };
  FakeContext flow = Flow();
  for (const auto& c : cases) {
    // The outbound tag is added because ParseRule rejects a rule without a target; it has no
    // influence on the conditions.
    auto conds = Build(std::string(R"({"outboundTag":"x",)") + c.fields + "}");
    // Fatal on purpose of the dereference below: without conditions there is nothing to apply.
    ASSERT_TRUE(conds.ok()) << c.fields << ": " << conds.error().String();
    EXPECT_EQ(ApplyAll(*conds, flow), c.want) << c.fields;
  }
}

TEST(RouterCondition, MissingValuesFail) {
  FakeContext empty;
  // Set explicitly so that the "tcp" row meets a network that is neither TCP nor UDP.
  empty.network = net::Network::Unknown;
  for (const char* fields : {R"("inboundTag":"")", R"("protocol":[""])", R"("user":[""])", R"("attrs":{"a":""})",
                             R"("ip":"0.0.0.0/0")", R"("sourceIP":"0.0.0.0/0")", R"("localIP":"0.0.0.0/0")",
                             R"("domain":[""])", R"("network":"tcp")"}) {
    auto conds = Build(std::string(R"({"outboundTag":"x",)") + fields + "}");
    // That these rules build at all shows that a list holding one empty text still counts as a set
    // field.
    ASSERT_TRUE(conds.ok()) << fields << ": " << conds.error().String();
    EXPECT_FALSE(ApplyAll(*conds, empty)) << fields;
  }
}

TEST(RouterCondition, OrderOfConditions) {
  // Every kind once: one condition per kind, in the fixed order, so a cheap mismatch (the
  // inbound tag) ends the test before any address or domain matching.
  auto conds = Build(R"({"outboundTag":"x","process":"self/","domain":"a","localIP":"1.1.1.1","sourceIP":"1.1.1.1",
                        "ip":"1.1.1.1","attrs":{"a":"b"},"user":"u","vlessRoute":1,"localPort":1,"sourcePort":1,
                        "port":1,"protocol":"p","network":"tcp","inboundTag":"t"})");
  ASSERT_TRUE(conds.ok()) << conds.error().String();
  // The rule names fourteen kinds, written in the reverse of the build order, so a size of 14
  // means that none was dropped or doubled.
  EXPECT_EQ(conds->size(), 14u);
}

// Missing keys and empty lists or objects are treated alike: none of them produces a condition, so
// the rule is refused with a warning.
TEST(RouterCondition, RulesWithoutConditions) {
  for (const char* json : {R"({"outboundTag":"direct"})", R"({"outboundTag":"direct","ip":[]})",
                           R"({"outboundTag":"direct","domain":[],"user":[],"attrs":{},"process":[]})"}) {
    auto conds = Build(json);
    ASSERT_FALSE(conds.ok()) << json;
    EXPECT_EQ(Messages(conds.error()), "this rule has no effective fields");
    EXPECT_EQ(conds.error().severity(), Severity::Warning);
  }
}

// The same broken pattern "(" is harmless in a user list but fails the rule in "attrs".
TEST(RouterCondition, BadAttributeExpressionIsAConfigurationError) {
  auto conds = Build(R"({"outboundTag":"x","attrs":{"k":"("}})");
  ASSERT_FALSE(conds.ok());
  EXPECT_TRUE(Messages(conds.error()).starts_with("invalid regular expression of attribute k")) << Messages(conds.error());
}

TEST(RouterCondition, LocalIPWarns) {
  // The capture has to exist before Build, because the warning is written during building and no
  // flow is needed to trigger it.
  kh::log::CapturedLog logs;
  ASSERT_TRUE(Build(R"({"outboundTag":"x","localIP":"10.0.0.1"})").ok());
  EXPECT_TRUE(logs.Contains("so \"localIP\" rule condition does not work properly on UDP inbound connections"));
}

// The routing view built from real session records.
TEST(RouterCondition, SessionContext) {
  // The inbound record supplies the tag and the source address and port that the rows below ask
  // for.
  auto in = std::make_shared<session::Inbound>();
  in->Tag = "vela0";
  in->Source = net::TCPDestination(IP("198.18.0.1"), 50000);
  auto out = std::make_shared<session::Outbound>();
  out->Target = net::TCPDestination(IP("93.184.216.34"), 443);
  // The two targets differ so that the rows can tell them apart: the domain rule is met by
  // RouteTarget, while the IP rule still finds the address in Target.
  out->RouteTarget = net::TCPDestination(net::Address::Domain("sniffed.example.com"), 443);
  auto content = std::make_shared<session::Content>();
  content->Protocol = "bittorrent";
  // Each call takes the context returned by the one before, so the last ctx carries all three
  // records.
  kh::Context ctx = session::ContextWithInbound(kh::Context(), in);
  ctx = session::ContextWithOutbounds(ctx, std::make_shared<session::Outbounds>(session::Outbounds{out}));
  ctx = session::ContextWithContent(ctx, content);
  auto flow = core::routing::ContextFromSession(ctx);

  struct Case {
    const char* fields;
    bool want;
  } cases[] = {
      {R"("protocol":["bit"])", true},
      {R"("domain":"domain:example.com")", true},  // the sniffed route target
      {R"("ip":"93.184.216.34")", true},
      {R"("inboundTag":"vela0","sourcePort":"50000","port":443,"network":"tcp")", true},
      {R"("network":"udp")", false},
  };
  for (const auto& c : cases) {
    auto conds = Build(std::string(R"({"outboundTag":"x",)") + c.fields + "}");
    ASSERT_TRUE(conds.ok()) << c.fields;
    // The row with four keys needs values from both the inbound and the outbound record to hold at
    // once.
    EXPECT_EQ(ApplyAll(*conds, *flow), c.want) << c.fields;
  }
}

}  // namespace
}  // namespace kh::app::router
