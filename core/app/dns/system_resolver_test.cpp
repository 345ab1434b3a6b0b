// What the system resolver takes from resolv.conf and the hosts file.
#include "core/app/dns/system_resolver.h"

#include <gtest/gtest.h>

namespace kh::app::dns {
namespace {

std::string Texts(const std::vector<net::Address>& ips) {
  std::string s;
  for (const auto& ip : ips) s += (s.empty() ? "" : " ") + net::IPText(ip);
  return s;
}

TEST(ResolvConf, ServersAndOptions) {
  struct Case {
    const char* text;
    const char* servers;
    int timeout_s;
    int attempts;
  } cases[] = {
      {"", "127.0.0.1", 5, 2},  // no server: the local one, as the C library assumes
      {"nameserver 10.0.0.53\n", "10.0.0.53", 5, 2},
      // At most three servers; comments, unknown lines and addresses that are not IPs are skipped.
      {"# resolv.conf\nsearch lan\nnameserver 10.0.0.1 # first\nnameserver dns.example\n; other\n"
       "nameserver fe80::1%eth0\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       "10.0.0.1 fe80::1 10.0.0.3", 5, 2},
      {"options timeout:1 attempts:3 rotate\nnameserver 192.0.2.1", "192.0.2.1", 1, 3},
      // Out of range values are clamped, malformed ones ignored.
      {"options timeout:0 attempts:99\n", "127.0.0.1", 1, 5},
      {"options timeout:x attempts:2z\n", "127.0.0.1", 5, 2},
      {"options timeout:100\n", "127.0.0.1", 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResolvConf r = ParseResolvConf(c.text);
    EXPECT_EQ(Texts(r.servers), c.servers);
    EXPECT_EQ(r.timeout, std::chrono::seconds(c.timeout_s));
    EXPECT_EQ(r.attempts, c.attempts);
  }
}

TEST(HostsFile, NamesWithoutCaseEveryLineInOrder) {
  const char* hosts =
      "127.0.0.1\tlocalhost\n"
      "::1 localhost ip6-localhost\n"
      "10.0.0.5 Server.Lan server # the NAS\n"
      "#10.0.0.6 server\n"
      "not-an-ip server\n"
      "10.0.0.7 other server.lan.\n"
      "10.0.0.5 server.lan\n";
  EXPECT_EQ(Texts(FindInHosts(hosts, "localhost")), "127.0.0.1 ::1");
  EXPECT_EQ(Texts(FindInHosts(hosts, "server.lan")), "10.0.0.5 10.0.0.7");
  EXPECT_EQ(Texts(FindInHosts(hosts, "SERVER.LAN.")), "10.0.0.5 10.0.0.7");
  EXPECT_EQ(Texts(FindInHosts(hosts, "server")), "10.0.0.5");
  EXPECT_EQ(Texts(FindInHosts(hosts, "the")), "");
  EXPECT_EQ(Texts(FindInHosts(hosts, "nas")), "");
}

}  // namespace
}  // namespace kh::app::dns
