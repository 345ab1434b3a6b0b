/*
 * Tests the VLESS codec by comparing its output with fixed wire bytes and its failures with
 * complete error texts. The request cases encode through a fresh buffer, while the response cases
 * run one input table through both the byte parser and the stream reader, so the two have to
 * agree. The length-packet cases put recording writers and chunked readers behind the framing
 * classes to check batching, dropping and truncation. The address cases cover the default layout
 * and a second one with other type numbers and order. Coroutines are driven to their result by
 * RunTask, which lets each test stay an ordinary function.
 */
#include "core/proxy/vless/encoding/encoding.h"

#include <gtest/gtest.h>

#include "core/common/testing/run.h"
#include "core/proxy/vless/encoding/address.h"
#include "core/proxy/vless/testing.h"

namespace kh::vless::encoding {
namespace {

using kh::testing::RunTask;
using testing::Hex;
using testing::ToHex;

// 32 hex digits, so 16 bytes: exactly the size of User. Request copies whatever this decodes to
// without a bound check, so a longer value would write past the field.
constexpr std::string_view kIDHex = "27848739 7e62 4138 9fd3 098a63964b6b";
// The expectations below put "0a10" before this, which fixes the name's length at 16 (0x10) bytes.
// A flow name of another length would need those prefixes, and the addons length 12 (0x12 = 18 = 2
// + 16), changed as well.
const std::string kFlowHex = ToHex(kFlowVision);

// Version keeps its default of 0, which the expected bytes and the "Expecting 0" error text rely
// on.
RequestHeader Request(RequestCommand cmd, net::Address a, net::Port p) {
  RequestHeader h;
  h.Command = cmd;
  h.Address = std::move(a);
  h.Port = p;
  auto id = Hex(kIDHex);
  std::copy(id.begin(), id.end(), h.User.begin());
  return h;
}

// A failed append is recorded but does not stop the caller, which then compares whatever bytes
// were written before the failure.
std::string Encoded(const RequestHeader& h, const Addons& a) {
  buf::Buffer b = buf::Buffer::New();
  auto r = AppendRequestHeader(b, h, a);
  EXPECT_TRUE(r.ok()) << r.error().String();
  return std::string(b.View());
}

TEST(RequestHeader, GoldenBytes) {
  // The decoded string is a temporary that lives until the end of this statement, so the span over
  // it may be used only within this expression.
  const auto v6 = *net::IPAddress(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(Hex("20010db8000000000000000000000001").data()), 16));
  // In "00 01 01bb 01 01020304" the addons length is 0, the command 1 (TCP), the port 0x01bb =
  // 443, the address type 1 (IPv4), then the four address bytes. Type 2 is a domain with its own
  // length byte and type 3 an IPv6 address. The Mux case sets an address and port on purpose, to
  // show that the header ends at the command.
  const struct {
    std::string_view name;
    RequestHeader header;
    std::string_view flow;
    std::string want;  // hex after the version and ID
  } cases[] = {
      {"tcp ipv4", Request(RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443), "", "00 01 01bb 01 01020304"},
      {"tcp ipv4 vision", Request(RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443), kFlowVision,
       "12 0a10" + kFlowHex + "01 01bb 01 01020304"},
      {"udp443 flow is sent as vision", Request(RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443),
       kFlowVisionUdp443, "12 0a10" + kFlowHex + "01 01bb 01 01020304"},
      {"udp ipv6", Request(RequestCommand::UDP, v6, 53), "", "00 02 0035 03 20010db8000000000000000000000001"},
      {"tcp domain", Request(RequestCommand::TCP, net::Address::Domain("example.com"), 80), "",
       "00 01 0050 02 0b" + ToHex("example.com")},
      {"mux has no address", Request(RequestCommand::Mux, net::Address::Domain("ignored"), 666), kFlowVision,
       "12 0a10" + kFlowHex + "03"},
  };
  for (const auto& c : cases) {
    // The wanted hex is decoded and encoded again so that the spaces put in for reading do not
    // take part in the comparison.
    EXPECT_EQ(ToHex(Encoded(c.header, RequestAddons(c.flow))), "00" + ToHex(Hex(kIDHex)) + ToHex(Hex(c.want)))
        << c.name;
  }
  // The documented example: 26 bytes for TCP to 1.2.3.4:443 without flow.
  EXPECT_EQ(Encoded(cases[0].header, {}).size(), 26u);
}

TEST(RequestHeader, DomainLengthLimit) {
  // 255 is the largest length the single length byte of a domain can hold; the 256 characters
  // below are the first length that has to fail.
  const std::string ok(255, 'a');
  EXPECT_EQ(Encoded(Request(RequestCommand::TCP, net::Address::Domain(ok), 1), {}).size(), 1 + 16 + 1 + 1 + 2 + 1 + 1 + 255u);

  const std::string too_long(256, 'a');
  buf::Buffer b = buf::Buffer::New();
  // The address codec's error must appear as the cause behind the header's own message, so the
  // text checked below names both layers.
  auto r = AppendRequestHeader(b, Request(RequestCommand::TCP, net::Address::Domain(too_long), 1), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(),
            "proxy/vless/encoding: failed to write request address and port > proxy/vless/encoding: Super long domain "
            "is not supported: " + too_long);
}

TEST(RequestHeader, LeavesWithTheFirstPayloadInOneWrite) {
  testing::RecordWriter sink;
  buf::BufferedWriter w(sink);
  auto h = Request(RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443);
  const Addons none;
  auto payload = testing::Buffers({"GET / HTTP/1.1\r\n"});
  // The captures live in the closure, a temporary destroyed at the end of this statement, so the
  // coroutine has to finish inside RunTask.
  RunTask([&]() -> Task<void> {
    auto r = co_await EncodeRequestHeader(w, h, none);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE((co_await w.WriteMultiBuffer(std::move(payload))).ok());
    // Ending buffered mode pushes the held bytes out. The sink must then have seen one write with
    // header and payload together, not one for each.
    EXPECT_TRUE((co_await w.SetBuffered(false)).ok());
  }());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.All(), Encoded(h, {}) + "GET / HTTP/1.1\r\n");
}

