/*
 * Checks the header builder against whole expected outputs, as text for version 1 and as bytes for
 * version 2. The cases cover matching families, mixed families, ends that are not IP addresses and
 * version numbers that yield an empty vector. Comparing the complete output also catches a wrong
 * length field or stray trailing bytes.
 */
#include "core/proxy/freedom/proxy_protocol.h"

#include <gtest/gtest.h>

namespace kh::freedom {
namespace {

net::Destination TCP(std::string_view a, net::Port p) { return net::TCPDestination(net::ParseAddress(a), p); }

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Spelled out again rather than shared with the implementation, so an accidental change to the
// signature there fails these tests.
const std::vector<uint8_t> kSig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::vector<uint8_t> Sig(std::initializer_list<uint8_t> rest) {
  std::vector<uint8_t> v = kSig;
  v.insert(v.end(), rest);
  return v;
}

TEST(ProxyProtocol, Version1) {
  EXPECT_EQ(Text(ProxyProtocolHeader(1, TCP("192.0.2.1", 51234), TCP("198.51.100.2", 443))),
            "PROXY TCP4 192.0.2.1 198.51.100.2 51234 443\r\n");
  EXPECT_EQ(Text(ProxyProtocolHeader(1, TCP("2001:db8::1", 1), TCP("::1", 65535))),
            "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n");
  // One IPv6 end is enough to choose TCP6, and only the IPv4 end gets the ::ffff: prefix.
  EXPECT_EQ(Text(ProxyProtocolHeader(1, TCP("10.0.0.1", 5), TCP("2001:db8::2", 6))),
            "PROXY TCP6 ::ffff:10.0.0.1 2001:db8::2 5 6\r\n");
  // A default-built destination is not valid, and a domain name below is valid but no IP; both
  // lead to UNKNOWN.
  EXPECT_EQ(Text(ProxyProtocolHeader(1, net::Destination{}, TCP("1.2.3.4", 6))), "PROXY UNKNOWN\r\n");
  EXPECT_EQ(Text(ProxyProtocolHeader(1, TCP("example.com", 5), TCP("1.2.3.4", 6))), "PROXY UNKNOWN\r\n");
}

TEST(ProxyProtocol, Version2) {
  // Port 51234 is C8 22, since 200 * 256 + 34 = 51234.
  EXPECT_EQ(ProxyProtocolHeader(2, TCP("192.0.2.1", 51234), TCP("198.51.100.2", 443)),
            Sig({0x21, 0x11, 0x00, 0x0C, 192, 0, 2, 1, 198, 51, 100, 2, 0xC8, 0x22, 0x01, 0xBB}));
  EXPECT_EQ(ProxyProtocolHeader(2, net::UDPDestination(net::ParseAddress("192.0.2.1"), 53),
                                net::UDPDestination(net::ParseAddress("8.8.8.8"), 53)),
            Sig({0x21, 0x12, 0x00, 0x0C, 192, 0, 2, 1, 8, 8, 8, 8, 0x00, 0x35, 0x00, 0x35}));
  // The length 0x24 is 36, and the IPv4 destination takes 16 bytes in mapped form.
  EXPECT_EQ(ProxyProtocolHeader(2, TCP("2001:db8::1", 1), TCP("10.0.0.1", 2)),
            Sig({0x21, 0x21, 0x00, 0x24,
                 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1,
                 0x00, 0x01, 0x00, 0x02}));
  EXPECT_EQ(ProxyProtocolHeader(2, TCP("example.com", 1), TCP("10.0.0.1", 2)), Sig({0x21, 0x00, 0x00, 0x00}));
}

TEST(ProxyProtocol, OtherVersionsWriteNothing) {
  EXPECT_TRUE(ProxyProtocolHeader(0, TCP("1.1.1.1", 1), TCP("2.2.2.2", 2)).empty());
  EXPECT_TRUE(ProxyProtocolHeader(3, TCP("1.1.1.1", 1), TCP("2.2.2.2", 2)).empty());
}

}  // namespace
}  // namespace kh::freedom
