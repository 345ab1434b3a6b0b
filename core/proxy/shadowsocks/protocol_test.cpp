/*
 * Runs the stream and datagram forms against each other, using in-memory ends in place of a
 * connection. Stream tests write through ChunkWriter into a recorder, then feed the recorded
 * bytes, whole or damaged, to ChunkReader. Packet tests pass the buffer from SealPacket straight
 * to OpenPacket. Salts are random, so sealed output is checked by size and by reading it back, and
 * exact bytes are compared only for "none".
 */
#include "core/proxy/shadowsocks/protocol.h"

#include <gtest/gtest.h>

#include "core/common/testing/run.h"
#include "core/proxy/vless/testing.h"

namespace kh::shadowsocks {
namespace {

using vless::testing::ChunkReader;
using vless::testing::Hex;
using vless::testing::RecordWriter;
using vless::testing::ToHex;
using kh::testing::RunTask;

// "none" is left out because the sizes checked with this list include a salt and tags.
const CipherType kAead[] = {CipherType::AES_128_GCM, CipherType::AES_256_GCM, CipherType::CHACHA20_POLY1305,
                            CipherType::XCHACHA20_POLY1305};

// What the client writes, read back by the other side's reader: the address chunk first, then
// the payload; a payload larger than a chunk is split into chunks of at most 8158 bytes.
TEST(ShadowsocksStream, ChunksRoundTripForEveryMethod) {
  const std::string full(8192, 'b');
  // 8192 + 8192 + 3616 = 20000 bytes, the same bytes that the second write passes as three
  // buffers.
  const std::string big = full + full + std::string(3616, 'c');
  for (CipherType t : kAead) {
    const auto key = PasswordKey("pw", KeySize(t));
    RecordWriter rec;
    auto w = shadowsocks::ChunkWriter::New(rec, t, key, {9, 8, 7});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(RunTask((*w)->WriteMultiBuffer(vless::testing::Buffers({"first"}))).ok());
    ASSERT_TRUE(RunTask((*w)->WriteMultiBuffer(vless::testing::Buffers({full, full, std::string(3616, 'c')}))).ok());
    ASSERT_EQ(rec.writes.size(), 2u);
    // Salt, address chunk and first payload in one write.
    EXPECT_EQ(rec.writes[0][0], std::string((*w)->salt().begin(), (*w)->salt().end()));
    EXPECT_EQ(rec.writes[0][0].size(), SaltSize(t));
    // The sealed length takes 2 + 16 bytes and the sealed body its plain size + 16: 37 bytes for
    // the 3-byte header, 39 for "first".
    EXPECT_EQ(rec.writes[0][1].size(), 2 + 16 + 3 + 16u);
    EXPECT_EQ(rec.writes[0][2].size(), 2 + 16 + 5 + 16u);
    // Full chunks fill a buffer exactly; none is larger.
    EXPECT_EQ(rec.writes[1][0].size(), 8192u);
    // Each 8192-byte buffer is split on its own into 8158 and 34 bytes, so the chunks are 8192,
    // 68, 8192, 68 and 3650 bytes; leftovers are not joined across buffers.
    for (const auto& chunk : rec.writes[1]) EXPECT_LE(chunk.size(), 8192u);

    ChunkReader in;
    // Both writes arrive as one piece, so the reader has to find the chunk borders from the sealed
    // lengths alone.
    in.chunks = {rec.All()};
    // Qualified, because the plain name ChunkReader means the test source in this namespace.
    shadowsocks::ChunkReader r(in, t, key);
    std::string got;
    for (;;) {
      auto mb = RunTask(r.ReadMultiBuffer());
      if (!mb) {
        // The end of input is wrapped in "failed to read size", so the test looks at the innermost
        // error.
        EXPECT_TRUE(mb.error().Cause().Is(errc::eof)) << mb.error().String();
        break;
      }
      for (auto& b : *mb) got += b.View();
    }
    // The reader gives the header back as ordinary payload; parsing the address is left to whoever
    // reads the stream.
    const std::string want = Hex("090807") + "first" + big;
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, " << ToHex(std::string_view(got).substr(0, 16));
  }
}

TEST(ShadowsocksStream, NoneSendsTheAddressThenTheRawStream) {
  RecordWriter rec;
  auto w = shadowsocks::ChunkWriter::New(rec, CipherType::NONE, {}, {1, 10, 0, 0, 1, 0, 80});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(RunTask((*w)->WriteMultiBuffer(vless::testing::Buffers({"GET /"}))).ok());
  EXPECT_EQ(ToHex(rec.All()), "010a0000010050" + ToHex(std::string_view("GET /")));
}

TEST(ShadowsocksStream, ReaderErrors) {
  const CipherType t = CipherType::AES_128_GCM;
  const auto key = PasswordKey("pw", 16);
  RecordWriter rec;
  // With an empty header no address chunk is written, so the stream is a 16-byte salt, an 18-byte
  // sealed length and a 19-byte sealed body, 53 bytes in all.
  auto w = shadowsocks::ChunkWriter::New(rec, t, key, {});
  ASSERT_TRUE(RunTask((*w)->WriteMultiBuffer(vless::testing::Buffers({"abc"}))).ok());
  const std::string good = rec.All();
  std::string tampered = good;
  tampered[16 + 2] ^= 1;  // inside the sealed length's tag
  std::string tamperedBody = good;
  tamperedBody.back() ^= 1;
  // The cuts follow that layout: 10 bytes end inside the salt, 20 leave 4 of the 18 length bytes,
  // and one byte less than the whole ends inside the body's tag. In the last case the first 16
  // characters are taken as a salt and the next 18 fail to open as a length.
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 10), "failed to read IV"},
      {good.substr(0, 20), "failed to read size"},
      {tampered, "failed to open size"},
      {good.substr(0, good.size() - 1), "failed to read payload"},
      {tamperedBody, "failed to open payload"},
      {"pw-of-someone-else-entirely-wrong-and-long-enough-to-read", "failed to open size"},
  };
  for (const auto& [bytes, want] : cases) {
    ChunkReader in;
    in.chunks = {bytes};
    shadowsocks::ChunkReader r(in, t, key);
    auto d = vless::testing::Drain(r);
    EXPECT_NE(d.end.String().find(want), std::string::npos) << want << ": " << d.end.String();
  }
}

