// Route picking with the domain strategies, rule changes at run time, and the router created
// from a loaded document.
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app/log/logger.h"
#include "core/app/router/router.h"
#include "core/app/router/test_context.h"
#include "core/common/log/capture.h"
#include "core/common/session/session.h"
#include "core/core/instance.h"
#include "core/infra/conf/loader.h"

namespace kh::app::router {
namespace {

using testing::ConfigOf;
using testing::FakeContext;
using testing::IP;
using testing::Messages;
using testing::PickNow;

// Answers from a fixed table and counts the lookups.
class FakeDns final : public core::dns::Client {
 public:
  std::map<std::string, std::vector<net::Address>> answers;
  // Atomic because ConcurrentPicksEachResolveOnce calls this client from four threads at once; the
  // answers table needs no lock there, as it is filled before the threads start and then only
  // read.
  std::atomic<int> lookups{0};

  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<core::dns::LookupResult>> LookupIP(std::string domain, core::dns::IPOption option) override {
    ++lookups;
    // Both address families must come from one call, so one lookup counted here stands for one
    // decision rather than one per family.
    EXPECT_TRUE(option.IPv4Enable && option.IPv6Enable && !option.FakeEnable);
    auto it = answers.find(domain);
    // A name missing from the table is an error, not an empty list, which lets the tests drive the
    // failed-lookup path with any unlisted name.
    if (it == answers.end()) co_return core::dns::ErrEmptyResponse();
    co_return core::dns::LookupResult{it->second, 60};
  }
};

// A router built from the JSON text of a "routing" object and wired to a FakeDns, closed again at
// the end of the test. If the build fails the test is marked failed and router stays null, which
// the destructor checks for.
struct Fixture {
  std::shared_ptr<FakeDns> dns = std::make_shared<FakeDns>();
  std::shared_ptr<Router> router;

  explicit Fixture(std::string_view json) {
    auto r = Router::New(*ConfigOf(json), kh::Context());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().String());
    if (!r.ok()) return;
    router = *r;
    dns->answers["resolved.test"] = {IP("10.1.2.3"), IP("2001:db8::1")};
    router->SetDnsClient(dns);
  }
  ~Fixture() {
    if (router) {
      EXPECT_TRUE(router->Close().ok());
    }
  }
  // The outbound tag, or "<no clue>".
  std::string Pick(const core::routing::Context& ctx) {
    auto r = PickNow(*router, ctx);
    if (!r) {
      // Only the no-match error becomes the placeholder; any other failure returns its own text,
      // so a comparison that fails shows the cause.
      return r.error().Is(errc::no_clue) ? "<no clue>" : r.error().String();
    }
    return (*r)->GetOutboundTag();
  }
};

struct OtherSettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.Other");
};

BalancingRule Balancing(std::string tag, std::string strategy = {}) {
  BalancingRule b;
  b.tag = std::move(tag);
  b.strategy = std::move(strategy);
  return b;
}

// The flow carries no target IP, so an IP condition can match it only through a lookup.
FakeContext DomainFlow(std::string domain) {
  FakeContext c;
  c.domain = std::move(domain);
  c.target_port = 443;
  return c;
}

TEST(RouterPick, AsIsNeverResolves) {
  Fixture f(R"({"rules":[{"ip":"10.0.0.0/8","outboundTag":"ip"}]})");
  EXPECT_EQ(f.Pick(DomainFlow("resolved.test")), "<no clue>");
  EXPECT_EQ(f.dns->lookups, 0);
}

TEST(RouterPick, IpIfNonMatchResolvesOnceAfterNoMatch) {
  Fixture f(R"({"domainStrategy":"IpIfNonMatch","rules":[
      {"domain":"domain:other.test","outboundTag":"domain"},
      {"ip":"192.168.0.0/16","outboundTag":"ip1"},
      {"ip":["2001:db8::/32"],"outboundTag":"ip2"},
      {"ip":"10.0.0.0/8","outboundTag":"ip3"}]})");
  auto r = PickNow(*f.router, DomainFlow("resolved.test"));
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ((*r)->GetOutboundTag(), "ip2");
  EXPECT_EQ(f.dns->lookups, 1);
  // The resolved addresses are not reachable through the tags that Pick returns, so this test
  // keeps the route and casts it to the concrete type.
  auto* picked = dynamic_cast<const PickedRoute*>(r->get());
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->ResolvedIPs(), (std::vector<net::Address>{IP("10.1.2.3"), IP("2001:db8::1")}));

  // A domain rule that matches decides without any lookup.
  EXPECT_EQ(f.Pick(DomainFlow("www.other.test")), "domain");
  EXPECT_EQ(f.dns->lookups, 1);
  // A flow to an IP has no domain: no second pass.
  FakeContext ipFlow;
  ipFlow.target_ips = {IP("172.16.0.1")};
  EXPECT_EQ(f.Pick(ipFlow), "<no clue>");
  EXPECT_EQ(f.dns->lookups, 1);
}