TEST(Addons, RoundTripAndUnknownFields) {
  Addons a{std::string(kFlowVision), {1, 2, 3}};
  auto wire = MarshalAddons(a);
  // After the flow comes 12 (field 2, length-delimited), 03 (three bytes) and the seed 010203.
  EXPECT_EQ(ToHex(wire), "0a10" + kFlowHex + "1203010203");
  EXPECT_EQ(*UnmarshalAddons(wire), a);
  EXPECT_TRUE(MarshalAddons({}).empty());

  // Unknown fields of every wire type are skipped.
  auto skipped = Hex("1801 21 0102030405060708 2a02ffff 2d01020304 0a03616263");
  // The bytes are field 3 as a varint (18 01), field 4 as 64 bits (21 and eight bytes), field 5
  // length-delimited (2a 02 ffff), field 5 as 32 bits (2d and four bytes), and last the Flow
  // "abc", which is found only if each skip advanced by the right amount.
  auto u = UnmarshalAddons({reinterpret_cast<const uint8_t*>(skipped.data()), skipped.size()});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Flow, "abc");

  // In order: a length of 5 with 3 bytes left, a missing length, a missing varint value, a group
  // wire type, field number 0, Flow sent as a varint, and a key whose tenth byte overflows 64
  // bits.
  for (std::string_view bad : {"0a05616263", "0a", "08", "0b", "00", "0801", "ffffffffffffffffffff01"}) {
    auto b = Hex(bad);
    auto r = UnmarshalAddons({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().String(), "proxy/vless/encoding: failed to unmarshal addons protobuf value") << bad;
  }
}

