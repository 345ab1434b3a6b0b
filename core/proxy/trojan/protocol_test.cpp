/*
 * Checks the byte layout of the trojan protocol and how its readers and writers treat block
 * boundaries. ConnWriter and PacketWriter write into a RecordWriter, which keeps each write as a
 * list of blocks, so the tests see both the bytes and how they were grouped. PacketReader is fed
 * from a ChunkReader, whose chunks decide where the input is split. Expected bytes are spelled out
 * in hexadecimal instead of being built with the code under test, so an error shared by writer and
 * reader would still show.
 */
#include "core/proxy/trojan/protocol.h"

#include <gtest/gtest.h>

#include "core/common/testing/run.h"
#include "core/proxy/vless/testing.h"

namespace kh::trojan {
namespace {

using vless::testing::ChunkReader;
using vless::testing::Drain;
using vless::testing::Hex;
using vless::testing::RecordWriter;
using vless::testing::ToHex;

// Python: hashlib.sha224(b"password").hexdigest()
constexpr std::string_view kKey = "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01";

TEST(TrojanProtocol, KeyIsTheLowerCaseHexSha224OfThePassword) {
  EXPECT_EQ(HexSha224("password"), kKey);
  // The empty text and bytes outside ASCII are hashed as given.
  EXPECT_EQ(HexSha224(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  // SHA-224 gives 28 bytes, hence 56 hexadecimal digits whatever the length of the input.
  EXPECT_EQ(HexSha224("p\xc3\xa4ss").size(), 56u);
}

TEST(TrojanProtocol, HeaderLeavesWithTheFirstBlockInOneWrite) {
  struct Case {
    net::Destination target;
    std::string after_key;  // hexadecimal, from the command to the final CR LF
  };
  // After the key come CR LF, the command (01 for TCP, 03 for UDP), the address type, the address,
  // the port in big-endian order and CR LF. Type 03 is a domain with a length byte in front: 0b is
  // 11, the length of "example.com", and 01bb is port 443. Types 01 and 04 carry 4 and 16 raw
  // bytes.
  const Case cases[] = {
      {net::TCPDestination(net::Address::Domain("example.com"), 443), "0d0a 01 03 0b 6578616d706c652e636f6d 01bb 0d0a"},
      {net::TCPDestination(net::ParseAddress("1.2.3.4"), 80), "0d0a 01 01 01020304 0050 0d0a"},
      {net::UDPDestination(net::ParseAddress("2001:db8::1"), 53),
       "0d0a 03 04 20010db8000000000000000000000001 0035 0d0a"},
  };
  for (const auto& c : cases) {
    RecordWriter rec;
    ConnWriter w(rec, std::string(kKey), c.target);
    ASSERT_TRUE(kh::testing::RunTask(w.WriteMultiBuffer(vless::testing::Buffers({"", "GET"}))).ok());
    // The second call must not repeat the header, so its write holds "more" and nothing else.
    ASSERT_TRUE(kh::testing::RunTask(w.WriteMultiBuffer(vless::testing::Buffers({"more"}))).ok());
    ASSERT_EQ(rec.writes.size(), 2u) << c.target.String();
    // The empty block is skipped; the header and "GET" went in the first write.
    ASSERT_EQ(rec.writes[0].size(), 2u);
    EXPECT_EQ(rec.writes[0][0], std::string(kKey) + Hex(c.after_key)) << c.target.String();
    EXPECT_EQ(rec.writes[0][1], "GET");
    EXPECT_EQ(rec.writes[1], std::vector<std::string>{"more"});
    EXPECT_TRUE(w.header_sent());
  }
}

// With no payload at hand, an empty write still pushes the header out as a single block. Repeating
// it writes nothing, because the header goes out once per connection.
TEST(TrojanProtocol, EmptyWriteSendsTheHeaderAlone) {
  RecordWriter rec;
  ConnWriter w(rec, std::string(kKey), net::TCPDestination(net::ParseAddress("1.2.3.4"), 80));
  ASSERT_TRUE(kh::testing::RunTask(w.WriteMultiBuffer({})).ok());
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0].size(), 1u);
  ASSERT_TRUE(kh::testing::RunTask(w.WriteMultiBuffer({})).ok());
  EXPECT_EQ(rec.writes.size(), 1u);  // nothing more to send
}

TEST(TrojanProtocol, PacketWriterFramesEachDatagramForItsDestination) {
  RecordWriter rec;
  PacketWriter w(rec, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53));
  buf::MultiBuffer mb = vless::testing::Buffers({std::string(100, 'x'), "hi"});
  // Only the second buffer carries its own destination. The first falls back to the one given to
  // the constructor, so the two frames of one write go to different targets.
  mb[1].SetUDP(net::UDPDestination(net::Address::Domain("a.b"), 9000));
  ASSERT_TRUE(kh::testing::RunTask(w.WriteMultiBuffer(std::move(mb))).ok());
  ASSERT_EQ(rec.writes.size(), 1u);
  ASSERT_EQ(rec.writes[0].size(), 2u);
  // A frame is address, port, two-byte length, CR LF and payload: 0064 is 100 and 0002 is the
  // length of "hi". Each datagram stays in one block together with its frame header, and both
  // blocks leave in one write.
  EXPECT_EQ(ToHex(rec.writes[0][0]), "01010203040035" "0064" "0d0a" + ToHex(std::string(100, 'x')));
  EXPECT_EQ(ToHex(rec.writes[0][1]), "0303612e62" "2328" "0002" "0d0a" "6869");
}

TEST(TrojanProtocol, PacketWriterRefusesAFrameThatDoesNotFitOneBuffer) {
  RecordWriter rec;
  // The 4 in the sum below is the two length bytes plus CR LF, and the total is one byte over a
  // buffer of 8192. The refusal covers the whole call: "ok" fits and comes first, yet it is not
  // written either.
  PacketWriter w(rec, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53));
  // 7 address bytes + 4 + 8182 = 8193.
  auto r = kh::testing::RunTask(w.WriteMultiBuffer(vless::testing::Buffers({"ok", std::string(8182, 'y'), "lost"})));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("buffer is full"), std::string::npos);
  EXPECT_TRUE(rec.writes.empty());
}

