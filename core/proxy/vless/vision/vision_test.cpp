#include "core/proxy/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <random>

#include "core/proxy/vless/testing.h"

namespace kh::vless::vision {
namespace {

using testing::Hex;
using testing::ToHex;

const std::array<uint8_t, 16> kUUID = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                       0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
const std::string kUUIDHex = "278487397e6241389fd3098a63964b6b";

buf::Buffer Bytes(std::string_view s) {
  buf::Buffer b = buf::Buffer::New();
  (void)b.WriteString(s);
  return b;
}

std::string Wire(const buf::MultiBuffer& mb) { return buf::ToString(mb); }

// A ServerHello record of TLS 1.3 (with supported_versions) or 1.2 (without), cipher `cipher`.
std::string ServerHello(uint16_t cipher, bool tls13) {
  std::string body = Hex("0303") + std::string(32, 'r') + Hex("20") + std::string(32, 's');
  body += static_cast<char>(cipher >> 8);
  body += static_cast<char>(cipher);
  body += Hex("00");
  const std::string ext = tls13 ? Hex("002b00020304") : Hex("ff01000100");
  body += static_cast<char>(0);
  body += static_cast<char>(ext.size());
  body += ext;
  std::string hs = Hex("02") + std::string(1, 0) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size()) + body;
  return Hex("160303") + static_cast<char>(hs.size() >> 8) + static_cast<char>(hs.size()) + hs;
}

TEST(VisionPadding, BlockLayout) {
  buf::Buffer content = Bytes("abc");
  EXPECT_EQ(ToHex(PaddingBlock(&content, kPaddingEnd, &kUUID, 4).View()), kUUIDHex + "01" "0003" "0004" "616263" "00000000");
  EXPECT_EQ(ToHex(PaddingBlock(&content, kPaddingDirect, nullptr, 0).View()), "02" "0003" "0000" "616263");
  EXPECT_EQ(ToHex(PaddingBlock(nullptr, kPaddingContinue, nullptr, 2).View()), "00" "0000" "0002" "0000");
  // Never more than one buffer: the padding shrinks to fit.
  buf::Buffer big = Bytes(std::string(kMaxBlockContent, 'x'));
  EXPECT_EQ(PaddingBlock(&big, kPaddingContinue, &kUUID, 500).Len(), buf::Size);
}

TEST(VisionPadding, Lengths) {
  auto lowest = [](uint32_t) { return 0u; };
  auto highest = [](uint32_t n) { return n - 1; };
  // Long padding brings short content to 900..1399 bytes with the default parameters.
  EXPECT_EQ(100 + PaddingLength(100, true, kDefaultSeed, lowest), 900);
  EXPECT_EQ(100 + PaddingLength(100, true, kDefaultSeed, highest), 1399);
  EXPECT_EQ(PaddingLength(0, true, kDefaultSeed, highest), 1399);
  // Content of s0 bytes or more, or without long padding: 0..255.
  EXPECT_EQ(PaddingLength(900, true, kDefaultSeed, highest), 255);
  EXPECT_EQ(PaddingLength(10, false, kDefaultSeed, lowest), 0);
  // Clamped to what fits one block, and never negative.
  EXPECT_EQ(PaddingLength(8000, false, kDefaultSeed, highest), kMaxBlockContent - 8000);
  EXPECT_EQ(PaddingLength(100, true, Seed{900, 500, 10, 256}, lowest), 0);
  EXPECT_EQ(PaddingLength(5, true, Seed{900, 0, 0, 0}, highest), 0);
  // The real source stays in range.
  for (int i = 0; i < 200; ++i) {
    const int32_t p = PaddingLength(100, true, kDefaultSeed, CryptoRandom);
    ASSERT_GE(p, 800);
    ASSERT_LE(p, 1299);
  }
}

TEST(VisionPadding, RecordsAndReshape) {
  const std::string rec = Hex("1703030002") + "ab";
  const struct {
    std::vector<std::string> pieces;
    bool complete;
  } cases[] = {
      {{}, true},
      {{rec}, true},
      {{rec + rec}, true},
      {{rec.substr(0, 3), rec.substr(3) + rec}, true},
      {{rec.substr(0, 6)}, false},
      {{Hex("1703030000")}, false},
      {{Hex("1603030002") + "ab"}, false},
      {{rec + "x"}, false},
  };
  for (const auto& c : cases) {
    buf::MultiBuffer mb;
    for (const auto& p : c.pieces) mb.push_back(Bytes(p));
    EXPECT_EQ(IsCompleteRecord(mb), c.complete) << ToHex(c.pieces.empty() ? "" : c.pieces[0]);
  }

  auto split = [](std::string data) {
    buf::MultiBuffer mb;
    mb.push_back(Bytes(data));
    std::vector<int32_t> sizes;
    for (const auto& b : ReshapeMultiBuffer(std::move(mb))) sizes.push_back(b.Len());
    return sizes;
  };
  std::string data(8192, 'x');
  EXPECT_EQ(split(data), (std::vector<int32_t>{4096, 4096}));
  data.replace(5000, 3, Hex("170303"));
  EXPECT_EQ(split(data), (std::vector<int32_t>{5000, 3192}));
  std::string early(8171, 'x');
  early.replace(10, 3, Hex("170303"));
  EXPECT_EQ(split(early), (std::vector<int32_t>{4096, 4075}));
  EXPECT_EQ(split(std::string(8170, 'x')), (std::vector<int32_t>{8170}));
}

TEST(VisionFilter, ServerHelloDecidesTheDirectCopy) {
  const struct {
    uint16_t cipher;
    bool tls13, enable;
  } cases[] = {
      {0x1301, true, true}, {0x1302, true, true}, {0x1303, true, true}, {0x1304, true, true},
      {0x1305, true, false}, {0xc02f, true, false}, {0x1301, false, false},
  };
  for (const auto& c : cases) {
    TrafficState ts;
    buf::MultiBuffer mb;
    mb.push_back(Bytes(ServerHello(c.cipher, c.tls13)));
    FilterTls(mb, ts);
    EXPECT_TRUE(ts.IsTLS && ts.IsTLS12orAbove);
    EXPECT_EQ(ts.Cipher, c.cipher);
    EXPECT_EQ(ts.EnableKyte, c.enable) << c.cipher;
    EXPECT_EQ(ts.NumberOfPacketToFilter, 0);
  }
}

TEST(VisionFilter, HostileServerHelloReadsNothingOutsideTheBuffer) {
  TrafficState ts;
  std::string hello = ServerHello(0x1301, true);
  hello[43] = static_cast<char>(0xff);  // a session ID longer than the record
  buf::MultiBuffer mb;
  mb.push_back(Bytes(hello));
  FilterTls(mb, ts);
  EXPECT_EQ(ts.Cipher, 0);
  EXPECT_FALSE(ts.EnableKyte);

  TrafficState client;
  buf::MultiBuffer ch;
  ch.push_back(Bytes(Hex("160301000501") + "xxxx"));
  FilterTls(ch, client);
  EXPECT_TRUE(client.IsTLS);
  EXPECT_FALSE(client.IsTLS12orAbove);
  EXPECT_EQ(client.NumberOfPacketToFilter, 7);
}

TEST(VisionWriter, PaddingOnlyBlockWhenThereIsNoData) {
  TrafficState ts;
  ts.UserUUID = kUUID;
  Padder padder(ts, ts.Outbound, kDefaultSeed);
  buf::MultiBuffer empty;
  empty.push_back(buf::Buffer::New());
  auto out = padder.Pad(std::move(empty));
  ASSERT_EQ(out.size(), 1u);
  const std::string block(out[0].View());
  EXPECT_EQ(ToHex(block.substr(0, 19)), kUUIDHex + "00" "0000");
  const int padding = static_cast<uint8_t>(block[19]) << 8 | static_cast<uint8_t>(block[20]);
  EXPECT_GE(padding, 900);
  EXPECT_LE(padding, 1399);
  EXPECT_EQ(block.size(), 21u + padding);

  // The ID goes out once.
  buf::MultiBuffer next;
  next.push_back(Bytes("x"));
  EXPECT_EQ(ToHex(padder.Pad(std::move(next))[0].View().substr(0, 3)), "000001");
}

TEST(VisionWriter, InnerTls13EndsWithCommandTwo) {
  TrafficState ts;
  ts.UserUUID = kUUID;
  auto lowest = [](uint32_t) { return 0u; };
  Padder padder(ts, ts.Outbound, kDefaultSeed, lowest);

  buf::MultiBuffer hello;
  hello.push_back(Bytes(Hex("160301000501") + "hello"));
  auto out = padder.Pad(std::move(hello));
  // Client hello: long padding (to 900 bytes), command 0.
  EXPECT_EQ(ToHex(out[0].View().substr(16, 5)), "00" "000b" "0379");

  // The server's hello arrives on the other direction.
  buf::MultiBuffer sh;
  sh.push_back(Bytes(ServerHello(0x1302, true)));
  FilterTls(sh, ts);
  ASSERT_TRUE(ts.EnableKyte);

  // Not whole records: still padded with command 0.
  buf::MultiBuffer part;
  part.push_back(Bytes(Hex("1703030009") + "abc"));
  EXPECT_EQ(ToHex(padder.Pad(std::move(part))[0].View().substr(0, 1)), "00");
  EXPECT_TRUE(ts.Outbound.IsPadding);

  // Whole application-data records: the last block says "direct".
  buf::MultiBuffer app;
  app.push_back(Bytes(Hex("1703030003") + "def"));
  out = padder.Pad(std::move(app));
  EXPECT_EQ(ToHex(out[0].View().substr(0, 5)), "02" "0008" "037c");
  EXPECT_FALSE(ts.Outbound.IsPadding);
  EXPECT_TRUE(ts.Outbound.WriterDirectCopy);

  buf::MultiBuffer after;
  after.push_back(Bytes("raw"));
  EXPECT_EQ(Wire(padder.Pad(std::move(after))), "raw");
}

TEST(VisionWriter, PlainDataEndsWithCommandOneWhenTheFilterRunsOut) {
  TrafficState ts;
  ts.UserUUID = kUUID;
  Padder padder(ts, ts.Outbound, kDefaultSeed);
  std::vector<std::string> batches;
  for (int i = 0; i < 8 && ts.Outbound.IsPadding; ++i) {
    buf::MultiBuffer mb;
    mb.push_back(Bytes("GET"));
    mb.push_back(Bytes("tail"));
    std::string seen;
    for (const auto& b : padder.Pad(std::move(mb))) {
      if (!seen.empty()) seen += ",";
      const std::string_view v = b.View();
      seen += v == "tail" ? std::string(v) : ToHex(v.substr(i == 0 && seen.empty() ? 16 : 0, 1));
    }
    batches.push_back(seen);
  }
  // 8 packets to filter, two buffers per batch: the count is 6, 4, 2, then 0 at the fourth batch,
  // whose first buffer ends the padding and whose second goes out as it is.
  EXPECT_EQ(batches, (std::vector<std::string>{"00,00", "00,00", "00,00", "01,tail"}));
}

// Everything the writer produces, cut into pieces of every size the reader may meet, unpads to the
// payload written.
TEST(VisionRoundTrip, PadThenUnpadAcrossEveryCut) {
  std::mt19937 rng(7);
  std::vector<buf::MultiBuffer> batches;
  std::string payload;
  for (int i = 0; i < 9; ++i) {
    buf::MultiBuffer mb;
    for (int j = 0; j <= i % 3; ++j) {
      std::string s(i == 1 && j == 0 ? buf::Size : 1 + rng() % 700, '\0');  // a full buffer is reshaped
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      payload += s;
      mb.push_back(Bytes(s));
    }
    batches.push_back(std::move(mb));
  }
  TrafficState writer_state;
  writer_state.UserUUID = kUUID;
  Padder padder(writer_state, writer_state.Outbound, kDefaultSeed);
  std::string wire;
  for (auto& mb : batches) wire += Wire(padder.Pad(std::move(mb)));
  ASSERT_FALSE(writer_state.Outbound.IsPadding);
  ASSERT_GT(wire.size(), payload.size());

  auto unpad = [&](const std::vector<size_t>& cuts) {
    TrafficState reader_state;
    reader_state.UserUUID = kUUID;
    std::string got;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : wire.size();
      buf::MultiBuffer mb;  // long pieces span several buffers
      buf::MergeBytes(mb, std::span(reinterpret_cast<const uint8_t*>(wire.data()) + from, to - from));
      got += Wire(UnpadBatch(std::move(mb), reader_state, reader_state.Outbound));
      from = to;
    }
    return got;
  };
  // Two pieces, cut at every point after the first block's ID and header.
  for (size_t cut = 21; cut < wire.size(); cut += 1) {
    ASSERT_TRUE(unpad({cut}) == payload) << "cut at " << cut;
  }
  // Pieces of every size from 21 bytes up to 2 KiB.
  for (size_t size = 21; size <= 2048; ++size) {
    std::vector<size_t> cuts;
    for (size_t c = size; c < wire.size(); c += size) cuts.push_back(c);
    ASSERT_TRUE(unpad(cuts) == payload) << "pieces of " << size;
  }
}

