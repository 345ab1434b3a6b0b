/*
 * Checks the permutation and the sponges against fixed known values, and the sponges against
 * OpenSSL on random data. OpenSslDigest supplies the expected bytes, and both sides are compared
 * as hex strings. CheckStreamingAgainstOpenSsl goes furthest, since it splits the input and the
 * output at random points before comparing the whole stream. The random generators have fixed
 * seeds, so a failing case comes back on the next run.
 */
#include "core/common/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "core/common/crypto/testing/vectors.h"

namespace kh::crypto {
namespace {

using testing::Bytes;
using testing::ToHex;

// OpenSSL's one-shot digest (fixed output length for SHAKE): the oracle for everything below.
std::vector<uint8_t> OpenSslDigest(const EVP_MD* md, std::span<const uint8_t> data,
                                   std::size_t out_len) {
  std::vector<uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  // SHAKE has no single digest size, so it needs the XOF call, which takes the wanted length.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned n = 0;
    // This call writes the digest's full size whatever out_len says, so out_len must match the
    // hash: 32 for SHA3-256 and 64 for SHA3-512.
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Keccak, PermutationOfZeroStateMatchesReference) {
  std::array<uint64_t, 25> s{};
  KeccakF1600(s);
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ull);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478Aull);
  EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249ull);
}

TEST(Keccak, KnownAnswers) {
  EXPECT_EQ(ToHex(Sha3_256({})),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(ToHex(Sha3_256(Bytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(ToHex(Sha3_512(Bytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  std::array<uint8_t, 32> out;
  Shake128Oneshot({}, out);
  EXPECT_EQ(ToHex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256Oneshot({}, out);
  EXPECT_EQ(ToHex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Input lengths around the rate boundaries of all four sponges (72, 136, 168).
const std::size_t kLengths[] = {0,   1,   71,  72,  73,  135, 136,  137,
                                167, 168, 169, 335, 336, 504, 1000, 4099};

TEST(Keccak, Sha3MatchesOpenSsl) {
  std::mt19937 rng(1);
  for (std::size_t len : kLengths) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    EXPECT_EQ(ToHex(Sha3_256(data)), ToHex(OpenSslDigest(EVP_sha3_256(), data, 32))) << len;
    EXPECT_EQ(ToHex(Sha3_512(data)), ToHex(OpenSslDigest(EVP_sha3_512(), data, 64))) << len;
  }
}

// Absorbs in random pieces and squeezes in random steps; every prefix of the stream must equal
// OpenSSL's fixed-length output of that length.
template <typename Sponge>
void CheckStreamingAgainstOpenSsl(const EVP_MD* md, uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t len : kLengths) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<uint8_t> data(len);
      for (auto& b : data) b = uint8_t(rng());
      Sponge sponge;
      for (std::size_t off = 0; off < len;) {
        // A piece can be empty, or at up to 299 bytes longer than either SHAKE rate, so Absorb
        // meets zero-length, partial and block-crossing input. An empty piece leaves off unchanged
        // and the loop draws again.
        std::size_t piece = std::min<std::size_t>(len - off, rng() % 300);
        sponge.Absorb(std::span(data).subspan(off, piece));
        off += piece;
      }
      // Between 1 and 3000 bytes, so the longest streams run through 17 full SHAKE128 blocks and
      // into an eighteenth.
      const std::size_t total = 1 + rng() % 3000;
      std::vector<uint8_t> stream(total);
      for (std::size_t off = 0; off < total;) {
        // Steps of 0 to 400 bytes, so some are empty, some cross several blocks.
        std::size_t step = std::min<std::size_t>(total - off, rng() % 401);
        sponge.Squeeze(std::span(stream).subspan(off, step));
        off += step;
      }
      ASSERT_EQ(ToHex(stream), ToHex(OpenSslDigest(md, data, total)))
          << "input " << len << " output " << total;
    }
  }
}

TEST(Keccak, StreamingShake128MatchesOpenSslPrefixes) {
  CheckStreamingAgainstOpenSsl<Shake128>(EVP_shake128(), 2);
}

TEST(Keccak, StreamingShake256MatchesOpenSslPrefixes) {
  CheckStreamingAgainstOpenSsl<Shake256>(EVP_shake256(), 3);
}

TEST(Keccak, ResetStartsOver) {
  Shake128 s;
  s.Absorb(Bytes("something else"));
  std::array<uint8_t, 16> junk;
  s.Squeeze(junk);
  // The squeeze above has closed the input, so Reset must clear that flag as well as the lanes and
  // the position; otherwise the next squeeze would skip the padding. The expected value is the
  // first 16 bytes of the empty-input SHAKE128 answer above.
  s.Reset();
  std::array<uint8_t, 16> out;
  s.Squeeze(out);
  EXPECT_EQ(ToHex(out), "7f9c2ba4e88f827d616045507605853e");
}

}  // namespace
}  // namespace kh::crypto
