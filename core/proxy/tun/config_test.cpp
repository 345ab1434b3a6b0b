/*
 * Runs JSON documents through the same registry the loader uses and checks the resulting Config,
 * then the binary form and the parsing of system routes. Load does the shared work of registering,
 * decoding and building. The registry is shared by the whole process, so the tests must cope with
 * "tun" being registered already.
 */
#include "core/proxy/tun/config.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/infra/conf/registry.h"
#include "core/proxy/tun/device.h"

namespace kh::tun {
namespace {

std::shared_ptr<const Config> Load(std::string_view text) {
  // The static limits registration to the first call of Load in the process, however many tests
  // use it.
  static bool registered = RegisterTunRecord().ok();
  EXPECT_TRUE(registered);
  conf::Decoder d;
  auto v = boost::json::parse(text);
  auto rec = conf::InboundConfigs().LoadConfig("tun", d, v);
  EXPECT_TRUE(rec) << (rec ? "" : rec.error().String());
  if (!rec) return nullptr;
  auto built = (*rec)->Build();
  EXPECT_TRUE(built);
  return std::dynamic_pointer_cast<const Config>(*built);
}

TEST(TunConfig, DefaultsAndClientDocument) {
  auto c = Load("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "vela0");
  EXPECT_EQ(c->MTU, 1500u);
  EXPECT_FALSE(c->AutoOutboundsInterface);
  // Mixed-case keys must reach the same fields as lower-case ones.
  c = Load(R"({"name":"vela0","MTU":1400,"userLevel":2,"gateway":["a"],"DNS":["1.1.1.1"]})");
  EXPECT_EQ(c->MTU, 1400u);
  EXPECT_EQ(c->UserLevel, 2u);
  EXPECT_EQ(c->DNS, std::vector<std::string>{"1.1.1.1"});
}

TEST(TunConfig, RoutingTableImpliesAutoInterface) {
  auto c = Load(R"({"autoSystemRoutingTable":["0.0.0.0/0"]})");
  ASSERT_TRUE(c && c->AutoOutboundsInterface);
  EXPECT_EQ(*c->AutoOutboundsInterface, "auto");
  c = Load(R"({"autoSystemRoutingTable":["0.0.0.0/0"],"autoOutboundsInterface":"eth1"})");
  EXPECT_EQ(*c->AutoOutboundsInterface, "eth1");
}

TEST(TunConfig, TypeMismatchFails) {
  conf::Decoder d;
  // Whether Load ran earlier depends on which tests were selected. Either this call registers the
  // record or it must be there already.
  ASSERT_TRUE(RegisterTunRecord().ok() || conf::InboundConfigs().IsImplemented("tun"));
  auto v = boost::json::parse(R"({"mtu":"big"})");
  EXPECT_FALSE(conf::InboundConfigs().LoadConfig("tun", d, v));
}

TEST(TunConfig, BinaryForm) {
  Config c;
  c.Name = "t0";
  c.MTU = 1500;
  c.AutoSystemRoutingTable = {"1.0.0.0/8"};
  c.AutoOutboundsInterface = "auto";
  // The first part holds field 1 with "t0" and field 2 with 1500 as dc 0b, 7 bytes in all. The
  // literals are split after \x09 and \x04 because a hexadecimal escape would otherwise swallow
  // the "1" or "a" that follows. UserLevel is 0 and therefore absent.
  std::string want = std::string("\x0a\x02t0\x10\xdc\x0b", 7) + "\x32\x09" "1.0.0.0/8" + "\x3a\x04" "auto";
  EXPECT_EQ(Marshal(c), want);
}

TEST(SystemRoute, ParsesAndMasks) {
  auto r = ParseSystemRoute("10.1.2.3/8", 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prefixLen, 8);
  EXPECT_EQ(r->dst[0], 10);
  EXPECT_EQ(r->dst[1], 0);
  EXPECT_EQ(r->dst[3], 0);
  EXPECT_EQ(r->ifindex, 7);
  auto r6 = ParseSystemRoute("2001:db8:ffff::1/33", 1);
  ASSERT_TRUE(r6);
  // A prefix of 33 bits covers bytes 0 to 3 and one bit of byte 4, so ff becomes 80 there and byte
  // 5 is cleared.
  EXPECT_EQ(r6->dst[4], 0x80);
  EXPECT_EQ(r6->dst[5], 0);
  // In order: no slash, too long for IPv4, no address, no digits, trailing text, too long for
  // IPv6. The error must quote the entry as written.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "x/8", "10.0.0.0/", "10.0.0.0/8x", "::/129"}) {
    auto e = ParseSystemRoute(bad, 1);
    ASSERT_FALSE(e) << bad;
    EXPECT_NE(e.error().String().find(std::string("invalid system route ") + bad), std::string::npos) << e.error().String();
  }
}

}  // namespace
}  // namespace kh::tun
