/*
 * Checks the XUDP framing against exact bytes, in both directions, and the derivation of the
 * global ID. Writer tests compare hex dumps of whole frames; reader tests feed hand-built streams
 * through a fresh FrameDecoder at every piece size, so that its state between calls is exercised
 * too. PacketWriter and PacketReader are driven over in-memory sinks and sources to check batching
 * and error passing. The global ID tests depend on process-wide state: the environment has to be
 * set before the first Init, which is why those checks share one test.
 */
#include "core/proxy/vless/encoding/xudp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/log/capture.h"
#include "core/common/session/session.h"
#include "core/common/testing/run.h"
#include "core/proxy/vless/testing.h"

namespace kh::vless::xudp {
namespace {

using kh::testing::RunTask;
using testing::Hex;
using testing::ToHex;

// Without own the buffer carries no destination, which decides whether a frame gets an address
// and, on the first frame, a global ID.
buf::Buffer Datagram(std::string_view payload, const net::Destination* own = nullptr) {
  buf::Buffer b = buf::Buffer::New();
  (void)b.WriteString(payload);
  if (own) b.SetUDP(*own);
  return b;
}

const GlobalID kID = {1, 2, 3, 4, 5, 6, 7, 8};

// Gives one hex string per frame, so a comparison also checks where frames begin and end. The
// encoder is taken by reference because its first-frame state must carry over between calls.
std::vector<std::string> Encode(FrameEncoder& e, buf::MultiBuffer mb) {
  std::vector<std::string> out;
  for (const auto& b : e.Encode(std::move(mb))) out.push_back(ToHex(b.View()));
  return out;
}

// One batch covers all three header shapes, which shows that the switch from New to Keep happens
// between datagrams and not between calls. Ports are big-endian: 0x0035 is 53 and 0x14e9 is 5353.
TEST(XudpWriter, NewThenKeepFrames) {
  const auto dns = net::UDPDestination(net::ParseAddress("8.8.8.8"), 53);
  const auto other = net::UDPDestination(net::ParseAddress("1.1.1.1"), 5353);
  FrameEncoder e(dns, kID);
  buf::MultiBuffer batch;
  batch.push_back(Datagram("q1"));
  batch.push_back(Datagram("q2", &other));
  batch.push_back(Datagram("q3"));
  EXPECT_EQ(Encode(e, std::move(batch)),
            (std::vector<std::string>{
                // new: M=12, session 0, status 1, option 1, UDP, 8.8.8.8:53; no global ID without
                // a destination of the datagram's own
                ToHex(Hex("000c 0000 01 01 02 0035 01 08080808 0002") + "q1"),
                // keep naming the datagram's destination
                ToHex(Hex("000c 0000 02 01 02 14e9 01 01010101 0002") + "q2"),
                // keep without destination: M=4
                ToHex(Hex("0004 0000 02 01 0002") + "q3"),
            }));
}

// The metadata length 0x1c is 28: 4 fixed bytes, 1 network, 2 port, 1 address type, 1 name length,
// 11 for the name and 8 for the global ID.
TEST(XudpWriter, NewFrameCarriesTheGlobalIDWhenTheDatagramNamesADestination) {
  const auto target = net::UDPDestination(net::Address::Domain("example.com"), 443);
  FrameEncoder e(target, kID);
  buf::MultiBuffer batch;
  batch.push_back(Datagram("x", &target));
  EXPECT_EQ(Encode(e, std::move(batch)),
            (std::vector<std::string>{ToHex(Hex("001c 0000 01 01 02 01bb 02 0b") + "example.com" +
                                            Hex("0102030405060708 0001") + "x")}));
}

TEST(XudpWriter, DropsEmptyAndOversizedDatagramsAndWritesOnce) {
  const auto dns = net::UDPDestination(net::ParseAddress("8.8.8.8"), 53);
  testing::RecordWriter sink;
  PacketWriter w(sink, dns, {});
  const std::string max(kMaxWriteDatagram, 'm');
  // One byte over the limit. Together with the empty buffer it comes before the first datagram
  // that is kept, so the test also shows that dropped datagrams do not use up the New frame.
  const std::string over(kMaxWriteDatagram + 1, 'o');
  auto batch = testing::Buffers({"", over, max, "y"});
  RunTask([&]() -> Task<void> {
    EXPECT_TRUE((co_await w.WriteMultiBuffer(std::move(batch))).ok());
  }());
  ASSERT_EQ(sink.writes.size(), 1u);
  ASSERT_EQ(sink.writes[0].size(), 2u);
  // Length field, New metadata for an IPv4 target, payload length, payload. The 12 confirms that
  // this first surviving frame still names the destination.
  EXPECT_EQ(sink.writes[0][0].size(), 2 + 12 + 2 + max.size());
  // The largest permitted payload plus its framing has to fit in a single buffer for this kind of
  // address.
  EXPECT_LE(sink.writes[0][0].size(), static_cast<size_t>(buf::Size));
  EXPECT_EQ(ToHex(sink.writes[0][1]), ToHex(Hex("0004 0000 02 01 0001") + "y"));
}

struct Decoded {
  std::vector<std::string> datagrams;  // "source|payload"
  // Empty when the decoder accepted the whole stream.
  std::string error;
};

// One decoder sees all pieces in order and feeding stops at the first error. Datagrams are
// collected after the loop, so those decoded before an error are reported alongside it.
Decoded DecodeInPieces(const std::string& stream, size_t piece) {
  FrameDecoder d;
  Decoded out;
  buf::MultiBuffer mb;
  for (size_t i = 0; i < stream.size(); i += piece) {
    auto part = std::string_view(stream).substr(i, piece);
    auto r = d.Feed({reinterpret_cast<const uint8_t*>(part.data()), part.size()}, mb);
    if (!r) {
      out.error = r.error().String();
      EXPECT_TRUE(r.error().Is(errc::eof)) << out.error;
      break;
    }
  }
  for (const auto& b : mb) out.datagrams.push_back((b.UDP() ? b.UDP()->String() : "") + "|" + std::string(b.View()));
  return out;
}

// Every stream is decoded whole and in pieces of every size: the result must not depend on them.
void ExpectDecodes(const std::string& stream, const std::vector<std::string>& datagrams, const std::string& error) {
  // Piece size 1 puts a cut between every pair of bytes, and the last size feeds the stream whole.
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    auto got = DecodeInPieces(stream, piece);
    EXPECT_EQ(got.datagrams, datagrams) << "piece " << piece;
    EXPECT_EQ(got.error, error) << "piece " << piece;
  }
}

TEST(XudpReader, Frames) {
  const std::string keep_from = Hex("000c 0000 02 01 02 0035 01 08080808 0003") + "abc";
  const std::string keep_plain = Hex("0004 0000 02 01 0002") + "hi";
  // KeepAlive with a payload: its three bytes have to be consumed without being delivered.
  const std::string keep_alive_data = Hex("0004 0000 04 01 0003") + "zzz";
  const std::string keep_no_data = Hex("0004 0000 02 00");
  const std::string keep_empty = Hex("0004 0000 02 01 0000");
  // A network byte other than UDP means that no source is parsed, yet the payload is still
  // delivered. The metadata length of 5 covers just that extra byte.
  const std::string keep_other_network = Hex("0005 0000 02 01 01 0001") + "n";
  const std::string end = Hex("0004 0000 03 00");

  // Six frames yield three datagrams. The plain one comes after a frame with a source and must
  // show none, which proves that a source does not stick to later frames.
  ExpectDecodes(keep_from + keep_alive_data + keep_no_data + keep_empty + keep_plain + keep_other_network,
                {"udp:8.8.8.8:53|abc", "|hi", "|n"}, "");
  // The frame after the end must not be decoded, while the datagram before it survives.
  ExpectDecodes(keep_from + end + keep_plain, {"udp:8.8.8.8:53|abc"},
                "proxy/vless/encoding: XUDP stream ends: status 3");
  ExpectDecodes(Hex("0004 0000 01 01 0001") + "x", {}, "proxy/vless/encoding: XUDP stream ends: status 1");
  // The length alone is enough to fail; the three bytes after it are never interpreted.
  ExpectDecodes(keep_plain + Hex("0003 000000"), {"|hi"}, "proxy/vless/encoding: XUDP stream ends: metadata length 3");
}

TEST(XudpReader, HostileLengths) {
  const std::string next = Hex("0004 0000 02 01 0002") + "ok";
  // A source address whose domain length runs past the metadata: refused, never read from the
  // data that follows.
  ExpectDecodes(Hex("0009 0000 02 01 02 0035 02 c8") + std::string(300, 'a'), {},
                "proxy/vless/encoding: XUDP stream ends: bad source address > EOF");
  ExpectDecodes(Hex("0009 0000 02 01 02 0035 09 0000") + next, {},
                "proxy/vless/encoding: XUDP stream ends: bad source address > proxy/vless/encoding: unknown address type: 9");
  // A datagram longer than one buffer is skipped whole, and the next frame still decodes.
  ExpectDecodes(Hex("0004 0000 02 01 2001") + std::string(8193, 'x') + next, {"|ok"}, "");
  ExpectDecodes(Hex("0004 0000 02 01 2000") + std::string(8192, 'x') + next, {"|" + std::string(8192, 'x'), "|ok"}, "");
  // Long metadata is read to its end, its excess ignored.
  ExpectDecodes(Hex("0400 0000 04 00") + std::string(1020, '\xff') + next, {"|ok"}, "");

  // Cut short: nothing is delivered and the decoder waits inside the frame.
  FrameDecoder d;
  buf::MultiBuffer mb;
  // The announced 65535 bytes exceed a buffer, so the decoder is skipping, with 64535 bytes still
  // to come after these 1000.
  auto partial = Hex("0004 0000 02 01 ffff") + std::string(1000, 'p');
  ASSERT_TRUE(d.Feed({reinterpret_cast<const uint8_t*>(partial.data()), partial.size()}, mb).ok());
  EXPECT_TRUE(mb.empty());
  EXPECT_FALSE(d.AtFrameBoundary());
}

TEST(XudpReader, DeliversDatagramsBeforeTheEndAndPassesReadErrors) {
  testing::ChunkReader inner;
  // The first chunk ends between the second frame's metadata length and its metadata, so
  // PacketReader has to keep the decoder's state from one read to the next.
  inner.chunks = {Hex("0004 0000 02 01 0001") + "a" + Hex("0004"), Hex("0000 02 01 0001") + "b" + Hex("0004 0000 03 00")};
  PacketReader r(inner);
  auto drained = testing::Drain(r);
  std::vector<std::string> got;
  for (const auto& read : drained.reads) got.insert(got.end(), read.begin(), read.end());
  const Error& end = drained.end;
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(end.Is(errc::eof));

  // An error of the underlying reader must come through with its own text, not wrapped as an XUDP
  // stream end.
  testing::ChunkReader broken;
  broken.end = Error::New("test", "connection reset");
  PacketReader r2(broken);
  auto res = RunTask(r2.ReadMultiBuffer());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().String(), "test: connection reset");
}