TEST(RouterPick, IpOnDemandResolvesAtTheFirstIPCondition) {
  Fixture f(R"({"domainStrategy":"IpOnDemand","rules":[
      {"ip":"192.168.0.0/16","outboundTag":"ip"},
      {"domain":"domain:resolved.test","outboundTag":"domain"}]})");
  // The first rule's IP condition resolves even though a later domain rule would match.
  EXPECT_EQ(f.Pick(DomainFlow("resolved.test")), "domain");
  EXPECT_EQ(f.dns->lookups, 1);
  Fixture g(R"({"domainStrategy":"IpOnDemand","rules":[{"port":80,"ip":"10.0.0.0/8","outboundTag":"ip"},
      {"ip":"10.0.0.0/8","outboundTag":"ip443"}]})");
  EXPECT_EQ(g.Pick(DomainFlow("resolved.test")), "ip443");
  EXPECT_EQ(g.dns->lookups, 1);  // the first rule's port condition failed before its IP condition
}

// A DNS client whose answers need the core's own thread (its queries are flows of the core) and
// come late, as from a slow name server.
class CoreThreadDns final : public core::dns::Client {
 public:
  // The client keeps a reference to the event loop, which must therefore outlive it; the test
  // declares the loop before the router and the client so that it is destroyed last.
  explicit CoreThreadDns(boost::asio::io_context& core) : core_(core) {}
  std::atomic<int> lookups{0};
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<core::dns::LookupResult>> LookupIP(std::string, core::dns::IPOption) override {
    ++lookups;
    // The answer needs a handler to run on the core's loop. A pick that blocked the only thread
    // while waiting would keep this handler from running and never get its answer.
    co_await boost::asio::post(core_, boost::asio::use_awaitable);
    boost::asio::steady_timer slow(core_, std::chrono::milliseconds(200));
    co_await slow.async_wait(boost::asio::use_awaitable);
    co_return core::dns::LookupResult{{IP("10.1.2.3")}, 60};
  }

 private:
  boost::asio::io_context& core_;
};

// The test thread is the only one that runs the loop, and 64 flows wait on it together. Their 200
// ms lookups must overlap: one after another they would take 12.8 s, and a pick that held the
// thread would complete none.
TEST(RouterPick, ResolvingPicksOnOneCoreThreadAllComplete) {
  for (const char* strategy : {"IpIfNonMatch", "IpOnDemand"}) {
    SCOPED_TRACE(strategy);
    boost::asio::io_context core(1);
    Fixture f(std::string(R"({"domainStrategy":")") + strategy + R"(","rules":[{"ip":"10.0.0.0/8","outboundTag":"ip"}]})");
    auto dns = std::make_shared<CoreThreadDns>(core);
    // Takes the place of the table client that the fixture installed, so the count to check is
    // this client's and not f.dns.
    f.router->SetDnsClient(dns);
    constexpr int kFlows = 64;
    // PickRoute takes the context by reference and the picks run later, inside run_for. The vector
    // has its full size before the first spawn, so no element moves while a pick is using it.
    std::vector<FakeContext> flows(kFlows, DomainFlow("slow.test"));
    std::atomic<int> routed{0};
    for (auto& flow : flows) {
      boost::asio::co_spawn(core, f.router->PickRoute(flow), [&](std::exception_ptr, Result<core::routing::RoutePtr> r) {
        if (r.ok() && (*r)->GetOutboundTag() == "ip") ++routed;
      });
    }
    // The bound only keeps a regression from hanging the test binary; the picks need about 0.2 s.
    core.run_for(std::chrono::seconds(60));
    EXPECT_EQ(routed, kFlows);
    // All flows ask for the same name at the same time, yet each does its own lookup: nothing is
    // shared between decisions.
    EXPECT_EQ(dns->lookups, kFlows);
  }
}

// Three IP rules ask for addresses in turn. The failure must be remembered for the rest of the
// decision, or the count would be 3; the pick then ends as a plain no-match and the lookup error
// appears only in the log.
TEST(RouterPick, FailedLookupIsTriedOncePerDecision) {
  kh::log::CapturedLog logs;
  Fixture f(R"({"domainStrategy":"IpOnDemand","rules":[
      {"ip":"10.0.0.0/8","outboundTag":"a"},{"ip":"::/0","outboundTag":"b"},{"ip":"0.0.0.0/0","outboundTag":"c"}]})");
  EXPECT_EQ(f.Pick(DomainFlow("unknown.test")), "<no clue>");
  EXPECT_EQ(f.dns->lookups, 1);
  EXPECT_TRUE(logs.Contains("resolve ip for unknown.test > empty response"));
  // A target that carries its own IP as well falls back to it.
  FakeContext both = DomainFlow("unknown.test");
  both.target_ips = {IP("10.9.9.9")};
  EXPECT_EQ(f.Pick(both), "a");
  // The count goes from 1 to 2 because a failure is remembered only within its own decision; the
  // next pick tries the name again.
  EXPECT_EQ(f.dns->lookups, 2);
}