// The response header cases, checked through the byte parser and through the reader with the
// input cut into single bytes.
TEST(ResponseHeader, ParseAndDecodeAgree) {
  // The last two failures differ in where the data runs out: "00 03 0a01" promises three addons
  // bytes and has two, so reading fails, while "00 02 0a05" is complete as a block but claims a
  // five-byte flow inside it, so unmarshalling fails.
  const struct {
    std::string input;
    std::string error;  // empty: success
    std::string flow;
  } cases[] = {
      {Hex("00 00"), "", ""},
      {Hex("00 12 0a10") + std::string(kFlowVision), "", std::string(kFlowVision)},
      {Hex("01 00"), "proxy/vless/encoding: unexpected response version. Expecting 0 but actually 1", ""},
      {"", "proxy/vless/encoding: failed to read response version > EOF", ""},
      {Hex("00"), "proxy/vless/encoding: failed to read addons protobuf length > EOF", ""},
      {Hex("00 03 0a01"), "proxy/vless/encoding: failed to read addons protobuf value > EOF", ""},
      {Hex("00 02 0a05"), "proxy/vless/encoding: failed to unmarshal addons protobuf value", ""},
  };
  const auto request = Request(RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443);
  for (const auto& c : cases) {
    // Only successful inputs get a payload. Added to a truncated one it would be taken for the
    // missing bytes: after "00" the 'p' would be read as an addons length of 112 and change the
    // error.
    const std::string with_payload = c.input + (c.error.empty() ? "payload" : "");
    auto parsed = ParseResponseHeader(
        {reinterpret_cast<const uint8_t*>(with_payload.data()), with_payload.size()}, request);

    testing::ChunkReader chunks;
    // One byte per chunk forces the reader to gather the addons across several reads.
    for (char ch : with_payload) chunks.chunks.emplace_back(1, ch);
    buf::BufferedReader reader(chunks);
    std::string rest;
    auto decoded = RunTask([&]() -> Task<Result<Addons>> {
      auto r = co_await DecodeResponseHeader(reader, request);
      if (r) {
        // Reads until the reader fails at the end of data, so `rest` holds everything the decoder
        // left behind.
        for (;;) {
          auto mb = co_await reader.ReadMultiBuffer();
          if (!mb) break;
          rest += buf::ToString(*mb);
        }
      }
      co_return r;
    }());

    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << ToHex(c.input) << parsed.error().String();
      ASSERT_TRUE(decoded.ok()) << ToHex(c.input) << decoded.error().String();
      // The payload was in the input too, so this shows that the count stops at the header's end.
      EXPECT_EQ(parsed->consumed, c.input.size());
      EXPECT_EQ(parsed->addons.Flow, c.flow);
      EXPECT_EQ(decoded->Flow, c.flow);
      EXPECT_EQ(rest, "payload");  // what follows the header stays readable
    } else {
      ASSERT_FALSE(parsed.ok()) << ToHex(c.input);
      ASSERT_FALSE(decoded.ok()) << ToHex(c.input);
      EXPECT_EQ(parsed.error().String(), c.error);
      EXPECT_EQ(decoded.error().String(), c.error);
    }
  }
}

TEST(LengthPackets, WriterFramesOneBatchInOneWrite) {
  testing::RecordWriter sink;
  LengthPacketWriter w(sink);
  // 8190 + 2 length bytes fill a buffer of 8192 exactly; one byte more no longer fits and is
  // dropped.
  const std::string max(8190, 'm');
  const std::string over(8191, 'o');
  auto batch = testing::Buffers({"abc", "", max, over, "z"});
  auto empty = testing::Buffers({""});
  RunTask([&]() -> Task<void> {
    EXPECT_TRUE((co_await w.WriteMultiBuffer(std::move(batch))).ok());
    EXPECT_TRUE((co_await w.WriteMultiBuffer(std::move(empty))).ok());  // nothing left: no write
  }());
  ASSERT_EQ(sink.writes.size(), 1u);
  // Of five datagrams the empty one and the one of 8191 bytes vanish without an error, and the
  // others keep their order. 0x1ffe below is 8190.
  ASSERT_EQ(sink.writes[0].size(), 3u);
  EXPECT_EQ(ToHex(sink.writes[0][0]), "0003616263");
  EXPECT_EQ(sink.writes[0][1], Hex("1ffe") + max);
  EXPECT_EQ(ToHex(sink.writes[0][2]), "00017a");
}