TEST(ShadowsocksPacket, RoundTripAndTheTypeBytesLowBits) {
  for (CipherType t : {CipherType::AES_128_GCM, CipherType::AES_256_GCM, CipherType::CHACHA20_POLY1305,
                       CipherType::XCHACHA20_POLY1305, CipherType::NONE}) {
    const auto key = PasswordKey("pw", KeySize(t));
    const std::string payload(100, 'u');
    auto p = SealPacket(t, key, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53),
                        std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(p.ok());
    // The 7 bytes are the type, four address bytes and the port. AES-128-GCM gives 16 + 7 + 100 +
    // 16 = 139 bytes, "none" just 107.
    EXPECT_EQ(p->Len(), static_cast<int32_t>(SaltSize(t) + 7 + 100 + (t == CipherType::NONE ? 0 : 16)));
    if (t == CipherType::NONE) EXPECT_EQ(ToHex(p->Bytes().first(7)), "01010203040035");
    auto src = OpenPacket(t, key, *p);
    ASSERT_TRUE(src.ok()) << src.error().String();
    EXPECT_EQ(src->String(), "udp:1.2.3.4:53");
    // OpenPacket works in place, so the same buffer now shows only the payload.
    EXPECT_EQ(p->View(), payload);
    p->Release();
  }
  // Only the low four bits of the type count.
  buf::Buffer b = buf::Buffer::New();
  (void)b.WriteString(Hex("f1 0a000001 1f90") + "x");
  // 0xf1 & 0x0F is 1, an IPv4 address, and port 0x1f90 is 8080.
  auto src = OpenPacket(CipherType::NONE, {}, b);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(src->String(), "udp:10.0.0.1:8080");
  b.Release();
}

TEST(ShadowsocksPacket, OpenErrors) {
  const auto key = PasswordKey("pw", 32);
  const auto other = PasswordKey("other", 32);
  const std::string payload = "data";
  auto foreign = SealPacket(CipherType::AES_256_GCM, other, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53),
                            std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(foreign.ok());
  // The datagram is well formed and long enough, so only the key can make it fail.
  auto r = OpenPacket(CipherType::AES_256_GCM, key, *foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("failed to match an user"), std::string::npos);
  foreign->Release();

  buf::Buffer shortOne = buf::Buffer::New();
  (void)shortOne.WriteString(std::string(20, 's'));
  // AES-256-GCM needs a 32-byte salt and a 16-byte tag, so 20 bytes fall short of 48 and are
  // refused before any cipher is made.
  r = OpenPacket(CipherType::AES_256_GCM, key, shortOne);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("insufficient data: 20"), std::string::npos);
  shortOne.Release();
}

}  // namespace
}  // namespace kh::shadowsocks