TEST(RouterPick, SkipDNSResolveNeverResolves) {
  for (const char* strategy : {"AsIs", "IpIfNonMatch", "IpOnDemand"}) {
    Fixture f(std::string(R"({"domainStrategy":")") + strategy + R"(","rules":[{"ip":"10.0.0.0/8","outboundTag":"ip"}]})");
    FakeContext flow = DomainFlow("resolved.test");
    flow.skip_dns = true;
    EXPECT_EQ(f.Pick(flow), "<no clue>") << strategy;
    EXPECT_EQ(f.dns->lookups, 0) << strategy;
  }
}

// Four threads with 25 picks each give 100 decisions and exactly 100 lookups: none is lost,
// repeated within a decision or reused by another one.
TEST(RouterPick, ConcurrentPicksEachResolveOnce) {
  Fixture f(R"({"domainStrategy":"IpIfNonMatch","rules":[{"ip":"10.0.0.0/8","outboundTag":"ip"}]})");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j)
        if (f.Pick(DomainFlow("resolved.test")) == "ip") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(f.dns->lookups, 100);
}

// The rules the client puts first, then a routing subscription's domain rules, on flows built
// from session records.
TEST(RouterPick, ClientRules) {
  Fixture f(R"({"domainStrategy":"AsIs","rules":[
      {"type":"field","port":"53","network":"tcp,udp","outboundTag":"dns-out"},
      {"type":"field","ip":["1.1.1.1/32","2606:4700:4700::1111/128"],"outboundTag":"direct"},
      {"type":"field","domain":["domain:example.ru","full:bank.test"],"outboundTag":"direct","ruleTag":"ru"},
      {"type":"field","domain":["keyword:ads"],"outboundTag":"block"}]})");
  // Builds the context through ContextFromSession instead of FakeContext, so the tags, addresses
  // and domain are read out of session records. The returned pointer is a temporary that lives to
  // the end of the full expression, long enough for the pick made in it.
  auto flow = [](net::Destination target) {
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "vela0";
    in->Source = net::TCPDestination(IP("198.18.0.1"), 40000);
    auto out = std::make_shared<session::Outbound>();
    out->Target = std::move(target);
    kh::Context ctx = session::ContextWithInbound(kh::Context(), in);
    return core::routing::ContextFromSession(
        session::ContextWithOutbounds(ctx, std::make_shared<session::Outbounds>(session::Outbounds{out})));
  };
  EXPECT_EQ(f.Pick(*flow(net::UDPDestination(IP("203.0.113.9"), 53))), "dns-out");
  EXPECT_EQ(f.Pick(*flow(net::TCPDestination(IP("1.1.1.1"), 53))), "dns-out");
  EXPECT_EQ(f.Pick(*flow(net::TCPDestination(IP("1.1.1.1"), 443))), "direct");
  EXPECT_EQ(f.Pick(*flow(net::TCPDestination(IP("2606:4700:4700::1111"), 443))), "direct");
  // Covers two properties at once: "domain:" matches subdomains, and letter case in the flow's
  // domain does not matter.
  EXPECT_EQ(f.Pick(*flow(net::TCPDestination(net::Address::Domain("shop.Example.RU"), 443))), "direct");
  EXPECT_EQ(f.Pick(*flow(net::TCPDestination(net::Address::Domain("ads.tracker.test"), 443))), "block");
  EXPECT_EQ(f.Pick(*flow(net::TCPDestination(net::Address::Domain("www.example.com"), 443))), "<no clue>");
  auto r = PickNow(*f.router, *flow(net::TCPDestination(net::Address::Domain("bank.test"), 443)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->GetRuleTag(), "ru");
}

