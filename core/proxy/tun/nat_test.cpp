/*
 * Checks the translation table from opening to expiry: port assignment, lookups in both
 * directions, the full table and the reuse of a 4-tuple. Time is passed in as a value, so the
 * tests move the clock by adding seconds to one fixed point and never wait. Each test builds its
 * own table, with short limits where expiry matters.
 */
#include "core/proxy/tun/nat.h"

#include <gtest/gtest.h>

#include "core/proxy/tun/packet.h"

namespace kh::tun {
namespace {

using namespace std::chrono_literals;

Endpoint E4(uint8_t last, uint16_t port) {
  std::array<uint8_t, 4> a{10, 0, 0, last};
  return MakeEndpoint(4, a, port);
}

TEST(NatTable, SynOpensAndBothDirectionsFindTheConnection) {
  NatTable t({5000});
  NatTable::Clock::time_point now{};
  FlowKey k{E4(1, 40000), E4(9, 443)};
  EXPECT_FALSE(t.Outbound(k, kTcpAck, now)) << "no translation without a SYN";
  auto p = t.Outbound(k, kTcpSyn, now);
  ASSERT_TRUE(p);
  EXPECT_NE(*p, 5000) << "reserved port handed out";
  EXPECT_EQ(t.Outbound(k, kTcpAck, now), p) << "later segments keep the port";
  // The listener at S:5000 replies to D:P.
  Endpoint listener = E4(1, 5000), peer = E4(9, *p);
  auto back = t.Inbound(listener, peer, kTcpSyn | kTcpAck, now);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  EXPECT_EQ(t.Original(listener, peer), k);
  // A different peer address on the same port is not this connection.
  EXPECT_FALSE(t.Inbound(listener, E4(8, *p), kTcpAck, now));
  EXPECT_FALSE(t.Original(E4(2, 5000), peer));
}

TEST(NatTable, DistinctConnectionsGetDistinctPorts) {
  NatTable t({});
  std::set<uint16_t> seen;
  for (uint16_t sp = 1000; sp < 1100; ++sp) {
    auto p = t.Outbound({E4(1, sp), E4(9, 80)}, kTcpSyn, {});
    ASSERT_TRUE(p);
    EXPECT_TRUE(seen.insert(*p).second);
  }
  EXPECT_EQ(t.Size(), 100u);
}

TEST(NatTable, FullTableRefusesUntilEntriesExpire) {
  // Every port but three reserved: room for exactly three connections.
  std::vector<uint16_t> reserved;
  // The counter is 32 bits wide because a 16-bit one would wrap before reaching 65536. Port 0 is
  // reserved by the table itself, which leaves 1, 2 and 3.
  for (uint32_t p = 4; p < 65536; ++p) reserved.push_back(static_cast<uint16_t>(p));
  NatTable t(reserved, {.syn = 10s, .reset = 1s, .finished = 5s, .established = 100s});
  NatTable::Clock::time_point now{};
  for (uint16_t sp = 1; sp <= 3; ++sp) ASSERT_TRUE(t.Outbound({E4(1, sp), E4(9, 80)}, kTcpSyn, now));
  EXPECT_FALSE(t.Outbound({E4(1, 4), E4(9, 80)}, kTcpSyn, now));
  // An attempt that never completed expires after the SYN limit.
  EXPECT_TRUE(t.Outbound({E4(1, 4), E4(9, 80)}, kTcpSyn, now + 11s));
}

TEST(NatTable, ClosedConnectionsExpireByState) {
  NatTable t({}, {.syn = 10s, .reset = 1s, .finished = 5s, .established = 100s});
  NatTable::Clock::time_point now{};
  FlowKey a{E4(1, 1), E4(9, 80)}, b{E4(1, 2), E4(9, 80)};
  auto pa = t.Outbound(a, kTcpSyn, now);
  auto pb = t.Outbound(b, kTcpSyn, now);
  // Port 0 will do for the listener, since lookups compare only its address.
  Endpoint l = E4(1, 0);
  t.Inbound(l, E4(9, *pa), kTcpSyn | kTcpAck, now);
  t.Inbound(l, E4(9, *pb), kTcpSyn | kTcpAck, now);
  // Both connections are established by now and would last 100 s; the RST and the two FINs move
  // them to the 1 s and 5 s limits.
  t.Outbound(a, kTcpRst, now);
  t.Outbound(b, kTcpFin | kTcpAck, now);
  t.Inbound(l, E4(9, *pb), kTcpFin | kTcpAck, now);
  t.Sweep(now + 2s);
  EXPECT_FALSE(t.Original(l, E4(9, *pa))) << "reset connection kept";
  EXPECT_TRUE(t.Original(l, E4(9, *pb))) << "finished connection dropped too early";
  // Idle for 6 s, past the 5 s limit; at 2 s only the reset connection was due.
  t.Sweep(now + 6s);
  EXPECT_FALSE(t.Original(l, E4(9, *pb)));
}

TEST(NatTable, NewSynOnFinishedTupleStartsAfresh) {
  NatTable t({}, {.syn = 10s, .reset = 1s, .finished = 50s, .established = 100s});
  NatTable::Clock::time_point now{};
  FlowKey a{E4(1, 1), E4(9, 80)};
  auto p1 = t.Outbound(a, kTcpSyn, now);
  t.Outbound(a, kTcpRst, now);
  // The clock has not moved, so it is the reset mark and not expiry that frees port 1; the search
  // has moved on and gives port 2.
  auto p2 = t.Outbound(a, kTcpSyn, now);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(*p1, *p2);
  EXPECT_EQ(t.Size(), 1u);
}

}  // namespace
}  // namespace kh::tun
