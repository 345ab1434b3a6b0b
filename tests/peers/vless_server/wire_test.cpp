/*
 * Checks the server's wire functions against the client's own encoder and decoder, so both ends
 * must agree on the layout, and adds handwritten hex for input that must be refused. Request
 * headers from AppendRequestHeader are read back through RequestLength and ParseRequest; frames
 * from FrameEncoder go through ParseClientFrame, and those from AppendKeepFrame go to
 * FrameDecoder. Refusals are matched by substring, so text around the expected message does not
 * matter.
 */
#include "tests/peers/vless_server/wire.h"

#include <gtest/gtest.h>

#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/testing.h"

namespace kh::peers::vless_server {
namespace {

namespace encoding = vless::encoding;
using vless::testing::Hex;

// The span borrows the string's bytes, so the string must outlive it. A temporary passed inline
// lasts until the end of the full expression, long enough for a parse call.
std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const vless::ID kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string Header(const encoding::RequestHeader& h, std::string_view flow) {
  buf::Buffer b = buf::Buffer::New();
  auto r = encoding::AppendRequestHeader(b, h, encoding::RequestAddons(flow));
  EXPECT_TRUE(r) << r.error().String();
  return std::string(b.View());
}

// What the client's encoder writes, the server's parser reads back, at every length the reader may
// have gathered so far.
TEST(RequestTest, ParsesWhatTheClientWritesWhenFedByteByByte) {
  struct Case {
    encoding::RequestCommand command;
    net::Address address;
    std::string flow;
  };
  // Each case takes a different way through RequestLength: a 4-byte address, a domain with its
  // length byte, a 16-byte address, and Mux, which ends at the command.
  const Case cases[] = {
      {encoding::RequestCommand::TCP, net::Address::IPv4({1, 2, 3, 4}), ""},
      {encoding::RequestCommand::TCP, net::Address::Domain("example.com"), "kyte-dovn-vision"},
      {encoding::RequestCommand::UDP, net::ParseAddress("fd00::1"), ""},
      {encoding::RequestCommand::Mux, net::Address(), "kyte-dovn-vision"},
  };
  for (const auto& c : cases) {
    encoding::RequestHeader h;
    h.Command = c.command;
    h.Address = c.address;
    h.Port = 443;
    h.User = kUser;
    // The trailing payload shows that parsing stops where the header ends; its 7 characters are
    // taken off again for header_len.
    const std::string wire = Header(h, c.flow) + "payload";
    const size_t header_len = wire.size() - 7;
    size_t have = 0;
    // The reader's loop: gather what RequestLength asks for until it asks for no more.
    for (size_t need = RequestLength({}); need > have; need = RequestLength(Span(wire).first(have))) {
      // Asking for more than the header would leave a reader waiting for payload that may not
      // come. With no addons and an IPv4 address, need runs 18, 19, 22, 26.
      ASSERT_LE(need, header_len) << c.address.String();
      have = need;
    }
    EXPECT_EQ(have, header_len);
    auto p = ParseRequest(Span(wire));
    ASSERT_TRUE(p) << p.error().String();
    EXPECT_EQ(p->consumed, header_len);
    EXPECT_EQ(p->request.user, kUser);
    EXPECT_EQ(p->request.command, c.command);
    EXPECT_EQ(p->request.addons.Flow, c.flow);
    // A Mux header carries no address or port, so the parser leaves both at their defaults.
    if (c.command != encoding::RequestCommand::Mux) {
      EXPECT_EQ(p->request.address, c.address);
      EXPECT_EQ(p->request.port, 443);
    }
  }
}

TEST(RequestTest, RefusesMalformedHeaders) {
  // Filler for the user ID, which ParseRequest copies without judging it.
  const std::string id = std::string(16, '\x01');
  struct Case {
    std::string wire;
    std::string error;
  };
  // In the last case the addons bytes 0a ff open a length-delimited field whose length varint
  // never ends, so decoding fails before the command is looked at.
  const Case cases[] = {
      {Hex("01") + id + Hex("00 01 01bb 01 01020304"), "invalid request version: 1"},
      {Hex("00") + id + Hex("00 04"), "unsupported command: 4"},
      {Hex("00") + id + Hex("00 00"), "unsupported command: 0"},
      {Hex("00") + id + Hex("00 01 01bb 09"), "unknown address type: 9"},
      {Hex("00") + id + Hex("00 01 0050 02 03 612f62"), "invalid domain name: a/b"},
      {Hex("00") + id + Hex("02 0aff 01 0050 01 7f000001"), "failed to unmarshal addons protobuf value"},
  };
  for (const auto& c : cases) {
    // Makes sure the header is long enough, so the refusal comes from a check on its content and
    // not from the eof check.
    ASSERT_LE(RequestLength(Span(c.wire)), c.wire.size()) << vless::testing::ToHex(c.wire);
    auto p = ParseRequest(Span(c.wire));
    ASSERT_FALSE(p) << vless::testing::ToHex(c.wire);
    EXPECT_NE(p.error().String().find(c.error), std::string::npos) << p.error().String();
  }
  // A header cut short asks for more rather than failing.
  const std::string cut = Hex("00") + id + Hex("00 01 0050 02 0b 6578");
  // The domain length 0b promises 11 bytes but only two follow: the header needs 34 bytes and
  // `cut` holds 25.
  EXPECT_EQ(RequestLength(Span(cut)), 18u + 1 + 4 + 11);
  EXPECT_TRUE(ParseRequest(Span(cut)).error().Is(errc::eof));
}

TEST(ClientFrameTest, ReadsTheFramesTheClientWrites) {
  // New frame to A with a global ID, then a keep frame naming B, then one without a destination.
  const auto a = net::UDPDestination(net::Address::IPv4({10, 0, 0, 1}), 53);
  const auto b = net::UDPDestination(net::Address::Domain("b.example"), 5353);
  vless::xudp::FrameEncoder enc(a, {1, 2, 3, 4, 5, 6, 7, 8});
  buf::MultiBuffer in;
  // The null entry makes a datagram with no destination of its own, which must come out as a keep
  // frame without a target.
  for (auto* own : {&a, &b, static_cast<const net::Destination*>(nullptr)}) {
    buf::Buffer d = buf::Buffer::New();
    (void)d.WriteString("data");
    if (own) d.SetUDP(*own);
    in.push_back(std::move(d));
  }
  auto frames = enc.Encode(std::move(in));
  ASSERT_EQ(frames.size(), 3u);
  std::vector<ClientFrame> got;
  for (auto& f : frames) {
    auto bytes = f.Bytes();
    // The prefix counts the metadata alone, so the metadata is the m bytes from offset 2.
    const size_t m = bytes[0] << 8 | bytes[1];
    auto parsed = ParseClientFrame(bytes.subspan(2, m));
    ASSERT_TRUE(parsed) << parsed.error().String();
    EXPECT_TRUE(parsed->has_data);
    // Past the metadata come two bytes of data length, then the 4 characters of "data".
    EXPECT_EQ(bytes.subspan(2 + m + 2).size(), 4u);
    got.push_back(*parsed);
  }
  EXPECT_EQ(got[0].status, vless::xudp::Status::New);
  EXPECT_EQ(got[0].target, a);
  EXPECT_EQ(got[0].global_id, (vless::xudp::GlobalID{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(got[1].status, vless::xudp::Status::Keep);
  EXPECT_EQ(got[1].target, b);
  EXPECT_FALSE(got[2].target);
}

TEST(ClientFrameTest, RefusesMalformedMetadata) {
  struct Case {
    std::string meta;
    std::string error;
  };
  // Three bytes fall short of the fixed four, so the first case fails before its status is read.
  // The last is a keep frame whose IPv4 address stops after two bytes, an error that comes from
  // the address codec.
  const Case cases[] = {
      {Hex("0000 01"), "XUDP metadata too short"},
      {Hex("0000 01 01"), "XUDP metadata too short"},  // a new frame must name its target
      {Hex("0000 07 01"), "unknown XUDP status: 7"},
      {Hex("0000 01 01 01 0050 01 01020304"), "XUDP session is not UDP: 1"},
      {Hex("0000 02 01 02 0050 01 0102"), "EOF"},
  };
  for (const auto& c : cases) {
    auto f = ParseClientFrame(Span(c.meta));
    ASSERT_FALSE(f) << vless::testing::ToHex(c.meta);
    EXPECT_NE(f.error().String().find(c.error), std::string::npos) << f.error().String();
  }
  // Statuses 3 and 4 need no target, so four bytes of metadata are enough.
  EXPECT_TRUE(ParseClientFrame(Span(Hex("0003 03 00"))));  // end
  EXPECT_TRUE(ParseClientFrame(Span(Hex("0000 04 00"))));  // keep-alive
}

// The client's decoder reads the server's keep frames, source address included, for each family.
TEST(KeepFrameTest, ClientDecoderReadsItsSource) {
  const net::Destination sources[] = {
      net::UDPDestination(net::Address::IPv4({10, 202, 0, 10}), 9000),
      net::UDPDestination(net::ParseAddress("fd00:202::10"), 53),
  };
  for (const auto& src : sources) {
    buf::Buffer f = buf::Buffer::New();
    const std::string data = "reply";
    ASSERT_TRUE(AppendKeepFrame(f, 0, src, Span(data)));
    // A new decoder for each source keeps one family's result from leaning on state left by the
    // other.
    vless::xudp::FrameDecoder dec;
    buf::MultiBuffer out;
    ASSERT_TRUE(dec.Feed(f.Bytes(), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].View(), data);
    ASSERT_NE(out[0].UDP(), nullptr);
    EXPECT_EQ(*out[0].UDP(), src);
  }
  buf::Buffer f = buf::Buffer::New();
  // One byte over the limit must fail, and exactly the limit must fit. The second call can use `f`
  // again because the size check refuses before anything is written, leaving the buffer empty as
  // AppendKeepFrame needs it.
  std::string big(kMaxFramedDatagram + 1, 'x');
  EXPECT_FALSE(AppendKeepFrame(f, 0, sources[0], Span(big)));
  big.pop_back();
  EXPECT_TRUE(AppendKeepFrame(f, 0, sources[1], Span(big)));
}

}  // namespace
}  // namespace kh::peers::vless_server
