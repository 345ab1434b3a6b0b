/*
 * Checks the SOCKS5 parsers and encoders against literal byte strings and by a round trip. Request
 * tests cover complete, cut-off and malformed input, and the UDP tests do the same for whole
 * datagrams, where cut-off input is an error and not a wait for more. The inputs contain zero
 * bytes, so the literals that hold them are built with an explicit length that has to be kept in
 * step with the text.
 */
#include "core/proxy/socks/inbound_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kh::socks {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SocksRequest, ParsesEveryAddressType) {
  // CONNECT to 10.1.2.3:443
  auto r = ParseRequest(Bytes(std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10)));
  ASSERT_EQ(r.status, ParseStatus::kOk);
  EXPECT_EQ(r.command, kCmdConnect);
  EXPECT_EQ(r.address.String(), "10.1.2.3");
  EXPECT_EQ(r.port, 443);
  // For a complete request `need` is the number of bytes consumed: 3 + 1 + 4 + 2.
  EXPECT_EQ(r.need, 10u);

  // A domain stays a domain, case and all.
  r = ParseRequest(Bytes(std::string("\x05\x01\x00\x03\x0b" "Example.COM" "\x00\x50", 18)));
  ASSERT_EQ(r.status, ParseStatus::kOk);
  ASSERT_TRUE(r.address.IsDomain());
  EXPECT_EQ(r.address.Domain(), "Example.COM");
  EXPECT_EQ(r.port, 80);

  std::string v6("\x05\x03\x00\x04", 4);
  // Fifteen zero bytes and a 1 form the address ::1, and 00 35 is port 53.
  v6 += std::string(15, '\0') + "\x01" + std::string("\x00\x35", 2);
  r = ParseRequest(Bytes(v6));
  ASSERT_EQ(r.status, ParseStatus::kOk);
  EXPECT_EQ(r.command, kCmdUdpAssociate);
  EXPECT_TRUE(r.address.IsIPv6());
  EXPECT_EQ(r.port, 53);
}

TEST(SocksRequest, AsksForTheRestOnceTheLengthIsKnown) {
  std::string full("\x05\x01\x00\x03\x03" "a.b" "\x01\x00", 10);
  // Runs over each proper prefix. Below five bytes the domain length is not yet readable and the
  // parser asks for 5; from then on it asks for 3 + 1 + 1 + 3 + 2 = 10.
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = ParseRequest(Bytes(full.substr(0, n)));
    ASSERT_EQ(r.status, ParseStatus::kNeedMore) << n;
    EXPECT_EQ(r.need, n < 5 ? 5u : full.size()) << n;
  }
  EXPECT_EQ(ParseRequest(Bytes(full)).status, ParseStatus::kOk);
}

TEST(SocksRequest, MalformedInputGetsItsReplyCode) {
  struct Case {
    const char* name;
    std::string in;
    uint8_t reply;
  };
  // The bad version is tried both as a full request and as a single byte, since it must not wait
  // for more. The unknown types need five bytes to get past the first length check, and the empty
  // domain needs all seven of its bytes before it is refused.
  const Case cases[] = {
      {"SOCKS4 version", std::string("\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10), kGeneralFailure},
      {"version only", std::string("\x04", 1), kGeneralFailure},
      {"unknown address type", std::string("\x05\x01\x00\x02\x00\x00\x00\x00\x00\x50", 10), kAddressTypeNotSupported},
      {"address type zero", std::string("\x05\x01\x00\x00\x00", 5), kAddressTypeNotSupported},
      {"address type 0xff", std::string("\x05\x01\x00\xff\x00", 5), kAddressTypeNotSupported},
      {"empty domain", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), kGeneralFailure},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(Bytes(c.in));
    EXPECT_EQ(r.status, ParseStatus::kBad) << c.name;
    EXPECT_EQ(r.reply, c.reply) << c.name;
  }
}

TEST(SocksUdpHeader, ParsesAndLocatesThePayload) {
  auto h = ParseUdpHeader(Bytes(std::string("\x00\x00\x00\x01\x7f\x00\x00\x01\x13\x88ping", 14)));
  ASSERT_EQ(h.status, ParseStatus::kOk);
  EXPECT_EQ(h.address.String(), "127.0.0.1");
  EXPECT_EQ(h.port, 5000);
  // Three leading bytes and seven of address: type, four address bytes, port.
  EXPECT_EQ(h.payloadOffset, 10u);
  // An empty payload is a datagram too.
  h = ParseUdpHeader(Bytes(std::string("\x00\x00\x00\x03\x01x\x00\x35", 8)));
  ASSERT_EQ(h.status, ParseStatus::kOk);
  EXPECT_EQ(h.address.Domain(), "x");
  // The offset equals the datagram's length, 3 + 1 + 1 + 1 + 2, so nothing follows the header.
  EXPECT_EQ(h.payloadOffset, 8u);
}

TEST(SocksUdpHeader, DropsMalformedDatagrams) {
  // The fragment, reserved and unknown-type cases are full length, so that the one wrong byte is
  // what gets them refused. In "domain length past the end" the length byte claims 16 while three
  // bytes follow.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"shorter than a header", std::string("\x00\x00\x00", 3)},
      {"fragment 1", std::string("\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x35x", 11)},
      {"fragment end marker", std::string("\x00\x00\x81\x01\x7f\x00\x00\x01\x00\x35x", 11)},
      {"reserved not zero", std::string("\x00\x01\x00\x01\x7f\x00\x00\x01\x00\x35x", 11)},
      {"unknown address type", std::string("\x00\x00\x00\x05\x7f\x00\x00\x01\x00\x35x", 11)},
      {"truncated IPv4", std::string("\x00\x00\x00\x01\x7f\x00\x00", 7)},
      {"truncated IPv6", std::string("\x00\x00\x00\x04", 4) + std::string(10, '\0')},
      {"domain length past the end", std::string("\x00\x00\x00\x03\x10" "abc", 8)},
      {"domain without its length byte", std::string("\x00\x00\x00\x03", 4)},
      {"empty domain", std::string("\x00\x00\x00\x03\x00\x00\x35", 7)},
  };
  for (const auto& [name, in] : cases) EXPECT_EQ(ParseUdpHeader(Bytes(in)).status, ParseStatus::kBad) << name;
}

TEST(SocksEncoding, AddressesRoundTripThroughTheUdpHeader) {
  for (const char* text : {"192.0.2.7", "2001:db8::1", "example.org"}) {
    net::Address a = net::ParseAddress(text);
    // The three zero bytes are the reserved field and fragment number, which EncodeAddress does
    // not write.
    std::string d = std::string(3, '\0') + EncodeAddress(a, 8443) + "data";
    auto h = ParseUdpHeader(Bytes(d));
    ASSERT_EQ(h.status, ParseStatus::kOk) << text;
    EXPECT_EQ(h.address, a) << text;
    EXPECT_EQ(h.port, 8443) << text;
    EXPECT_EQ(d.substr(h.payloadOffset), "data") << text;
  }
  // A name too long for the length byte cannot be written; a reply then carries 0.0.0.0:0.
  net::Address huge = net::Address::Domain(std::string(256, 'a'));
  // 256 is the first length that does not fit in one byte; the port is dropped along with the
  // name.
  EXPECT_EQ(EncodeAddress(huge, 1), "");
  EXPECT_EQ(EncodeReply(kSucceeded, huge, 1), std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

}  // namespace
}  // namespace kh::socks