// An empty "ip" list counts as no condition, just like a missing one. The last case has a valid
// port condition, so its error comes from the balancer tag alone.
TEST(RouterBuild, Errors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"rules":[{"outboundTag":"direct"}]})", "this rule has no effective fields"},
      {R"({"rules":[{"outboundTag":"direct","ip":[]}]})", "this rule has no effective fields"},
      {R"({"rules":[{"balancerTag":"b1","port":1}]})", "balancer b1 not found"},
  };
  for (const auto& c : cases) {
    auto r = Router::New(*ConfigOf(c.json), kh::Context());
    ASSERT_FALSE(r.ok()) << c.json;
    // Messages joins the whole error chain, so an exact match also proves that no outer error adds
    // text of its own.
    EXPECT_EQ(Messages(r.error()), c.want);
  }
}

// Renders each rule as "ruleTag=outboundTag" in list order; a rule without a tag shows as "=o4".
std::vector<std::string> Listed(const Router& r) {
  std::vector<std::string> out;
  for (const auto& route : r.ListRule()) out.push_back(route->GetRuleTag() + "=" + route->GetOutboundTag());
  return out;
}

TEST(RouterRules, AddRemoveList) {
  Fixture f(R"({"rules":[{"ruleTag":"a","port":1,"outboundTag":"o1"},{"ruleTag":"b","port":2,"outboundTag":"o2"}]})");
  ASSERT_TRUE(f.router->AddRule(ConfigOf(R"({"rules":[{"ruleTag":"c","port":3,"outboundTag":"o3"},
                                                        {"port":4,"outboundTag":"o4"}]})"), true).ok());
  EXPECT_EQ(Listed(*f.router), (std::vector<std::string>{"a=o1", "b=o2", "c=o3", "=o4"}));

  // Rule "d" is valid and comes before the clash on "b", yet it must not appear in the list
  // afterwards: an append is taken whole or not at all.
  auto dup = f.router->AddRule(ConfigOf(R"({"rules":[{"ruleTag":"d","port":5,"outboundTag":"o5"},
                                                      {"ruleTag":"b","port":6,"outboundTag":"o6"}]})"), true);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(Messages(dup.error()), "duplicate ruleTag b");
  EXPECT_EQ(Listed(*f.router), (std::vector<std::string>{"a=o1", "b=o2", "c=o3", "=o4"}));

  EXPECT_EQ(Messages(f.router->RemoveRule("").error()), "empty tag name!");
  EXPECT_TRUE(f.router->RemoveRule("nothing").ok());
  // Replacing may reuse the tag "a", since the old rules are dropped and do not count as
  // duplicates.
  ASSERT_TRUE(f.router->AddRule(ConfigOf(R"({"rules":[{"ruleTag":"a","port":7,"outboundTag":"o7"}]})"), false).ok());
  ASSERT_TRUE(f.router->AddRule(ConfigOf(R"({"rules":[{"ruleTag":"x","port":8,"outboundTag":"o8"}]})"), true).ok());
  EXPECT_EQ(Listed(*f.router), (std::vector<std::string>{"a=o7", "x=o8"}));
  ASSERT_TRUE(f.router->RemoveRule("a").ok());
  EXPECT_EQ(Listed(*f.router), (std::vector<std::string>{"x=o8"}));
  // Checks that picks follow the changed list too, not only ListRule.
  FakeContext flow;
  flow.target_port = 8;
  EXPECT_EQ(f.Pick(flow), "o8");

  EXPECT_EQ(Messages(f.router->AddRule(std::make_shared<OtherSettings>(), true).error()), "AddRule: config type error");
}