TEST(TrojanProtocol, PacketReaderTakesFramesSplitAnywhere) {
  const std::string frames = Hex("01 0a000001 0035 0003 0d0a") + "abc" + Hex("03 03 612e62 2328 0000 0d0a") +
                             Hex("04 20010db8000000000000000000000001 01bb 0001 0d0a") + "z";
  // The three frames take 14, 11 and 24 bytes, 49 together, so the cut moves from 1 to 48 and
  // falls inside each field in turn, payloads and frame borders included. The result must not
  // depend on it.
  for (size_t cut = 1; cut < frames.size(); ++cut) {
    ChunkReader in;
    in.chunks = {frames.substr(0, cut), frames.substr(cut)};
    PacketReader r(in);
    std::vector<std::string> got;
    for (;;) {
      auto mb = kh::testing::RunTask(r.ReadMultiBuffer());
      if (!mb) {
        // Running out of input exactly between two frames is the normal end and must show as eof.
        EXPECT_TRUE(mb.error().Cause().Is(errc::eof)) << cut << ": " << mb.error().String();
        break;
      }
      for (auto& b : *mb) got.push_back(std::string(b.View()) + "@" + (b.UDP() ? b.UDP()->NetAddr() : "?"));
      // A datagram of length zero comes back as a successful read with no buffers. It must not be
      // mistaken for the end of the stream, since "z" still follows.
      if (mb->empty()) got.push_back("(empty)");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc@10.0.0.1:53", "(empty)", "z@[2001:db8::1]:443"})) << cut;
  }
}

TEST(TrojanProtocol, PacketReaderErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Hexadecimal 2001 is 8193, one over the limit, and is refused from the length alone. 2000 is
  // 8192 and is accepted: the error in that case comes from the stray byte after the payload. The
  // next four stop inside the address, the length, the CR LF and the payload, and each error names
  // the field that was cut.
  const Case cases[] = {
      {Hex("01 0a000001 0035 2001 0d0a"), "oversize payload"},
      {Hex("01 0a000001 0035 2000 0d0a") + std::string(8192, 'q') + Hex("07"), "failed to read address and port"},
      {Hex("01 0a00"), "failed to read address and port"},
      {Hex("01 0a000001 0035 00"), "failed to read payload length"},
      {Hex("01 0a000001 0035 0005 0d"), "failed to read crlf"},
      {Hex("01 0a000001 0035 0005 0d0a") + "ab", "failed to read payload"},
      {Hex("09 0a000001 0035 0005 0d0a"), "unknown address type: 9"},
  };
  for (const auto& c : cases) {
    ChunkReader in;
    in.chunks = {c.bytes};
    PacketReader r(in);
    auto d = Drain(r);
    EXPECT_NE(d.end.String().find(c.error), std::string::npos) << ToHex(c.bytes) << " -> " << d.end.String();
  }
}

}  // namespace
}  // namespace kh::trojan
