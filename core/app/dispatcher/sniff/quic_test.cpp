#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/dispatcher/sniff/quic_initial.h"
#include "core/app/dispatcher/sniff/testing/quic_packets.h"
#include "core/app/dispatcher/sniff/sniff.h"

namespace kh::sniff {
namespace {

using testing::Hex;
using testing::kCryptoFrame;
using testing::kDCID;
using testing::RFCClientInitial;
using testing::SealInitial;

template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

TEST(QuicInitialKeys, MatchRFC9001AppendixA) {
  auto k = quic::ClientInitialKeys(quic::kVersion1, kDCID);
  ASSERT_TRUE(k);
  EXPECT_EQ(V(k->secret), Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(V(k->key), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(V(k->iv), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(V(k->hp), Hex("9f50449e04a0e810283a1e9933adedd2"));
  // Header protection of Appendix A.2: sample and the mask it gives.
  auto sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  auto mask = quic::HeaderProtectionMask(k->hp, std::span<const uint8_t, 16>(sample.data(), 16));
  ASSERT_TRUE(mask);
  EXPECT_EQ(V(*mask), Hex("437b9aec36"));
  EXPECT_FALSE(quic::ClientInitialKeys(0x00000002, kDCID));
  EXPECT_TRUE(quic::ClientInitialKeys(quic::kVersionDraft29, kDCID));
}


TEST(SniffQUIC, RFC9001ClientInitial) {
  auto pkt = RFCClientInitial();
  ASSERT_EQ(pkt.size(), 1200u);
  // The protected header and the first ciphertext bytes (the sample) are the RFC's.
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 22),
            Hex("c000000001088394c8f03e5157080000449e7b9aec34"));
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 22, pkt.begin() + 38),
            Hex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  auto r = SniffQUIC(pkt);
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->Protocol(), "quic");
  EXPECT_EQ(r->Domain(), "example.com");
}

TEST(SniffQUIC, EveryPrefixIsUndecided) {
  auto pkt = RFCClientInitial();
  for (size_t n = 0; n < pkt.size(); ++n) {
    auto r = SniffQUIC(std::span(pkt).first(n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_TRUE(IsNoClue(r.error()) || IsNeedMoreData(r.error())) << n << ": " << r.error().String();
  }
}

// A ClientHello split over two CRYPTO frames in two Initial packets (draft-29), the second
// carrying the first half: gathered by offset, answered need-more-data until both are present.
TEST(SniffQUIC, CryptoFramesAcrossPackets) {
  const std::vector<uint8_t> hello(kCryptoFrame.begin() + 4, kCryptoFrame.end());
  const size_t half = 100;
  auto frame = [&](size_t off, size_t len) {
    std::vector<uint8_t> f = {0x06, static_cast<uint8_t>(0x40 | off >> 8), static_cast<uint8_t>(off),
                              static_cast<uint8_t>(0x40 | len >> 8), static_cast<uint8_t>(len)};
    f.insert(f.end(), hello.begin() + static_cast<ptrdiff_t>(off),
             hello.begin() + static_cast<ptrdiff_t>(off + len));
    return f;
  };
  auto dcid = Hex("0011223344556677");
  // Second half first, with a PING and an ACK (largest 0, delay 0, 1 range, first 0, gap 0, len 0).
  auto second_frames = frame(half, hello.size() - half);
  second_frames.insert(second_frames.begin(), {0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  auto p1 = SealInitial(quic::kVersionDraft29, dcid, 0, second_frames, 400);
  auto p2 = SealInitial(quic::kVersionDraft29, dcid, 1, frame(0, half), 400);

  auto only_second = SniffQUIC(p1);
  ASSERT_FALSE(only_second.ok());
  EXPECT_TRUE(IsNeedMoreData(only_second.error())) << only_second.error().String();

  std::vector<uint8_t> both = p1;
  both.insert(both.end(), 20, 0x00);  // datagram padding after the packet
  both.insert(both.end(), p2.begin(), p2.end());
  auto r = SniffQUIC(both);
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->Protocol(), "quic");
  EXPECT_EQ(r->Domain(), "example.com");
  for (size_t n = 0; n < both.size(); ++n) {
    auto pr = SniffQUIC(std::span(both).first(n));
    ASSERT_FALSE(pr.ok()) << n;
    ASSERT_TRUE(IsNoClue(pr.error()) || IsNeedMoreData(pr.error())) << n;
  }
}

TEST(SniffQUIC, Rejections) {
  auto pkt = RFCClientInitial();
  auto text = [](const Result<ContentResult>& r) { return r.ok() ? r->Domain() : r.error().String(); };
  EXPECT_TRUE(IsNoClue(SniffQUIC({}).error()));

  auto short_header = pkt;
  short_header[0] = 0x43;
  EXPECT_EQ(text(SniffQUIC(short_header)), "app/dispatcher: not initial packet");

  auto v2 = pkt;
  v2[4] = 0x02;
  EXPECT_EQ(text(SniffQUIC(v2)), "app/dispatcher: not quic");

  auto no_fixed_bit = pkt;
  no_fixed_bit[0] &= static_cast<uint8_t>(~0x40);
  EXPECT_EQ(text(SniffQUIC(no_fixed_bit)), "app/dispatcher: not initial packet");

  auto handshake_type = pkt;
  handshake_type[0] |= 0x20;
  EXPECT_EQ(text(SniffQUIC(handshake_type)), "app/dispatcher: not initial packet");

  auto tampered = pkt;
  tampered[500] ^= 1;
  EXPECT_EQ(text(SniffQUIC(tampered)), "app/dispatcher: not initial packet");

  // A STREAM frame has no place in an Initial packet.
  auto stream = SealInitial(quic::kVersion1, kDCID, 0, {0x08, 0x00, 0x01, 0xaa}, 100);
  EXPECT_EQ(text(SniffQUIC(stream)), "app/dispatcher: not initial packet");

  // A CRYPTO frame at an offset far beyond any ClientHello is ignored, not allocated.
  auto far = SealInitial(quic::kVersion1, kDCID, 0,
                         {0x06, 0xc0, 0, 0, 0, 0x10, 0, 0, 0, 0x01, 0xaa}, 100);
  EXPECT_TRUE(IsNeedMoreData(SniffQUIC(far).error()));
}

}  // namespace
}  // namespace kh::sniff
