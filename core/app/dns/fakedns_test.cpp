#include "core/app/dns/fakedns.h"

#include <gtest/gtest.h>

#include <set>

namespace kh::app::dns {
namespace {

MillisClock Fixed(uint64_t* now) {
  return [now] { return *now; };
}

TEST(FakeDns, StartRefusesBadSettings) {
  struct Case {
    std::string pool;
    int64_t size;
    std::string error;
  } cases[] = {
      {"", 10, "invalid fakeDNS setting"},
      {"198.18.0.0/15", 0, "invalid fakeDNS setting"},
      {"198.18.0.0/15", -5, "invalid fakeDNS setting"},
      {"198.18.0.0", 10, "Unable to parse CIDR for Fake DNS IP assignment"},
      {"198.18.0.0/33", 10, "Unable to parse CIDR for Fake DNS IP assignment"},
      {"example.com/24", 10, "Unable to parse CIDR for Fake DNS IP assignment"},
      // /30: four addresses, one of them the gateway 198.18.0.1.
      {"198.18.0.0/30", 4, "LRU size is bigger than subnet size"},
      {"198.18.0.0/30", 3, "LRU size is bigger than subnet size"},
      {"198.18.0.0/30", 2, ""},
      {"fc00::/18", 65535, ""},
      {"10.0.0.0/8", 1, ""},
  };
  for (const auto& c : cases) {
    FakeDnsHolder h({c.pool, c.size});
    auto r = h.Start();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.pool << " " << r.error().String();
    } else {
      ASSERT_FALSE(r.ok()) << c.pool << " " << c.size;
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
    }
  }
}

TEST(FakeDns, SeveralPoolsWrapTheFailure) {
  FakeDnsPoolMulti cfg;
  cfg.Pools = {{"198.18.0.0/15", 100}, {"fc00::/18", 0}};
  FakeDnsHolderMulti m(cfg);
  auto r = m.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Cannot start all fake dns pools");
}

// A /29 of eight addresses whose gateway (.1) is reserved, with a table of six: the seventh name
// takes the place of the least recently used one.
TEST(FakeDns, LeastRecentlyUsedNameGivesItsAddressBack) {
  uint64_t now = 0;
  FakeDnsHolder h({"198.18.0.0/29", 6}, Fixed(&now));
  ASSERT_TRUE(h.Start().ok());
  std::vector<net::Address> got;
  for (int i = 0; i < 6; ++i) got.push_back(h.GetFakeIPForDomain("n" + std::to_string(i) + ".test"));
  std::set<std::string> distinct;
  for (const auto& a : got) {
    distinct.insert(a.String());
    EXPECT_NE(a.String(), "198.18.0.1");
    EXPECT_TRUE(h.IsIPInIPPool(a));
  }
  EXPECT_EQ(distinct.size(), 6u);
  // Same name, same address; n0 becomes the most recently used.
  EXPECT_EQ(h.GetFakeIPForDomain("n0.test"), got[0]);
  // The one free address goes to a new name, which drops n1 (now the least recently used).
  net::Address fresh = h.GetFakeIPForDomain("new1.test");
  EXPECT_EQ(distinct.count(fresh.String()), 0u);
  EXPECT_NE(fresh.String(), "198.18.0.1");
  EXPECT_EQ(h.GetDomainFromFakeDNS(got[1]), "");
  // The next new name gets n1's address.
  EXPECT_EQ(h.GetFakeIPForDomain("new2.test"), got[1]);
  EXPECT_EQ(h.GetDomainFromFakeDNS(got[1]), "new2.test");
  EXPECT_EQ(h.GetDomainFromFakeDNS(got[0]), "n0.test");
}

// The clock decides where the search starts; it wraps to the start of the pool and skips the
// tunnel addresses and the gateway whatever the clock says.
TEST(FakeDns, NeverHandsOutTunnelOrGatewayAddresses) {
  for (uint64_t start = 0; start < 8; ++start) {
    uint64_t now = start;
    FakeDnsHolder v4({"198.18.0.0/29", 6}, Fixed(&now));
    ASSERT_TRUE(v4.Start().ok());
    FakeDnsHolder v6({"fc00::/125", 6}, Fixed(&now));
    ASSERT_TRUE(v6.Start().ok());
    for (int i = 0; i < 20; ++i) {
      std::string name = "x" + std::to_string(i);
      EXPECT_NE(v4.GetFakeIPForDomain(name).String(), "198.18.0.1") << start;
      EXPECT_NE(v6.GetFakeIPForDomain(name).String(), "[fc00::1]") << start;
    }
  }
  // A pool that holds 198.18.0.1 without it being the pool's gateway.
  uint64_t now = 1;
  FakeDnsHolder wide({"198.16.0.0/14", 3}, Fixed(&now));
  ASSERT_TRUE(wide.Start().ok());
  now = (2u << 16) + 1;  // offset of 198.18.0.1 inside 198.16.0.0/14
  EXPECT_EQ(wide.GetFakeIPForDomain("a").String(), "198.18.0.2");
}

TEST(FakeDns, MultiPoolFamiliesAndLookup) {
  FakeDnsPoolMulti cfg;
  cfg.Pools = {{"198.18.0.0/15", 65535}, {"fc00::/18", 65535}};
  FakeDnsHolderMulti m(cfg);
  ASSERT_TRUE(m.Start().ok());
  auto both = m.GetFakeIPForDomain("example.com");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].IsIPv4());
  EXPECT_TRUE(both[1].IsIPv6());
  EXPECT_EQ(m.GetFakeIPForDomain3("example.com", false, true), std::vector<net::Address>{both[1]});
  EXPECT_EQ(m.GetFakeIPForDomain3("example.com", true, false), std::vector<net::Address>{both[0]});
  EXPECT_TRUE(m.GetFakeIPForDomain3("example.com", false, false).empty());
  EXPECT_EQ(m.GetDomainFromFakeDNS(both[1]), "example.com");
  EXPECT_TRUE(m.IsIPInIPPool(net::ParseAddress("198.19.255.255")));
  EXPECT_FALSE(m.IsIPInIPPool(net::ParseAddress("198.20.0.0")));
  EXPECT_FALSE(m.IsIPInIPPool(net::Address::Domain("example.com")));
  EXPECT_EQ(m.GetDomainFromFakeDNS(net::ParseAddress("198.19.0.7")), "");
}

}  // namespace
}  // namespace kh::app::dns
