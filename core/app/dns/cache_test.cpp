#include "core/app/dns/cache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kh::app::dns {
namespace {

using std::chrono::seconds;

struct FakeClock {
  TimePoint now = TimePoint(seconds(1'000'000));
  Clock clock() {
    return [this] { return now; };
  }
};

IPRecordPtr Rec(TimePoint expire, std::vector<std::string> ips, uint16_t rcode = 0) {
  auto r = std::make_shared<IPRecord>();
  for (auto& s : ips) r->IP.push_back(net::ParseAddress(s));
  r->Expire = expire;
  r->RCode = rcode;
  return r;
}

TEST(DnsCache, MergeRecordsTable) {
  TimePoint now(seconds(100));
  auto v4 = Rec(now + seconds(30), {"192.0.2.1"});
  auto v6 = Rec(now + std::chrono::milliseconds(4500), {"2001:db8::1"});
  auto empty = Rec(now + seconds(300), {});
  auto nx = Rec(now + seconds(60), {}, 3);
  auto old = Rec(now - seconds(30), {"192.0.2.9"});

  Merged m = MergeRecords(v4, v6, true, true, now);
  ASSERT_FALSE(m.Err);
  EXPECT_EQ(m.IPs.size(), 2u);
  EXPECT_TRUE(m.IPs[0].IsIPv4());
  EXPECT_EQ(m.TTL, 5);  // 4.5 s rounded up, the smaller of the two

  EXPECT_TRUE(IsRecordNotFound(MergeRecords(nullptr, v6, true, true, now).Err));  // IPv4 side decides
  // IPv6 never asked: not found either, so that both families are fetched.
  EXPECT_TRUE(IsRecordNotFound(MergeRecords(v4, nullptr, true, true, now).Err));
  EXPECT_TRUE(core::dns::IsEmptyResponse(MergeRecords(empty, nullptr, true, false, now).Err));
  EXPECT_EQ(MergeRecords(nx, nullptr, true, false, now).Err.String(), "rcode: 3");
  EXPECT_TRUE(core::dns::IsEmptyResponse(MergeRecords(empty, empty, true, true, now).Err));
  m = MergeRecords(empty, nx, true, true, now);
  EXPECT_EQ(m.Err.Errors().size(), 2u);  // different errors are combined
  m = MergeRecords(old, nullptr, true, false, now);
  EXPECT_EQ(m.TTL, -30);
  EXPECT_EQ(m.IPs.size(), 1u);
}

TEST(DnsCache, AnswerWithoutRecordsLastsFiveMinutes) {
  TimePoint now(seconds(50));
  PartialAnswer a;
  a.Head.ID = 9;
  IPRecord r = RecordFromAnswer(a, now);
  EXPECT_EQ(r.Expire, now + seconds(300));
  EXPECT_TRUE(r.IP.empty());
  // The smallest TTL of any record wins, and 0 counts as 1 second.
  a.Answers.push_back({"x.", kTypeCNAME, kClassINET, 600, {}});
  a.Answers.push_back({"x.", kTypeA, kClassINET, 0, {10, 0, 0, 1}});
  a.Answers.push_back({"x.", kTypeAAAA, kClassINET, 50, std::vector<uint8_t>(16, 1)});
  r = RecordFromAnswer(a, now);
  EXPECT_EQ(r.Expire, now + seconds(1));
  EXPECT_EQ(r.IP.size(), 2u);
}

TEST(DnsCache, StoresBothFamiliesAndPublishesTheOther) {
  FakeClock fc;
  auto c = std::make_shared<CacheController>("UDP:1.1.1.1:53", CacheSettings{}, fc.clock());
  boost::asio::io_context io;
  auto sub6 = c->Subscribe(io.get_executor(), "a.test.", kTypeAAAA);
  c->UpdateRecord("a.test.", kTypeAAAA, Rec(fc.now + seconds(60), {"2001:db8::5"}));
  c->UpdateRecord("a.test.", kTypeA, Rec(fc.now + seconds(60), {"192.0.2.5"}));
  // The AAAA subscriber got its own record, then again when A was stored (still valid).
  int got = 0;
  while (sub6->try_receive([&](boost::system::error_code, PubMessage m) {
    ASSERT_TRUE(m.Record);
    EXPECT_TRUE(m.Record->IP[0].IsIPv6());
    ++got;
  })) {
  }
  EXPECT_EQ(got, 2);
  Merged m = c->FindRecords("a.test.", true, true);
  EXPECT_EQ(m.IPs.size(), 2u);
  EXPECT_EQ(m.TTL, 60);
  fc.now += seconds(61);
  m = c->FindRecords("a.test.", true, true);
  EXPECT_LE(m.TTL, 0);
}

TEST(DnsCache, FullSubscriberIsSkippedNotWaitedFor) {
  FakeClock fc;
  auto c = std::make_shared<CacheController>("x", CacheSettings{true, false, 0}, fc.clock());
  boost::asio::io_context io;
  auto sub = c->Subscribe(io.get_executor(), "b.test.", kTypeA);
  for (int i = 0; i < 40; ++i) c->UpdateRecord("b.test.", kTypeA, Rec(fc.now + seconds(5), {"192.0.2.1"}));
  int got = 0;
  while (sub->try_receive([&](boost::system::error_code, PubMessage) { ++got; })) {
  }
  EXPECT_EQ(got, 16);
  // With the cache disabled nothing is kept.
  EXPECT_EQ(c->Size(), 0u);
}

TEST(DnsCache, CleanupHonoursServeExpiredTTL) {
  FakeClock fc;
  auto c = std::make_shared<CacheController>("x", CacheSettings{false, true, 60}, fc.clock());
  c->UpdateRecord("old.test.", kTypeA, Rec(fc.now - seconds(90), {"192.0.2.1"}));
  c->UpdateRecord("stale.test.", kTypeA, Rec(fc.now - seconds(30), {"192.0.2.2"}));
  c->UpdateRecord("fresh.test.", kTypeA, Rec(fc.now + seconds(30), {"192.0.2.3"}));
  c->Cleanup();
  EXPECT_TRUE(IsRecordNotFound(c->FindRecords("old.test.", true, false).Err));
  EXPECT_FALSE(c->FindRecords("stale.test.", true, false).Err);
  EXPECT_EQ(c->Size(), 2u);

  auto plain = std::make_shared<CacheController>("y", CacheSettings{}, fc.clock());
  plain->UpdateRecord("stale.test.", kTypeA, Rec(fc.now - seconds(1), {"192.0.2.2"}));
  plain->UpdateRecord("both.test.", kTypeA, Rec(fc.now - seconds(1), {"192.0.2.2"}));
  plain->UpdateRecord("both.test.", kTypeAAAA, Rec(fc.now + seconds(10), {"2001:db8::2"}));
  plain->Cleanup();
  EXPECT_EQ(plain->Size(), 1u);  // only the expired record of "both" went
  EXPECT_TRUE(IsRecordNotFound(plain->FindRecords("both.test.", false, true).Err) == false);
}

// The periodic cleanup waits 300 s between passes; once stopped (the DNS client is closing) it
// must leave the event loop at once, or closing the core waits on it. A stop that comes before
// the loop has started keeps it from starting.
TEST(DnsCache, StoppedCleanupLeavesTheLoop) {
  for (bool started_first : {true, false}) {
    boost::asio::io_context io;
    auto c = std::make_shared<CacheController>("x", CacheSettings{});
    c->StartCleanup(io.get_executor());
    if (started_first) io.poll();  // the loop now waits on its timer
    c->StopCleanup();
    io.run();  // returns only when nothing is left: without the stop, after 300 s
    c->StartCleanup(io.get_executor());
    io.restart();
    EXPECT_EQ(io.poll(), 0u) << "a stopped cleanup started again";
  }
}

TEST(DnsCache, ShrinkRebuildsAndMigrates) {
  FakeClock fc;
  auto c = std::make_shared<CacheController>("x", CacheSettings{}, fc.clock());
  const int total = 20000;
  for (int i = 0; i < total; ++i) {
    auto expire = i < 3000 ? fc.now + seconds(600) : fc.now + seconds(10);
    c->UpdateRecord("n" + std::to_string(i) + ".test.", kTypeA, Rec(expire, {"192.0.2.1"}));
  }
  EXPECT_EQ(c->HighWatermark(), static_cast<size_t>(total));
  fc.now += seconds(20);
  c->Cleanup();  // 17000 gone: more than 10240 and more than 65 % of the peak
  c->WaitMigration();
  EXPECT_FALSE(c->Migrating());
  EXPECT_EQ(c->Size(), 3000u);
  EXPECT_EQ(c->HighWatermark(), 3000u);
  EXPECT_FALSE(c->FindRecords("n42.test.", true, false).Err);

  // An emptied map with a peak of 512 or more is replaced and the mark reset.
  auto small = std::make_shared<CacheController>("y", CacheSettings{}, fc.clock());
  for (int i = 0; i < 600; ++i) small->UpdateRecord("m" + std::to_string(i) + ".", kTypeA, Rec(fc.now, {"192.0.2.1"}));
  fc.now += seconds(1);
  small->Cleanup();
  EXPECT_EQ(small->Size(), 0u);
  EXPECT_EQ(small->HighWatermark(), 0u);
}

}  // namespace
}  // namespace kh::app::dns
