// SOCKS5 reply codes for dials that fail beyond the host: the core runs in the client namespace of
// three hosts (root: namespaces), its direct outbound dials through the router, and the failure the
// network reports (a reset from the remote host, the router's ICMP "network unreachable" for a
// network it has no route to, its "host unreachable" for an unreachable route) is the reply code
// curl reports.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/core/instance.h"
#include "core/main/register.h"
#include "daemon/test_support.h"

namespace kh::socks {
namespace {

using daemon::test::InNs;
using daemon::test::Sh;
using daemon::test::ThreeHosts;

constexpr int kSocksPort = 10800;

TEST(SocksReplyNet, DialFailuresBeyondTheRouterBecomeTheirReplyCodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ThreeHosts net;
  net.router.Ip("route add unreachable 203.0.113.0/24");
  // The direct outbound tries five times; the router answers each of its connection attempts at
  // once instead of letting its default ICMP rate limit hold later answers back for seconds.
  ASSERT_EQ(Sh(InNs(net.router, "sysctl -qw net.ipv4.icmp_ratelimit=0")).status, 0);
  ASSERT_TRUE(RegisterCoreModules().ok());
  const std::string doc = R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(kSocksPort) +
                          R"(, "protocol": "socks"}],
    "outbounds": [{"protocol": "freedom"}]})";
  // The instance's threads start on a thread inside the client namespace and stay there.
  auto instance = net.client.Run([&] { return core::StartInstance("json", doc); });
  ASSERT_TRUE(instance) << instance.error().String();

  struct Case {
    const char* name;
    std::string target;  // host:port
    char reply;
  };
  const Case cases[] = {
      {"refused by the remote host", "10.202.0.10:81", '\x05'},
      {"network the router has no route to", "198.51.100.7:80", '\x03'},
      {"unreachable route at the router", "203.0.113.9:80", '\x04'},
  };
  for (const auto& c : cases) {
    auto r = Sh(InNs(net.client, "env -u all_proxy -u ALL_PROXY -u http_proxy curl -sS --max-time 15 --socks5 127.0.0.1:" +
                                     std::to_string(kSocksPort) + " http://" + c.target + "/ 2>&1"));
    EXPECT_EQ(r.status, 97) << c.name << ": " << r.out;  // CURLE_PROXY
    EXPECT_NE(r.out.find(std::string("(") + static_cast<char>('0' + c.reply) + ")"), std::string::npos)
        << c.name << ": " << r.out;
  }
  EXPECT_TRUE((*instance)->Close().ok());
}

}  // namespace
}  // namespace kh::socks