// Rule "n" builds before the empty rule fails, so the failure comes when part of the replacement
// is ready. The old rule must still be listed and still be picked.
TEST(RouterRules, FailingReplacementKeepsTheOldRules) {
  Fixture f(R"({"rules":[{"ruleTag":"a","port":1,"outboundTag":"o1"}]})");
  auto config = std::make_shared<Config>(*ConfigOf(R"({"rules":[{"ruleTag":"n","port":2,"outboundTag":"o2"}]})"));
  RoutingRule empty;
  empty.tag = "o3";  // no condition at all
  config->rule.push_back(empty);
  auto r = f.router->AddRule(config, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Messages(r.error()), "this rule has no effective fields");
  EXPECT_EQ(Listed(*f.router), (std::vector<std::string>{"a=o1"}));
  FakeContext flow;
  flow.target_port = 1;
  EXPECT_EQ(f.Pick(flow), "o1");

  // Relies on no balancer builder being installed, which is why BalancerTargets takes its builder
  // out again at the end.
  auto balancer = std::make_shared<Config>();
  balancer->balancing_rule.push_back(Balancing("b", "leastping"));
  EXPECT_EQ(Messages(f.router->AddRule(balancer, false).error()), "balancer strategy \"leastping\" is not implemented yet");
  EXPECT_EQ(Listed(*f.router), (std::vector<std::string>{"a=o1"}));
}

TEST(RouterRules, BalancerTargets) {
  struct Fixed final : Balancer {
    Result<std::string> PickOutbound() override { return std::string("picked"); }
  };
  SetBalancerBuilder([](const BalancingRule& b, const kh::Context&) -> Result<BalancerPtr> {
    if (b.strategy == "broken") return Error::New("test", "broken balancer");
    return BalancerPtr(std::make_shared<Fixed>());
  });
  // ConfigOf returns a shared const Config, so it is copied before the balancer is added; the JSON
  // only refers to "b" by tag.
  auto config = std::make_shared<Config>(*ConfigOf(R"({"rules":[{"balancerTag":"b","port":1}]})"));
  config->balancing_rule.push_back(Balancing("b"));
  auto r = Router::New(*config, kh::Context());
  ASSERT_TRUE(r.ok()) << r.error().String();
  FakeContext flow;
  flow.target_port = 1;
  auto route = PickNow(**r, flow);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ((*route)->GetOutboundTag(), "picked");
  auto again = std::make_shared<Config>();
  // The configuration has no rules, so the clash with the existing "b" is the only thing that can
  // fail.
  again->balancing_rule.push_back(Balancing("b"));
  EXPECT_EQ(Messages((*r)->AddRule(again, true).error()), "duplicate balancer tag");
  EXPECT_TRUE((*r)->Close().ok());
  // Even an empty configuration is refused after Close, so the error does not depend on what is
  // being added.
  EXPECT_EQ(Messages((*r)->AddRule(std::make_shared<Config>(), true).error()), "router is closed");
  // The builder is process-wide; leaving it set would change the error that
  // FailingReplacementKeepsTheOldRules expects when the tests run in another order.
  SetBalancerBuilder(nullptr);
}

// A document with a "routing" section gives the instance this router.
TEST(RouterFeature, CreatedFromDocument) {
  // Registration changes process-wide state, so a static initialiser runs it once even when the
  // test is repeated in the same process.
  static const bool registered = [] {
    EXPECT_TRUE(RegisterRouter().ok());
    EXPECT_TRUE(conf::RegisterJsonLoader().ok());
    EXPECT_TRUE(app::log::RegisterLogger().ok());
    return true;
  }();
  ASSERT_TRUE(registered);
  // The strategy is spelled "IPIfNonMatch" here and "IpIfNonMatch" in the tests above; both must
  // give the same enum value.
  auto config = core::LoadConfig("json", R"({"routing":{"domainStrategy":"IPIfNonMatch",
      "rules":[{"type":"field","port":"53","network":"udp","outboundTag":"dns-out"}]}})");
  ASSERT_TRUE(config.ok()) << config.error().String();
  auto instance = core::New(*config);
  ASSERT_TRUE(instance.ok()) << instance.error().String();
  auto router = std::dynamic_pointer_cast<Router>((*instance)->GetFeature<core::routing::Router>());
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->domain_strategy(), DomainStrategy::IpIfNonMatch);
  FakeContext flow;
  flow.network = net::Network::UDP;
  flow.target_port = 53;
  auto r = PickNow(*router, flow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->GetOutboundTag(), "dns-out");
  EXPECT_TRUE((*instance)->Close().ok());

  // Loading accepts the rule without conditions; the error comes only when the instance builds its
  // router. The text is searched rather than compared because String may hold more than this
  // message.
  auto bad = core::LoadConfig("json", R"({"routing":{"rules":[{"outboundTag":"direct"}]}})");
  ASSERT_TRUE(bad.ok());
  auto failed = core::New(*bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().String().find("this rule has no effective fields"), std::string::npos);
}

}  // namespace
}  // namespace kh::app::router