TEST(VisionReader, CommandTwoSwitchesToDirectCopyAndPlainDataPassesThrough) {
  TrafficState ts;
  ts.UserUUID = kUUID;
  // A cut inside the block header must not end the padding.
  const std::string wire = Hex(kUUIDHex + "00 0002 0001") + "hi" + Hex("00") + Hex("02 0003 0000") + "end" + "raw";
  buf::MultiBuffer a;
  a.push_back(Bytes(wire.substr(0, 25)));  // ID, header, "hi", padding, first byte of the next header
  EXPECT_EQ(Wire(UnpadBatch(std::move(a), ts, ts.Outbound)), "hi");
  EXPECT_TRUE(ts.Outbound.WithinPaddingBuffers);
  buf::MultiBuffer b;
  b.push_back(Bytes(wire.substr(25)));
  EXPECT_EQ(Wire(UnpadBatch(std::move(b), ts, ts.Outbound)), "endraw");
  EXPECT_TRUE(ts.Outbound.ReaderDirectCopy);
  EXPECT_FALSE(ts.Outbound.WithinPaddingBuffers);

  // A peer that does not pad: the bytes pass unchanged.
  TrafficState plain;
  plain.UserUUID = kUUID;
  buf::MultiBuffer p;
  p.push_back(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(Wire(UnpadBatch(std::move(p), plain, plain.Outbound)), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(VisionReader, HostileLengthsSpanBuffersWithoutOverrun) {
  TrafficState ts;
  ts.UserUUID = kUUID;
  // Claims 65535 content bytes and 65535 padding bytes; delivers a little at a time.
  buf::MultiBuffer a;
  a.push_back(Bytes(Hex(kUUIDHex + "00 ffff ffff") + std::string(100, 'c')));
  EXPECT_EQ(Wire(UnpadBatch(std::move(a), ts, ts.Outbound)), std::string(100, 'c'));
  EXPECT_EQ(ts.Outbound.RemainingContent, 65535 - 100);
  EXPECT_TRUE(ts.Outbound.WithinPaddingBuffers);
  buf::MultiBuffer b;
  b.push_back(Bytes(std::string(8192, 'd')));
  EXPECT_EQ(buf::Len(UnpadBatch(std::move(b), ts, ts.Outbound)), 8192);
}

}  // namespace
}  // namespace kh::vless::vision
