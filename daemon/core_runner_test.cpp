/*
 * Exercises the process-wide core instance behind RunVelaFromJSON, LoadCoreServer, CloseCoreServer
 * and GetObservatoryStatus, with a fake observatory in place of a probing one. A registered loader
 * turns a few fixed words into configs, and a registered factory turns the settings in such a
 * config into the fake. A test starts an instance with one of these words and reads the outcome
 * back through GetObservatoryStatus. The instance outlives a test body, so the fixture closes it
 * after each test.
 */
#include "daemon/core_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/core/features/observatory.h"
#include "core/core/instance.h"
#include "core/core/registry.h"

namespace kh::daemon {
namespace {

// An observatory whose records are fixed by the test; it can be told to fail or to take its time.
class FakeObservatory final : public core::observatory::Observatory {
 public:
  explicit FakeObservatory(core::observatory::ObservationResult result, Error error = {})
      : result_(std::move(result)), error_(std::move(error)) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  // Reader threads may be in here at the same time; it only reads the members and returns copies,
  // so it needs no lock.
  Result<core::observatory::ObservationResult> GetObservation(const Context&) override {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // widen the window for a racing close
    if (error_) return error_;
    return result_;
  }

 private:
  core::observatory::ObservationResult result_;
  Error error_;
};

// Carries the records and the error from the loader, which fills them in, to the factory, which
// copies them into a FakeObservatory.
struct ObservatorySettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.runner.Observatory");
  core::observatory::ObservationResult result;
  Error error;
};

// The two records differ in each field the tests compare, and last_seen_time differs from
// last_try_time within each, so swapped records or swapped fields show up. Fields left unset here,
// such as the live record's error reason, check the defaults.
core::observatory::ObservationResult TwoRecords() {
  core::observatory::ObservationResult r;
  core::observatory::OutboundStatus alive;
  alive.outbound_tag = "proxy";
  alive.alive = true;
  alive.delay = 87;
  alive.last_seen_time = 1700000000;
  alive.last_try_time = 1700000001;
  alive.health_ping = core::observatory::HealthPingMeasurementResult{10, 0, 1, 2, 3, 4};
  core::observatory::OutboundStatus dead;
  dead.outbound_tag = "backup";
  dead.delay = 99999999;
  dead.last_error_reason = "dial tcp: connection refused";
  dead.last_seen_time = 1600000000;
  dead.last_try_time = 1700000002;
  r.status = {alive, dead};
  return r;
}

// The runner always loads with the format "json"; this test binary registers its own loader
// that understands three documents.
class CoreRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(core::RegisterConfig<ObservatorySettings>([](const Context&, const ObservatorySettings& s) -> Result<core::ObjectPtr> {
                  return core::ObjectPtr(std::make_shared<FakeObservatory>(s.result, s.error));
                }).ok());
    core::ConfigFormat json{"JSON", {"json"}, [](std::string_view doc) -> Result<core::Config> {
                              core::Config c;
                              // Fails at load time, before there is a config to build an instance
                              // from. A word not matched here, such as "plain", gives an empty
                              // config: a core without an observatory.
                              if (doc == "broken") return Error::New("infra/conf", "failed to read config");
                              if (doc == "observe" || doc == "failing observatory") {
                                auto s = std::make_shared<ObservatorySettings>();
                                s->result = TwoRecords();
                                // The error travels in the settings instead of being returned, so
                                // the instance starts normally and only the later query fails.
                                if (doc == "failing observatory") s->error = Error::New("app/observatory", "probe failed");
                                c.App.push_back(s);
                              }
                              return c;
                            }};
    ASSERT_TRUE(core::RegisterConfigLoader(std::move(json)).ok());
  }
  // The result is dropped because a test may have closed the instance already or never started
  // one.
  void TearDown() override { (void)CloseCoreServer(); }
};

TEST_F(CoreRunner, NoInstanceNoObservatoryNoRecords) {
  auto none = GetObservatoryStatus();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(RunVelaFromJSON("/tmp", "plain").ok());
  // Shows that an instance is running, so the empty list below comes from the missing observatory
  // and not from a missing instance.
  ASSERT_TRUE(LoadCoreServer());
  auto no_observatory = GetObservatoryStatus();
  ASSERT_TRUE(no_observatory.ok());
  EXPECT_TRUE(no_observatory->empty());
}

