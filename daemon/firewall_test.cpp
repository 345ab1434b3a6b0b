// Which lines of `iptables -S` are the daemon's own rules, and which device names go into a rule.
#include "daemon/firewall.h"

#include <gtest/gtest.h>

namespace kh::daemon::firewall {
namespace {

TEST(FirewallDeletionOf, OnlyMarkedInputRulesAreTurnedIntoDeletions) {
  const std::string ours = "-A INPUT -i vela0 -p tcp -m tcp --dport 40123 -m comment --comment keelhaven-tunnel -j ACCEPT";
  auto del = DeletionOf(ours);
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, (std::vector<std::string>{"-D", "INPUT", "-i", "vela0", "-p", "tcp", "-m", "tcp", "--dport", "40123",
                                            "-m", "comment", "--comment", "keelhaven-tunnel", "-j", "ACCEPT"}));

  const char* notOurs[] = {
      "",
      "-P INPUT DROP",
      "-N ufw-before-input",
      "-A INPUT -j ufw-before-input",
      // the marker as a prefix or inside another comment belongs to someone else
      "-A INPUT -p tcp --dport 22 -m comment --comment keelhaven-tunnel-ssh -j ACCEPT",
      "-A INPUT -p tcp --dport 22 -m comment --comment \"keelhaven-tunnel ssh\" -j ACCEPT",
      // the marker as a value of another option
      "-A INPUT -i keelhaven-tunnel -j ACCEPT",
      // another chain
      "-A FORWARD -i vela0 -m comment --comment keelhaven-tunnel -j ACCEPT",
  };
  for (const char* line : notOurs) EXPECT_FALSE(DeletionOf(line).has_value()) << line;
}

TEST(FirewallDeviceName, OnlyPlainNamesGoIntoRules) {
  for (const char* name : {"vela0", "tun.1", "my_tun-2", "a", "abcdefghijklmno"})
    EXPECT_TRUE(IsPlainDeviceName(name)) << name;
  for (const char* name : {"", "abcdefghijklmnop", "-j", "vela 0", "vela0\"", "ve;la", "vela*", "vela/0", "véla"})
    EXPECT_FALSE(IsPlainDeviceName(name)) << name;
}

}  // namespace
}  // namespace kh::daemon::firewall
