// Unprivileged parts of the host network work: the configuration patch and the address texts.
// The kernel side is covered by daemon_net_test.
#include "daemon/hostnet.h"

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace kh::daemon {
namespace {

boost::json::value Patched(std::string_view doc) {
  auto v = boost::json::parse(doc);
  injectSockoptInterface(v, "eth9");
  return v;
}

TEST(InjectSockoptInterface, BindsAndMarksEveryOutbound) {
  auto v = Patched(R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"freedom"},{"protocol":"blackhole"}]})");
  for (const auto& out : v.at("outbounds").as_array()) {
    EXPECT_EQ(out.at("streamSettings").at("sockopt").at("interface"), "eth9");
    EXPECT_EQ(out.at("streamSettings").at("sockopt").at("mark").to_number<uint32_t>(), kCoreMark);
    EXPECT_EQ(out.at("streamSettings").as_object().size(), 1u);
  }
}

// The loader matches keys without regard to case (KELVIN SIGN and LONG S fold to k and s) and
// reads the last match. The patch merges into what the loader reads: a second, exactly spelled
// object beside "StreamSettings" would be the one read, and the outbound would lose its security.
TEST(InjectSockoptInterface, FindsKeysAsTheLoaderDoes) {
  const std::string sockopt = R"("sockopt":{"interface":"eth9","mark":19272})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Outbounds":[{"protocol":"vless"}]})", R"({"Outbounds":[{"protocol":"vless","streamSettings":{)" + sockopt + "}}]}"},
      {R"({"OUTBOUNDS":[{}]})", R"({"OUTBOUNDS":[{"streamSettings":{)" + sockopt + "}}]}"},
      {R"({"outbounds":[{"StreamSettings":{"security":"reality","realitySettings":{"shortId":"ab"}}}]})",
       R"({"outbounds":[{"StreamSettings":{"security":"reality","realitySettings":{"shortId":"ab"},)" + sockopt + "}}]}"},
      {R"({"outbounds":[{"streamSettings":{"Sockopt":{"tcpFastOpen":true,"domainStrategy":"UseIPv4"}}}]})",
       R"({"outbounds":[{"streamSettings":{"Sockopt":{"tcpFastOpen":true,"domainStrategy":"UseIPv4","interface":"eth9","mark":19272}}}]})"},
      {R"({"outbounds":[{"streamSettings":{"sockopt":{"Interface":"wlan0","MARK":7}}}]})",
       R"({"outbounds":[{"streamSettings":{"sockopt":{"Interface":"eth9","MARK":19272}}}]})"},
      {"{\"outbounds\":[{\"\u017ftreamSettings\":{\"security\":\"tls\",\"\u017fockopt\":{\"tcpMptcp\":true}}}]}",
       "{\"outbounds\":[{\"\u017ftreamSettings\":{\"security\":\"tls\",\"\u017fockopt\":{\"tcpMptcp\":true,"
       "\"interface\":\"eth9\",\"mark\":19272}}}]}"},
      // Shadowed spellings are removed: written back with sorted keys, one could come last.
      {R"({"outbounds":[{"streamSettings":{"security":"none"},"StreamSettings":{"security":"tls"}}]})",
       R"({"outbounds":[{"StreamSettings":{"security":"tls",)" + sockopt + "}}]}"},
      {R"({"outbounds":[{"StreamSettings":{"security":"tls"},"streamSettings":null}]})",
       R"({"outbounds":[{"streamSettings":{)" + sockopt + "}}]}"},
      {R"({"outbounds":5,"Outbounds":[{}]})", R"({"Outbounds":[{"streamSettings":{)" + sockopt + "}}]}"},
      {R"({"Outbounds":[{}],"outbounds":null})", R"({"outbounds":null})"},
  };
  for (const auto& [doc, want] : cases) {
    EXPECT_EQ(Patched(doc), boost::json::parse(want)) << doc << "\n" << boost::json::serialize(Patched(doc));
  }
}