TEST(LengthPackets, ReaderGivesOneDatagramPerReadAndDropsOversizedOnes) {
  testing::ChunkReader chunks;
  const std::string big(9000, 'b');
  const std::string full(8192, 'f');
  // Frames cut across chunk borders.
  const std::string stream = Hex("0003") + "abc" + Hex("0000") + Hex("2328") + big + Hex("2000") + full + Hex("0002") + "hi";
  // Pieces of 1000 bytes make the 9000-byte datagram (0x2328) and the 8192-byte one (0x2000) span
  // many chunks.
  for (size_t i = 0; i < stream.size(); i += 1000) chunks.chunks.push_back(stream.substr(i, 1000));
  LengthPacketReader r(chunks);
  auto drained = testing::Drain(r);
  std::vector<std::string> got;
  for (const auto& read : drained.reads) {
    EXPECT_LE(read.size(), 1u);
    // An empty batch is kept as "", so the zero-length frame and the oversized one each show up as
    // an entry of their own.
    got.push_back(read.empty() ? "" : read[0]);
  }
  const Error& end = drained.end;
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "", full, "hi"}));
  EXPECT_EQ(end.String(), "proxy/vless/encoding: failed to read packet length > EOF");
  // The end-of-data code has to stay detectable through the wrapping message.
  EXPECT_TRUE(end.Is(errc::eof));
}

TEST(LengthPackets, TruncatedPayload) {
  testing::ChunkReader chunks;
  // The length announces five bytes but two follow, so the end of data falls inside the payload.
  chunks.chunks = {Hex("0005") + "ab"};
  LengthPacketReader r(chunks);
  auto mb = RunTask(r.ReadMultiBuffer());
  ASSERT_FALSE(mb.ok());
  EXPECT_EQ(mb.error().String(), "proxy/vless/encoding: failed to read packet payload > EOF");
}

TEST(AddressPort, ParsesBoundedAndChecked) {
  // "EOF" rows stop inside a field: a domain of 11 with 7 bytes present, an IPv4 address with 2 of
  // 4, a port with 1 of 2.
  const struct {
    std::string hex;
    std::string want;  // destination text, or the error
  } cases[] = {
      {"0035 01 08080808", "8.8.8.8:53"},
      {"01bb 03 20010db8000000000000000000000001", "[2001:db8::1]:443"},
      {"0050 02 0b" + ToHex("example.com"), "example.com:80"},
      {"0050 02 07" + ToHex("1.2.3.4"), "1.2.3.4:80"},
      {"0050 02 05" + ToHex("[::1]"), "[::1]:80"},
      {"0050 02 05" + ToHex("a_b-c"), "a_b-c:80"},
      {"0050 02 03" + ToHex("1ab"), "1ab:80"},
      {"0050 02 03" + ToHex("a b"), "proxy/vless/encoding: invalid domain name: a b"},
      {"0050 02 00", "proxy/vless/encoding: invalid domain name: "},
      {"0050 04 00", "proxy/vless/encoding: unknown address type: 4"},
      {"0050 02 0b" + ToHex("example"), "EOF"},
      {"0050 01 0102", "EOF"},
      {"00", "EOF"},
  };
  for (const auto& c : cases) {
    auto in = Hex(c.hex);
    auto r = ParseAddressPort({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
    if (r.ok()) {
      EXPECT_EQ(net::TCPDestination(r->address, r->port).NetAddr(), c.want) << c.hex;
      // Every successful input holds one block and nothing else, so all its bytes must be used.
      EXPECT_EQ(r->consumed, in.size());
    } else {
      EXPECT_EQ(r.error().String(), c.want) << c.hex;
    }
  }
}

TEST(AddressPort, OtherLayouts) {
  // Address before port, other type numbers (as SOCKS-style protocols use).
  AddressLayout layout{1, 3, 4, false};
  buf::Buffer b = buf::Buffer::New();
  ASSERT_TRUE(WriteAddressPort(b, net::Address::Domain("ab"), 80, layout).ok());
  // Type 3 is the domain here, then length 2, "ab", and last the port 0x0050 = 80.
  EXPECT_EQ(ToHex(b.View()), "03026162" "0050");
  auto r = ParseAddressPort(b.Bytes(), layout);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->address.Domain(), "ab");
  EXPECT_EQ(r->port, 80);
}

}  // namespace
}  // namespace kh::vless::encoding
