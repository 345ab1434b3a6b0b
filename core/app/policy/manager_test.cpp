/*
 * Checks the policy manager by building it from settings filled in by hand, without the decoder or
 * the registry, and reading the results back through ForLevel and ForSystem.
 */
#include "core/app/policy/manager.h"

#include <gtest/gtest.h>

#include <limits>

namespace kh::app::policy {
namespace {

using std::chrono::seconds;

TEST(PolicyManager, LevelsStartFromTheDefaults) {
  Config c;
  c.Level[0].ConnectionIdle = 600;
  c.Level[2].Handshake = 4;
  // An explicit zero must come back as 0 s and not be taken for an unset value, which would give 1
  // s.
  c.Level[2].UplinkOnly = 0;
  c.Level[2].StatsUserOnline = true;
  Manager m(c);
  auto p0 = m.ForLevel(0);
  EXPECT_EQ(p0.Timeouts.Handshake, seconds(60));
  EXPECT_EQ(p0.Timeouts.ConnectionIdle, seconds(600));
  EXPECT_EQ(p0.Timeouts.UplinkOnly, seconds(1));
  EXPECT_EQ(p0.Timeouts.DownlinkOnly, seconds(1));
  EXPECT_EQ(p0.Buffer.PerConnection, core::policy::DefaultBufferSize());
  auto p2 = m.ForLevel(2);
  EXPECT_EQ(p2.Timeouts.Handshake, seconds(4));
  EXPECT_EQ(p2.Timeouts.UplinkOnly, seconds(0));
  EXPECT_TRUE(p2.Stats.UserOnline);
  EXPECT_FALSE(p2.Stats.UserUplink);
  // Levels not configured get the defaults; level 1 has no special idle timeout here.
  auto p1 = m.ForLevel(1);
  EXPECT_EQ(p1.Timeouts.ConnectionIdle, seconds(300));
  EXPECT_EQ(p1.Timeouts.Handshake, seconds(60));
}

TEST(PolicyManager, BufferSizesInKiB) {
  // Pairs of KiB and expected bytes: zero stays zero, negative sizes all become -1, and 3000000
  // KiB meets the 32-bit cap.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {-1, -1}, {-7, -1}, {4, 4096}, {3000000, std::numeric_limits<int32_t>::max()}};
  for (auto [kib, bytes] : cases) {
    Config c;
    c.Level[0].BufferSizeKiB = kib;
    EXPECT_EQ(Manager(c).ForLevel(0).Buffer.PerConnection, bytes) << kib;
  }
}

TEST(PolicyManager, SystemSwitches) {
  EXPECT_FALSE(Manager(Config{}).ForSystem().Stats.InboundUplink);
  Config c;
  // Uplink is on only for inbounds and downlink only for outbounds, so swapping either the
  // directions or the sides would show.
  c.System = SystemConfig{true, false, false, true};
  auto s = Manager(c).ForSystem();
  EXPECT_TRUE(s.Stats.InboundUplink);
  EXPECT_FALSE(s.Stats.InboundDownlink);
  EXPECT_FALSE(s.Stats.OutboundUplink);
  EXPECT_TRUE(s.Stats.OutboundDownlink);
}

}  // namespace
}  // namespace kh::app::policy
