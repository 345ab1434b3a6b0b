// The strategies and the balancer over a scripted observatory and a seeded random source.
#include "core/app/balancer/balancer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/app/router/conf.h"
#include "core/common/log/capture.h"

namespace kh::app::balancer {
namespace {

using core::observatory::HealthPingMeasurementResult;
using core::observatory::ObservationResult;
using core::observatory::OutboundStatus;

// Hands out whatever `observation` holds at the time of the call, so a test can change the records
// between two picks.
class FakeObservatory final : public core::observatory::Observatory {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<ObservationResult> GetObservation(const Context&) override { return observation; }
  ObservationResult observation;
};

// Implements both interfaces because Balancer finds the selector by a dynamic_cast from the
// Manager it was given.
class FakeManager final : public core::outbound::Manager, public core::outbound::HandlerSelector {
 public:
  explicit FakeManager(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<void> AddHandler(const Context&, core::outbound::HandlerPtr) override { return {}; }
  core::outbound::HandlerPtr GetHandler(std::string_view) override { return nullptr; }
  core::outbound::HandlerPtr GetDefaultHandler() override { return nullptr; }
  std::vector<core::outbound::HandlerPtr> ListHandlers(const Context&) override { return {}; }
  Result<void> RemoveHandler(const Context&, std::string_view) override { return {}; }
  std::vector<std::string> Select(const std::vector<std::string>& selectors) override {
    std::vector<std::string> out;
    // The break lists a tag once even if several selectors match it. Sorting makes the order
    // independent of how the handlers were given, which the round robin test relies on.
    for (const auto& t : tags_)
      for (const auto& s : selectors)
        if (t.starts_with(s)) {
          out.push_back(t);
          break;
        }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<std::string> tags_;
};

std::string Joined(const log::CapturedLog& logs) {
  std::string out;
  for (const auto& l : logs.Lines()) out += l + "\n";
  return out;
}

// Builds the status record of one outbound; the delay is in milliseconds and no health-ping
// figures are set.
OutboundStatus Alive(std::string tag, int64_t delay_ms, bool alive = true) {
  OutboundStatus s;
  s.outbound_tag = std::move(tag);
  s.delay = delay_ms;
  s.alive = alive;
  return s;
}

// A balancer built from its JSON definition, over handlers `tags` and the records `records`.
struct Fixture {
  // Shared with the strategy through the ObservatoryRef, so later changes to its records affect
  // the next pick.
  std::shared_ptr<FakeObservatory> observatory = std::make_shared<FakeObservatory>();
  std::shared_ptr<Balancer> balancer;
  std::vector<size_t> draws;  // what the random source returned, in order

  // `definition` goes through the real parser, so the tests cover the path from JSON to strategy.
  // With `with_observatory` false the reference stays empty, as if the core had delivered none.
  Fixture(std::string_view definition, std::vector<std::string> tags, std::vector<OutboundStatus> records,
          bool with_observatory = true) {
    observatory->observation.status = std::move(records);
    auto rule = router::ParseBalancer(boost::json::parse(definition));
    EXPECT_TRUE(rule.ok()) << rule.error().String();
    auto ref = std::make_shared<ObservatoryRef>();
    if (with_observatory) ref->Set(observatory);
    // The fixed seed makes a run repeatable.
    auto seeded = std::make_shared<std::mt19937>(7);
    // The lambda keeps `this` to record the draws, so a Fixture must not be copied or moved while
    // its balancer is in use.
    auto strategy = NewStrategy(*rule, ref, [this, seeded](size_t n) {
      // Both bounds are inclusive, hence n - 1; n must be at least 1, since 0 would wrap around to
      // the largest size_t.
      size_t v = std::uniform_int_distribution<size_t>(0, n - 1)(*seeded);
      draws.push_back(v);
      return v;
    });
    EXPECT_TRUE(strategy.ok()) << strategy.error().String();
    balancer = std::make_shared<Balancer>(rule->outbound_selector, *strategy, rule->fallback_tag);
    balancer->SetOutboundManager(std::make_shared<FakeManager>(std::move(tags)));
  }
  // Folds tag and error into one string, so a test can compare either outcome with a single
  // EXPECT_EQ.
  std::string Pick() {
    auto r = balancer->PickOutbound();
    if (!r) return "error: " + r.error().String();
    return *r;
  }
  // Tells which outcomes occur in n picks, not how often or in what order.
  std::set<std::string> Picks(int n) {
    std::set<std::string> seen;
    for (int i = 0; i < n; ++i) seen.insert(Pick());
    return seen;
  }
};

TEST(Balancer, RandomSkipsDeadOutboundsOnlyWithAFallback) {
  std::vector<OutboundStatus> records = {Alive("proxy-a", 100, false), Alive("proxy-b", 100)};
  // No strategy is named, so this is the random one. Its fallback tag gives it the observatory,
  // and the dead proxy-a is never picked.
  Fixture guarded(R"({"tag":"b","selector":["proxy"],"fallbackTag":"direct"})", {"proxy-a", "proxy-b", "direct"},
                  records);
  EXPECT_EQ(guarded.Picks(50), (std::set<std::string>{"proxy-b"}));
  // The same records without a fallback: the strategy gets no observatory, so proxy-a is picked
  // although it is dead.
  Fixture plain(R"({"tag":"b","selector":["proxy"]})", {"proxy-a", "proxy-b", "direct"}, records);
  EXPECT_EQ(plain.Picks(50), (std::set<std::string>{"proxy-a", "proxy-b"}));
}

TEST(Balancer, RoundRobinCyclesInTagOrder) {
  // Neither the selectors nor the handlers are in alphabetical order, so the cycle a, b, c can
  // only come from the sorted candidates; x matches no selector.
  Fixture f(R"({"tag":"b","selector":["c","a","b"],"strategy":{"type":"RoundRobin"}})", {"c", "b", "a", "x"}, {});
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(f.Pick());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
}

TEST(Balancer, LeastPingTakesTheFastestAliveAndFallsBack) {
  Fixture f(R"({"tag":"b","selector":["a","b","c"],"strategy":{"type":"LeastPing"},"fallbackTag":"direct"})",
            {"a", "b", "c", "direct"}, {Alive("a", 120), Alive("b", 80, false), Alive("c", 90)});
  // b has the lowest delay, 80, but is dead; of the living, c with 90 beats a with 120.
  EXPECT_EQ(f.Pick(), "c");
  // Now no candidate is alive, so the strategy returns an empty tag and the balancer turns to the
  // fallback.
  f.observatory->observation.status = {Alive("a", 120, false), Alive("c", 90, false)};
  log::CapturedLog logs;
  EXPECT_EQ(f.Pick(), "direct");
  EXPECT_TRUE(logs.Contains("fallback to [direct], due to empty tag returned")) << Joined(logs);
  // Equal delays: the first record wins.
  f.observatory->observation.status = {Alive("c", 90), Alive("a", 90)};
  EXPECT_EQ(f.Pick(), "c");
}

TEST(Balancer, WithoutAnyCandidateOrObservatory) {
  // No tag begins with "zz". An empty candidate list is not an error by itself: the strategy gets
  // it and answers with an empty tag, and without a fallback that becomes the error.
  Fixture none(R"({"tag":"b","selector":["zz"],"strategy":{"type":"leastping"}})", {"a"}, {});
  EXPECT_EQ(none.Pick(), "error: app/router: balancing strategy returns empty tag");
  // The record for a is there but the strategy cannot reach it, because the last argument leaves
  // the observatory unset.
  Fixture blind(R"({"tag":"b","selector":["a"],"strategy":{"type":"leastping"}})", {"a"}, {Alive("a", 5)}, false);
  log::CapturedLog logs;
  EXPECT_EQ(blind.Pick(), "error: app/router: balancing strategy returns empty tag");
  EXPECT_TRUE(logs.Contains("observer is nil")) << Joined(logs);
  // A manager that cannot select: the fallback, or the error.
  Fixture fallback(R"({"tag":"b","selector":["a"],"fallbackTag":"direct"})", {"a"}, {});
  // A null manager fails the cast to HandlerSelector, so the lookup itself fails and the log names
  // that error instead of an empty tag.
  fallback.balancer->SetOutboundManager(nullptr);
  EXPECT_EQ(fallback.Pick(), "direct");
  EXPECT_TRUE(logs.Contains("fallback to [direct], due to error: app/router: outbound.Manager is not a HandlerSelector"))
      << Joined(logs);
}

TEST(Balancer, OverrideWinsOverTheStrategy) {
  Fixture f(R"({"tag":"b","selector":["a","b"],"strategy":{"type":"roundrobin"}})", {"a", "b"}, {});
  f.balancer->SetOverrideTarget("b");
  // Round robin would have given both tags within five picks.
  EXPECT_EQ(f.Picks(5), (std::set<std::string>{"b"}));
  EXPECT_EQ(f.balancer->GetOverrideTarget(), "b");
  // The empty text removes the override, and the strategy decides again.
  f.balancer->SetOverrideTarget("");
  EXPECT_EQ(f.Picks(4), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(*f.balancer->GetPrincipleTarget(), (std::vector<std::string>{"a", "b"}));
}

// Least load: "expected", baselines, maxRTT, tolerance and the cost weights.
TEST(Balancer, LeastLoadSelection) {
  const std::vector<std::string> tags = {"n1", "n2", "n3"};
  const std::vector<OutboundStatus> records = {Alive("n1", 50), Alive("n2", 60), Alive("n3", 300)};
  // "leastLoad" is written in mixed case on purpose of the definition only: the parser lowers it
  // before NewStrategy compares. The two lowest delays, 50 and 60, fill the expected count of 2,
  // and n3 with 300 is left out.
  Fixture two(R"({"tag":"b","selector":["n"],"strategy":{"type":"leastLoad","settings":{"expected":2}}})", tags,
              records);
  EXPECT_EQ(*two.balancer->GetPrincipleTarget(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(two.Picks(40), (std::set<std::string>{"n1", "n2"}));

  // No node is within 100ms; within 200ms there is n1 with 150, while n2 with 250 exceeds both
  // baselines. n3 has no record and is not chosen.
  Fixture baselines(
      R"({"tag":"b","selector":["n"],"strategy":{"type":"leastload","settings":{"baselines":["100ms","200ms"],"expected":0}}})",
      tags, {Alive("n1", 150), Alive("n2", 250)});
  EXPECT_EQ(*baselines.balancer->GetPrincipleTarget(), (std::vector<std::string>{"n1"}));

  // Without settings a single node is taken, the one with the lowest delay.
  Fixture one(R"({"tag":"b","selector":["n"],"strategy":{"type":"leastload"}})", tags, records);
  EXPECT_EQ(*one.balancer->GetPrincipleTarget(), (std::vector<std::string>{"n1"}));

  // The limit of 55ms leaves only n1 with 50, so fewer nodes than the expected 3 come back.
  Fixture max_rtt(R"({"tag":"b","selector":["n"],"strategy":{"type":"leastload","settings":{"maxRTT":"55ms","expected":3}}})",
                  tags, records);
  EXPECT_EQ(*max_rtt.balancer->GetPrincipleTarget(), (std::vector<std::string>{"n1"}));

  // n1 is faster but exceeds the tolerance: 6 of 10 is 0.6, above 0.5. n2 has 1 of 10, or 0.1, and
  // remains although 2 nodes are expected.
  OutboundStatus flaky = Alive("n1", 10);
  flaky.health_ping = HealthPingMeasurementResult{10, 6, 1'000'000, 10'000'000, 0, 0};
  OutboundStatus steady = Alive("n2", 20);
  steady.health_ping = HealthPingMeasurementResult{10, 1, 5'000'000, 20'000'000, 0, 0};
  Fixture tolerance(R"({"tag":"b","selector":["n"],"strategy":{"type":"leastload","settings":{"tolerance":0.5,"expected":2}}})",
                    tags, {flaky, steady});
  EXPECT_EQ(*tolerance.balancer->GetPrincipleTarget(), (std::vector<std::string>{"n2"}));

  // With no qualified node there is nothing to pick.
  Fixture dead(R"({"tag":"b","selector":["n"],"strategy":{"type":"leastload"}})", tags, {Alive("n1", 5, false)});
  EXPECT_EQ(dead.Pick(), "error: app/router: balancing strategy returns empty tag");
}

TEST(Balancer, CostWeights) {
  log::CapturedLog logs;
  // Entries give regexp flag, match and value. The third is an invalid pattern: it is logged, and
  // the entry after it still works.
  WeightManager w({{false, "jp", 4}, {true, R"(x\d+)", 0}, {true, "([", 1}, {false, "us2.5", 0}});
  // The weight 4 doubles the delay from 10 to 20 ms; it does not multiply it by four.
  EXPECT_EQ(w.Cost("node-jp-1", std::chrono::milliseconds(10)), std::chrono::milliseconds(20));
  // With the value 0 the weight is the number in the matched text: "x3" gives 3, "us2.5" gives
  // 2.5. A tag that matches no entry weighs 1.
  EXPECT_DOUBLE_EQ(w.Weight("node-x3"), 3.0);
  EXPECT_DOUBLE_EQ(w.Weight("us2.5-east"), 2.5);
  EXPECT_DOUBLE_EQ(w.Weight("plain"), 1.0);
  EXPECT_TRUE(logs.Contains("invalid regexp: ([err: ")) << Joined(logs);
}

TEST(BalancerConfig, DefinitionsAndTheirErrors) {
  // `error` needs to be only a part of the message. The second case shows that keys may be
  // capitalised, that the selector may be one comma-separated string, and that the strategy name
  // ends up in lower case.
  const struct {
    std::string_view json;
    std::string_view error;  // "" when it parses
    std::string_view strategy;
  } cases[] = {
      {R"({"tag":"b","selector":["a"]})", "", "random"},
      {R"({"Tag":"b","Selector":"a,b","Strategy":{"Type":"LeastPing"}})", "", "leastping"},
      {R"({"selector":["a"]})", "empty balancer tag", ""},
      {R"({"tag":"b"})", "empty selector list", ""},
      {R"({"tag":"b","selector":[]})", "empty selector list", ""},
      {R"({"tag":"b","selector":["a"],"strategy":{"type":"fastest"}})", "unknown balancing strategy: fastest", ""},
      {R"({"tag":"b","selector":["a"],"strategy":{"type":"leastload","settings":{"baselines":["x"]}}})",
       "failed to parse to strategy config. > infra/conf: invalid duration: x", ""},
  };
  for (const auto& c : cases) {
    auto r = router::ParseBalancer(boost::json::parse(c.json));
    if (c.error.empty()) {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().String();
      EXPECT_EQ(r->strategy, c.strategy);
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
    }
  }
  // Values out of range are corrected, not rejected: the baselines -1s and 0s are dropped and
  // 100ms stays, expected -3 and maxRTT -5s become 0, and the tolerance 7 becomes 1.
  auto ll = router::ParseBalancer(boost::json::parse(
      R"({"tag":"b","selector":["a"],"strategy":{"type":"leastload","settings":{"baselines":["-1s","0s","100ms"],"expected":-3,"maxRTT":"-5s","tolerance":7,"costs":[{"regexp":true,"match":"x","value":2}]}}})"));
  ASSERT_TRUE(ll.ok()) << ll.error().String();
  auto s = std::dynamic_pointer_cast<const router::StrategyLeastLoadConfig>(ll->strategy_settings);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->baselines, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100)}));
  EXPECT_EQ(s->expected, 0);
  EXPECT_EQ(s->max_rtt.count(), 0);
  EXPECT_EQ(s->tolerance, 1.0f);
  ASSERT_EQ(s->costs.size(), 1u);
  EXPECT_TRUE(s->costs[0].regexp);

  // Filled by hand because the parser already refuses "fastest"; only so does NewStrategy's own
  // check get reached. The null observatory is not used, as both calls fail before a strategy is
  // made.
  router::BalancingRule bad;
  bad.strategy = "fastest";
  EXPECT_EQ(NewStrategy(bad, nullptr, DefaultRandom()).error().String(), "app/router: unrecognized balancer type");
  bad.strategy = "leastload";
  // A router::Config is a settings object of the wrong type, so the cast to
  // StrategyLeastLoadConfig gives null.
  bad.strategy_settings = std::make_shared<router::Config>();
  EXPECT_EQ(NewStrategy(bad, nullptr, DefaultRandom()).error().String(), "app/router: not a StrategyLeastLoadConfig");
}

}  // namespace
}  // namespace kh::app::balancer