TEST(InjectSockoptInterface, ReplacesWhatIsNotAnObjectAndKeepsTheRest) {
  auto v = Patched(R"({"outbounds":[
      {"streamSettings":null},
      {"streamSettings":{"network":"ws","sockopt":{"interface":"wlan0","mark":7}}},
      {"streamSettings":{"sockopt":"x"}},
      {"streamSettings":[1]},
      "not an object", 5, null]})");
  const auto& list = v.at("outbounds").as_array();
  EXPECT_EQ(boost::json::serialize(list[0]), R"({"streamSettings":{"sockopt":{"interface":"eth9","mark":19272}}})");
  EXPECT_EQ(boost::json::serialize(list[1]),
            R"({"streamSettings":{"network":"ws","sockopt":{"interface":"eth9","mark":19272}}})");
  EXPECT_EQ(boost::json::serialize(list[2]), R"({"streamSettings":{"sockopt":{"interface":"eth9","mark":19272}}})");
  EXPECT_EQ(boost::json::serialize(list[3]), R"({"streamSettings":{"sockopt":{"interface":"eth9","mark":19272}}})");
  EXPECT_EQ(list[4], "not an object");
  EXPECT_EQ(list[5], 5);
  EXPECT_TRUE(list[6].is_null());
}

TEST(InjectSockoptInterface, LeavesDocumentsWithoutAnOutboundList) {
  for (std::string_view doc : {R"({"outbounds":{"a":{}}})", R"({"inbounds":[]})", "[1,2]", "null", R"("x")"}) {
    auto before = boost::json::parse(doc);
    EXPECT_EQ(Patched(doc), before) << doc;
  }
}

TEST(AddressTexts, ParseAndPrint) {
  auto p = netlink::ParsePrefix("198.18.0.1/15");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ip.family, AF_INET);
  EXPECT_EQ(p->bits, 15);
  EXPECT_EQ(p->String(), "198.18.0.1/15");
  EXPECT_EQ(netlink::ParsePrefix("fc00::1/64")->String(), "fc00::1/64");
  EXPECT_EQ(netlink::ParsePrefix("::/0")->String(), "::/0");
  for (std::string_view bad : {"198.18.0.1", "198.18.0.1/33", "fc00::1/129", "x/1", "1.2.3.4/", "1.2.3.4/01", "1.2.3.4/-1"}) {
    auto r = netlink::ParsePrefix(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().String(), "invalid CIDR address: " + std::string(bad));
  }
  EXPECT_EQ(netlink::ParseIP("::ffff:1.2.3.4")->family, AF_INET);  // IPv4-mapped gives IPv4
  EXPECT_EQ(netlink::ParseIP("::ffff:1.2.3.4")->String(), "1.2.3.4");
  EXPECT_EQ(netlink::ParseIP("2001:db8::1")->String(), "2001:db8::1");
  for (std::string_view bad : {"", "[::1]", "fe80::1%eth0", "example.com", "1.2.3", " 1.2.3.4"}) {
    EXPECT_FALSE(netlink::ParseIP(bad).has_value()) << bad;
  }
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(Quote("198.18.0.1/15"), "\"198.18.0.1/15\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\xC3\xA9\xFF"), "\"a\\\"b\\\\c\\n\\t\\x01\xC3\xA9\\xff\"");
}

TEST(KillSwitchRoutes, TwoBlackholeDefaultsWithMetricTwoInTheDaemonsTable) {
  auto routes = killSwitchRoutes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Family, AF_INET);
  EXPECT_EQ(routes[0].Dst->String(), "0.0.0.0/0");
  EXPECT_EQ(routes[1].Family, AF_INET6);
  EXPECT_EQ(routes[1].Dst->String(), "::/0");
  for (const auto& r : routes) {
    EXPECT_EQ(r.Priority, 2u);
    EXPECT_EQ(r.Type, 6);  // blackhole
    EXPECT_EQ(r.Table, kRouteTable);
    EXPECT_EQ(r.Protocol, 3);  // boot
    EXPECT_EQ(r.LinkIndex, 0);
    EXPECT_FALSE(r.Gw.has_value());
  }
}

}  // namespace
}  // namespace kh::daemon
