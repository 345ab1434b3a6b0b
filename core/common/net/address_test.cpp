/*
 * Checks the text and byte forms of endpoints: addresses, ports and destinations are parsed or
 * converted, then compared by their fields and printed form. A change to either the parsing or the
 * printing side therefore shows up here. Failures are read from the returned Result or optional,
 * and for ports down to the exact message. The socket address cases fill the system structures by
 * hand, so no socket is opened.
 */
#include "core/common/net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace kh::net {
namespace {

TEST(Address, ParseTable) {
  struct Case {
    std::string_view text;
    AddressFamily family;
    std::string printed;
  } cases[] = {
      {"[::1]", AddressFamily::IPv6, "[::1]"},
      {"::ffff:1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"[::ffff:1.2.3.4]", AddressFamily::IPv4, "1.2.3.4"},
      {"8.8.8.8", AddressFamily::IPv4, "8.8.8.8"},
      {"2001:db8::1", AddressFamily::IPv6, "[2001:db8::1]"},
      {"example.com", AddressFamily::Domain, "example.com"},
      {" 1.1.1.1 ", AddressFamily::IPv4, "1.1.1.1"},
      {" example.com", AddressFamily::Domain, "example.com"},
      // Inner blanks are kept when both ends are alphanumeric: no validation of names.
      {"a b", AddressFamily::Domain, "a b"},
      {"", AddressFamily::Domain, ""},
  };
  for (const auto& c : cases) {
    Address a = ParseAddress(c.text);
    EXPECT_EQ(a.Family(), c.family) << c.text;
    EXPECT_EQ(a.String(), c.printed) << c.text;
  }
}

TEST(Address, IPAddressByLength) {
  uint8_t v4[4] = {10, 0, 0, 1};
  EXPECT_EQ(IPAddress(v4)->String(), "10.0.0.1");
  // Ten zero bytes, then ff ff, then the four address bytes: the IPv4-mapped layout, so 16 bytes
  // come back as IPv4.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(IPAddress(mapped)->Family(), AddressFamily::IPv4);
  uint8_t odd[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(IPAddress(odd).has_value());
  EXPECT_FALSE(IPAddress({}).has_value());
  // A configured address of a wrong length falls back to its (empty) domain, never crashes.
  IPOrDomain bad{{1, 2, 3}, ""};
  EXPECT_TRUE(bad.AsAddress().IsDomain());
}

TEST(Port, FromString) {
  EXPECT_EQ(*PortFromString("0"), 0);
  EXPECT_EQ(*PortFromString("65535"), 65535);
  // 65536 is one past the largest uint16_t. The message repeats the rejected text, whether it is
  // too large, negative or not a number.
  EXPECT_EQ(PortFromString("65536").error().String(), "common/net: invalid port range: 65536");
  EXPECT_EQ(PortFromString("-1").error().String(), "common/net: invalid port range: -1");
  EXPECT_EQ(PortFromString("http").error().String(), "common/net: invalid port range: http");
  EXPECT_FALSE(PortFromString("").ok());
  // Both ends of a range count: {80, 80} is one port and {1000, 1002} is three.
  PortList l{{{80, 80}, {1000, 1002}}};
  EXPECT_TRUE(l.Contains(1001));
  EXPECT_FALSE(l.Contains(81));
  EXPECT_EQ(l.Ports(), (std::vector<uint32_t>{80, 1000, 1001, 1002}));
}

TEST(Destination, ParseAndPrint) {
  auto d = ParseDestination("udp:8.8.8.8:53");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->IsValid());
  EXPECT_EQ(d->String(), "udp:8.8.8.8:53");

  // A missing network prefix is no parse error. The network stays Unknown, so IsValid() is false
  // and String() prints no host.
  auto bare = ParseDestination("example.com:443");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->IsValid());
  EXPECT_EQ(bare->address.Domain(), "example.com");
  EXPECT_EQ(bare->String(), "unknown:");

  auto v6 = ParseDestination("tcp:[2001:db8::1]:8080");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->NetAddr(), "[2001:db8::1]:8080");

  auto any = ParseDestination("tcp::");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->address, AnyIP);
  EXPECT_EQ(any->port, 0);

  // The colon inside the path must survive: a UNIX path is not split into host and port.
  auto unix_dest = ParseDestination("unix:/run/x:y.sock");
  ASSERT_TRUE(unix_dest.ok());
  EXPECT_EQ(unix_dest->network, Network::UNIX);
  EXPECT_EQ(unix_dest->String(), "unix:/run/x:y.sock");

  EXPECT_FALSE(ParseDestination("tcp:1.2.3.4:99999").ok());
  EXPECT_FALSE(ParseDestination("tcp:no-port").ok());
  EXPECT_FALSE(ParseDestination("tcp:[::1").ok());
}

TEST(Destination, FromSockaddr) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The port goes in as network byte order and must come out as plain 443.
  in6.sin6_port = htons(443);
  inet_pton(AF_INET6, "::1", &in6.sin6_addr);
  auto d = DestinationFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6, Network::TCP);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->String(), "tcp:[::1]:443");

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, "/tmp/s");
  // The TCP passed here has no effect, since AF_UNIX alone decides the network.
  auto u = DestinationFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof un, Network::TCP);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "unix:/tmp/s");
}

TEST(Network, Names) {
  EXPECT_EQ(NetworkName(Network::UDP), "UDP");
  EXPECT_EQ(NetworkSystemName(Network::UNIX), "unix");
  // 1 lies between Unknown (0) and TCP (2) and has no enumerator, so this reaches the fallback
  // name.
  EXPECT_EQ(NetworkSystemName(static_cast<Network>(1)), "unknown");
}

}  // namespace
}  // namespace kh::net