TEST_F(CoreRunner, RecordsAreMappedInOrder) {
  ASSERT_TRUE(RunVelaFromJSON("/tmp", "observe").ok());
  auto list = GetObservatoryStatus();
  ASSERT_TRUE(list.ok());
  // Must stop the test on a mismatch, since the elements are indexed below.
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.OutboundTag, "proxy");
  EXPECT_TRUE(a.Alive);
  EXPECT_EQ(a.DelayMs, 87);
  EXPECT_EQ(a.LastErrorReason, "");
  EXPECT_EQ(a.LastSeenTime, 1700000000);
  EXPECT_EQ(a.LastTryTime, 1700000001);
  const auto& b = (*list)[1];
  EXPECT_EQ(b.OutboundTag, "backup");
  EXPECT_FALSE(b.Alive);
  EXPECT_EQ(b.DelayMs, 99999999);
  EXPECT_EQ(b.LastErrorReason, "dial tcp: connection refused");
  EXPECT_EQ(b.LastSeenTime, 1600000000);
  EXPECT_EQ(b.LastTryTime, 1700000002);
}

// The exact text shows that the runner adds no prefix; daemon::observatoryStatus puts its own in
// front.
TEST_F(CoreRunner, ObservatoryErrorsPassUnchanged) {
  ASSERT_TRUE(RunVelaFromJSON("/tmp", "failing observatory").ok());
  auto list = GetObservatoryStatus();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().String(), "app/observatory: probe failed");
}

// A failed replacement must not leave the previous instance running: daemon::connect returns on a
// start failure without closing the core itself.
TEST_F(CoreRunner, AFailedStartLeavesNoInstanceBehind) {
  ASSERT_TRUE(RunVelaFromJSON("/tmp", "observe").ok());
  ASSERT_TRUE(LoadCoreServer());
  auto failed = RunVelaFromJSON("/tmp", "broken");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().String(), "infra/conf: failed to read config");
  EXPECT_FALSE(LoadCoreServer());
  EXPECT_TRUE(GetObservatoryStatus()->empty());
}

TEST_F(CoreRunner, StartVelaFromJSONReturnsTheCoreErrorUnchanged) {
  EXPECT_EQ(StartVelaFromJSON("broken").error().String(), "infra/conf: failed to read config");
  auto started = StartVelaFromJSON("plain");
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE((*started)->IsRunning());
  EXPECT_TRUE((*started)->Close().ok());
}

TEST_F(CoreRunner, InitEnvPointsAssetAndCertLookupsAtTheDirectory) {
  InitEnv("/srv/rules");
  EXPECT_STREQ(::getenv("vela.location.asset"), "/srv/rules");
  EXPECT_STREQ(::getenv("vela.location.cert"), "/srv/rules");
  // Starting a core sets both variables again from its own directory argument, replacing what
  // InitEnv set before.
  ASSERT_TRUE(RunVelaFromJSON("/srv/other", "plain").ok());
  EXPECT_STREQ(::getenv("vela.location.asset"), "/srv/other");
  EXPECT_STREQ(::getenv("vela.location.cert"), "/srv/other");
}

// Queries run while commands replace and close the instance: every query finishes on an instance
// that stays alive until it is done (AddressSanitizer reports any use after free).
TEST_F(CoreRunner, QueriesOutliveAConcurrentReplacement) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto list = GetObservatoryStatus();
        ASSERT_TRUE(list.ok());
        // Empty when the query falls between a close and the next start, two when it meets a
        // running instance; another size would mean a partial answer.
        ASSERT_TRUE(list->empty() || list->size() == 2u);
        ++answered;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(RunVelaFromJSON("/tmp", "observe").ok());
    ASSERT_TRUE(CloseCoreServer().ok());
  }
  // Has to come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  // Guards against passing without a single completed query.
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace kh::daemon
