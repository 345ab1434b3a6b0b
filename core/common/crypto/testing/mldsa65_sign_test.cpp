#include "core/common/crypto/testing/mldsa65_sign.h"

#include <gtest/gtest.h>

#include <array>

#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mldsa65.h"
#include "core/common/crypto/testing/vectors.h"

namespace kh::crypto::testing {
namespace {

// Byte i is (start + i * step) mod 256, as in mldsa65_sign_kat.mjs.
std::vector<uint8_t> Pattern(std::size_t len, int start, int step) {
  std::vector<uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = uint8_t(start + int(i) * step);
  return v;
}

std::array<uint8_t, kMlDsa65SeedSize> Seed(int start) {
  std::array<uint8_t, kMlDsa65SeedSize> s;
  const auto p = Pattern(s.size(), start, 1);
  std::copy(p.begin(), p.end(), s.begin());
  return s;
}

std::string Sha3Hex(std::span<const uint8_t> b) { return ToHex(Sha3_256(b)); }

// Known answers from an independent implementation (@noble/post-quantum, printed by
// mldsa65_sign_kat.mjs): public key, private key and deterministic signature, as SHA3-256 digests.
// The cases cover the empty message, the 64-byte message REALITY signs, a long message, and
// contexts of 0, 1, 16 and 255 bytes.
struct KnownAnswer {
  int seed_start;
  std::size_t msg_len;
  int msg_start;
  std::size_t ctx_len;
  int ctx_start;
  const char* public_key;
  const char* private_key;
  const char* signature;
};
constexpr KnownAnswer kKnownAnswers[] = {
    {0, 0, 0, 0, 0,
     "1800725067e388d837d911fe4f66101cc1961b1bb755030dc574272cfb00013f",
     "4ecfbd119980b1090a7feda39c225539ffa3ef3ff673b239b60189bfd4541170",
     "3d898cfb0bf18f60808db6bbd64e4924ce76b1e5459b8d27c0efabdb147fe103"},
    {1, 1, 97, 0, 0,
     "2fe3c3c8e3751136ef8d17166c2e7a0732b679ca76d3ec2a0632cec54ab58f16",
     "062b2074656eb96727d94624f433a42ffa751f8df9552774acdb2c58c7498d98",
     "ce0c4804f009d812d282b4797a83892048d4488957809637c9a0a7ac67f37d53"},
    {2, 64, 7, 0, 0,
     "211d8b28329bce2044d31866c60a3db720cc32d0c5f07157c531237ecedf7eac",
     "6236af9b4d0e4bfb74a7d4493c51fe546400cf12884f88faa102ac6dd2d915d1",
     "04b956a278e96bb0a8a5b48771af4745334251dd4f5efe0a113ce7014900ad77"},
    {3, 64, 7, 1, 255,
     "2784121dee643e6bf649882961bc3696c57d3273f79497db6801a82ff2295107",
     "110b7cbd0a7e9e8d2404cf7b199da8d11599f242b02687f03df0a8ca2bc23afa",
     "91347d3cecd473fd0ed2d9292e360a90a44e1557d3eec50b329c495d43b7a666"},
    {4, 1000, 3, 16, 16,
     "335dbecee178b47654fc32360c5d8b1eb29bb2ff84285c0b8a6e7cd5c417918d",
     "a3c9402e2ed2e463ac1327b4edc3cc58661e9853a5e99432ff7d04cb3c268df9",
     "62ca98443527e43507f726ee0d681ac7f783ee9405efc469afe7eea7aca63d88"},
    {5, 33, 128, 255, 1,
     "e5cba7a76e482740e5f1919f2103d0800c05ae73a4e0331a22104810876496d5",
     "2ae713fac138577f1a5f40cb82a88c89b4c59d652372f31c1681bb8439aff882",
     "ca9da27d003d40b283a4767212ac4c70840fac66170423c2cd80d2cf0c2ba6d3"},
};

// Key generation and signing agree byte for byte with the independent implementation, and the
// project's verifier accepts every signature.
TEST(MlDsa65Sign, KnownAnswersAndVerifierAgree) {
  for (const auto& k : kKnownAnswers) {
    SCOPED_TRACE(::testing::Message() << "seed " << k.seed_start << ", message " << k.msg_len << ", context "
                                    << k.ctx_len);
    const auto seed = Seed(k.seed_start);
    const auto msg = Pattern(k.msg_len, k.msg_start, 3), ctx = Pattern(k.ctx_len, k.ctx_start, 5);
    const auto kp = MlDsa65KeyFromSeed(seed);
    EXPECT_EQ(Sha3Hex(kp.public_key), k.public_key);
    EXPECT_EQ(Sha3Hex(kp.private_key), k.private_key);
    auto sig = MlDsa65Sign(kp.private_key, msg, ctx);
    ASSERT_TRUE(sig.ok()) << sig.error().String();
    EXPECT_EQ(Sha3Hex(*sig), k.signature);
    auto v = MlDsa65Verify(kp.public_key, msg, *sig, ctx);
    EXPECT_TRUE(v.ok()) << v.error().String();
  }
}

// One flipped bit anywhere in the message, context, signature (its challenge, response and hint
// parts) or public key makes the signature fail.
TEST(MlDsa65Sign, AnyFlippedBitFails) {
  const auto kp = MlDsa65KeyFromSeed(Seed(9));
  const auto msg = Pattern(64, 1, 7), ctx = Pattern(3, 2, 1);
  const auto sig = MlDsa65Sign(kp.private_key, msg, ctx);
  ASSERT_TRUE(sig.ok());
  ASSERT_TRUE(MlDsa65Verify(kp.public_key, msg, *sig, ctx).ok());
  struct Flip {
    const char* what;
    int which;  // 0 message, 1 context, 2 signature, 3 public key
    std::size_t byte;
  };
  const Flip flips[] = {
      {"message first byte", 0, 0},          {"message last byte", 0, 63},
      {"context", 1, 2},                     {"signature challenge", 2, 0},
      {"signature response", 2, 48 + 1000}, {"signature hints", 2, kMlDsa65SignatureSize - 1},
      {"public key rho", 3, 5},              {"public key t1", 3, 1000},
  };
  for (const auto& f : flips) {
    SCOPED_TRACE(f.what);
    auto m = msg, c = ctx, s = *sig, p = kp.public_key;
    std::vector<uint8_t>* target[] = {&m, &c, &s, &p};
    (*target[f.which])[f.byte] ^= 0x01;
    EXPECT_FALSE(MlDsa65Verify(p, m, s, c).ok());
  }
  // Another key's public key and a missing context fail too.
  EXPECT_FALSE(MlDsa65Verify(MlDsa65KeyFromSeed(Seed(10)).public_key, msg, *sig, ctx).ok());
  EXPECT_FALSE(MlDsa65Verify(kp.public_key, msg, *sig).ok());
}

TEST(MlDsa65Sign, RefusesBadInputs) {
  const auto kp = MlDsa65KeyFromSeed(Seed(0));
  const std::vector<uint8_t> long_context(256, 1);
  EXPECT_FALSE(MlDsa65Sign(kp.private_key, {}, long_context).ok());
  EXPECT_FALSE(MlDsa65Sign(std::span(kp.private_key).first(kMlDsa65PrivateKeySize - 1), {}).ok());
}

}  // namespace
}  // namespace kh::crypto::testing