TEST(XudpGlobalID, BaseKeyValues) {
  auto key = ParseBaseKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)[31], 31);
  const struct {
    std::string_view value, error;
  } bad[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "padded"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "31"},
      {"", "0"},
      {"!!!!", "0"},
  };
  for (const auto& c : bad) {
    auto r = ParseBaseKey(c.value);
    ASSERT_FALSE(r.ok()) << c.value;
    // "padded" only labels the row: a value with padding is expected to report length 0, as
    // undecodable text does.
    const std::string len = c.error == "padded" ? "0" : std::string(c.error);
    EXPECT_EQ(r.error().String(), "proxy/vless/encoding: vela.xudp.basekey: invalid value (BaseKey must be 32 bytes): " +
                                      std::string(c.value) + " len " + len);
  }
}

// Init reads the environment once per process, so every check that depends on it is here.
TEST(XudpGlobalID, KeyedHashOfTheSourceUnderTheConfiguredKey) {
  ASSERT_EQ(setenv("vela.xudp.basekey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", 1), 0);
  ASSERT_EQ(setenv("VELA_XUDP_SHOW", "TRUE", 1), 0);
  ASSERT_TRUE(Init().ok());
  ASSERT_EQ(setenv("vela.xudp.basekey", "bad", 1), 0);
  EXPECT_TRUE(Init().ok());  // read once: the later value is not seen

  log::CapturedLog captured;
  // Expected IDs: the first 8 bytes of `b3sum --keyed` of the source text under bytes 0..31.
  const auto v4 = net::UDPDestination(net::ParseAddress("1.2.3.4"), 5678);
  EXPECT_EQ(ToHex(ComputeGlobalID(v4)), "015a4f6a5ccfcd82");
  EXPECT_EQ(ToHex(ComputeGlobalID(net::UDPDestination(net::ParseAddress("::1"), 53))), "9da01fdf44a5623d");
  // The list holds the same eight bytes as the hex above in decimal: 0x5a is 90, 0xcf is 207, 0x82
  // is 130.
  EXPECT_TRUE(captured.Contains("XUDP inbound.Source.String(): udp:1.2.3.4:5678\tglobalID: [1 90 79 106 92 207 205 130]\n"));

  session::Inbound in;
  in.Source = v4;
  in.Name = "tun";
  EXPECT_EQ(ToHex(GlobalIDFor(true, &in)), "015a4f6a5ccfcd82");
  for (std::string_view kind : {"dokodemo-door", "socks", "shadowsocks"}) {
    in.Name = std::string(kind);
    EXPECT_EQ(ToHex(GlobalIDFor(true, &in)), "015a4f6a5ccfcd82") << kind;
  }
  // The name is still the last accepted kind from the loop, so only the cone flag can account for
  // the zero ID.
  EXPECT_EQ(GlobalIDFor(false, &in), GlobalID{});  // full cone off
  EXPECT_EQ(GlobalIDFor(true, nullptr), GlobalID{});
  in.Name = "http";
  EXPECT_EQ(GlobalIDFor(true, &in), GlobalID{});
  // Restores an accepted name, so that the network is the only reason left for the zero ID.
  in.Name = "tun";
  in.Source.network = net::Network::TCP;
  EXPECT_EQ(GlobalIDFor(true, &in), GlobalID{});
}

}  // namespace
}  // namespace kh::vless::xudp
