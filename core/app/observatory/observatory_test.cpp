// The observatory sections, the records an observer keeps, and the burst statistics over a
// clock the test moves.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/app/observatory/config.h"
#include "core/app/observatory/observer.h"
#include "core/common/log/capture.h"

namespace kh::app::observatory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Runs a section through parsing, Decode and Build as a configuration load would. The returned
// pointer shares ownership of the settings, so they outlive the local record. The cast gives null
// when C is not the type the record built, so both template arguments must belong together.
template <typename R, typename C>
Result<std::shared_ptr<const C>> DecodeAs(std::string_view json) {
  R record;
  conf::Decoder d;
  auto v = boost::json::parse(json);
  if (auto r = record.Decode(d, v); !r.ok()) return r.error();
  auto built = record.Build();
  if (!built) return built.error();
  return std::dynamic_pointer_cast<const C>(*built);
}

Result<std::shared_ptr<const Config>> DecodeObservatory(std::string_view json) {
  return DecodeAs<ObservatoryRecord, Config>(json);
}
Result<std::shared_ptr<const BurstConfig>> DecodeBurst(std::string_view json) {
  return DecodeAs<BurstObservatoryRecord, BurstConfig>(json);
}

// The mixed-case keys match the lower-case names the decoder looks up. "0s" is accepted and leaves
// the default of ten seconds, whereas "soon" is an error.
TEST(ObservatoryConfig, DefaultsAndMixedCaseKeys) {
  auto plain = DecodeObservatory("{}");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE((*plain)->subject_selector.empty());
  EXPECT_EQ((*plain)->probe_interval, 10s);
  EXPECT_EQ((*plain)->probe_url, kDefaultProbeURL);
  auto set = DecodeObservatory(
      R"({"SubjectSelector":["proxy"],"probeUrl":"http://127.0.0.1/x","ProbeInterval":"30s","enableConcurrency":true})");
  ASSERT_TRUE(set.ok()) << set.error().String();
  EXPECT_EQ((*set)->subject_selector, std::vector<std::string>{"proxy"});
  EXPECT_EQ((*set)->probe_url, "http://127.0.0.1/x");
  EXPECT_EQ((*set)->probe_interval, 30s);
  EXPECT_TRUE((*set)->enable_concurrency);
  EXPECT_EQ((*DecodeObservatory(R"({"probeInterval":"0s"})"))->probe_interval, 10s);
  EXPECT_EQ(DecodeObservatory(R"({"probeInterval":"soon"})").error().String(),
            "infra/conf: invalid duration: soon");
}

TEST(ObservatoryConfig, Burst) {
  EXPECT_EQ(DecodeBurst(R"({"subjectSelector":["a"]})").error().String(),
            "infra/conf: BurstObservatory requires a valid pingConfig");
  auto d = DecodeBurst(R"({"pingConfig":{}})");
  ASSERT_TRUE(d.ok()) << d.error().String();
  const HealthPingConfig& p = (*d)->ping_config;
  EXPECT_EQ(p.interval, 1min);
  EXPECT_EQ(p.sampling_count, 10);
  EXPECT_EQ(p.timeout, 5s);
  EXPECT_EQ(p.http_method, "HEAD");
  EXPECT_EQ(p.destination, kDefaultBurstDestination);
  // The capture must exist before decoding, because the warning is logged during Decode.
  log::CapturedLog logs;
  // Each value here is one that decoding adjusts, apart from the connectivity address: 5s rises to
  // 10s, -1 samples become 10, a zero timeout keeps 5s, and the method loses its blanks.
  auto small = DecodeBurst(
      R"({"PingConfig":{"Interval":"5s","Sampling":-1,"Timeout":"0s","HttpMethod":"  GET ","Connectivity":"http://x/"}})");
  ASSERT_TRUE(small.ok()) << small.error().String();
  EXPECT_EQ((*small)->ping_config.interval, 10s);
  EXPECT_TRUE(logs.Contains("health check interval is too small, 10s is applied"));
  EXPECT_EQ((*small)->ping_config.sampling_count, 10);
  EXPECT_EQ((*small)->ping_config.timeout, 5s);
  EXPECT_EQ((*small)->ping_config.http_method, "GET");
  EXPECT_EQ((*small)->ping_config.connectivity, "http://x/");
}

// The times are passed in, so the expected seconds are exact: "b" succeeds at 1000 and fails at
// 1010.
TEST(Observer, RecordsKeepTheirOrderAndTheLastSuccess) {
  Observer o(Config{});
  auto t0 = Clock::time_point(1000s);
  o.Record("b", 80ms, "", t0);
  o.Record("a", std::nullopt, "the outbound a is dead: ...", t0);
  o.Record("b", std::nullopt, "the outbound b is dead: ...", t0 + 10s);
  auto r = o.GetObservation(Context())->status;
  ASSERT_EQ(r.size(), 2u);
  // "b" was recorded first and stays first, although it is updated after "a".
  EXPECT_EQ(r[0].outbound_tag, "b");
  EXPECT_FALSE(r[0].alive);
  // The failure replaces the earlier 80 ms delay but leaves the time of the last success alone.
  EXPECT_EQ(r[0].delay, 99999999);
  EXPECT_EQ(r[0].last_seen_time, 1000);
  EXPECT_EQ(r[0].last_try_time, 1010);
  EXPECT_EQ(r[0].last_error_reason, "the outbound b is dead: ...");
  // "a" has never succeeded, so it has no last-seen time.
  EXPECT_EQ(r[1].last_seen_time, 0);
  // A new success restores the measured delay and clears the old error text.
  o.Record("b", 40ms, "", t0 + 20s);
  r = o.GetObservation(Context())->status;
  EXPECT_TRUE(r[0].alive);
  EXPECT_EQ(r[0].delay, 40);
  EXPECT_TRUE(r[0].last_error_reason.empty());
}

TEST(BurstObserver, StatisticsOverTheWindow) {
  auto now = std::make_shared<Clock::time_point>(Clock::time_point(100000s));
  BurstConfig c;
  c.ping_config.interval = 10s;
  c.ping_config.sampling_count = 5;  // period 50 s, samples valid for 100 s
  // The lambda shares the pointer, so changing *now later moves the observer's clock without
  // sleeping.
  BurstObserver o(c, [now] { return *now; });
  // Results are given in nanoseconds, so 100 ms is 100'000'000, while the delay in the status is
  // in milliseconds.
  for (int64_t ms : {100, 200, 300}) o.PutResult("a", ms * 1'000'000);
  o.PutResult("a", HealthPingRTTS::kFailed);
  o.PutResult("b", 100'000'000);
  auto records = o.GetObservation(Context())->status;
  ASSERT_EQ(records.size(), 2u);
  // Picks the records by tag, so the test does not depend on their order.
  const auto& a = records[0].outbound_tag == "a" ? records[0] : records[1];
  const auto& b = records[0].outbound_tag == "a" ? records[1] : records[0];
  ASSERT_TRUE(a.health_ping && b.health_ping);
  EXPECT_TRUE(a.alive);
  EXPECT_EQ(a.delay, 200);
  // The failure counts in the total but not in the average: (100 + 200 + 300) / 3 = 200 ms.
  EXPECT_EQ(a.health_ping->all, 4);
  EXPECT_EQ(a.health_ping->fail, 1);
  EXPECT_EQ(a.health_ping->average, 200'000'000);
  EXPECT_EQ(a.health_ping->min, 100'000'000);
  EXPECT_EQ(a.health_ping->max, 300'000'000);
  // Divides by the number of successes: sqrt((100² + 0² + 100²) / 3) is about 81.65 ms.
  EXPECT_NEAR(static_cast<double>(a.health_ping->deviation), 81'649'658, 1);
  // A single sample is expected to give half its own value, 50 ms for 100 ms, and not 0.
  EXPECT_EQ(b.health_ping->deviation, 50'000'000);
  // The ring holds the last five samples: two more successes push the oldest out.
  o.PutResult("a", 400'000'000);
  o.PutResult("a", 400'000'000);
  auto again = o.GetObservation(Context())->status;
  const auto& a2 = again[0].outbound_tag == "a" ? again[0] : again[1];
  // The window now holds 200, 300, the failure, 400 and 400; the 100 ms sample has gone, so the
  // minimum rises to 200 ms.
  EXPECT_EQ(a2.health_ping->all, 5);
  EXPECT_EQ(a2.health_ping->min, 200'000'000);
  // Past the validity period every sample has expired: not alive, delay 0.
  *now += 101s;
  // Both tags are still listed after 101 s, one second past the validity period, but with no
  // samples left.
  auto expired = o.GetObservation(Context())->status;
  for (const auto& s : expired) {
    EXPECT_FALSE(s.alive) << s.outbound_tag;
    EXPECT_EQ(s.delay, 0);
    EXPECT_EQ(s.health_ping->all, 0);
  }
  // Expired samples do not remove a tag; leaving it out of this list does, so "b" alone remains.
  o.KeepOnly({"b"});
  ASSERT_EQ(o.GetObservation(Context())->status.size(), 1u);
}

}  // namespace
}  // namespace kh::app::observatory
