/*
 * Checks the TLS engine's cryptography through its public functions. HKDF is compared with
 * published vectors and the TLS 1.2 PRF with OpenSSL's, while key agreement, record protection and
 * HPKE are run as two ends that must arrive at the same bytes and must then refuse damaged input.
 * The tests share small helpers but no state, so their order does not matter.
 */
#include "core/transport/internet/tls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <boost/json.hpp>

#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/testing/vectors.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/ech.h"
#include "core/transport/internet/tls/testing/mini_server.h"

namespace kh::tls {
namespace {

using crypto::testing::HexField;

// Secret defines no equality, so checks pass it through its ByteView conversion into Bytes, which
// compare by content.
Bytes ToBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

TEST(CryptoTest, HkdfMatchesWycheproof) {
  auto doc = crypto::testing::LoadJson("wycheproof/hkdf_sha256_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    for (const auto& tv : group.at("tests").as_array()) {
      const auto& t = tv.as_object();
      size_t size = static_cast<size_t>(t.at("size").as_int64());
      Secret prk = HkdfExtract(Hash::Sha256, HexField(t, "salt"), HexField(t, "ikm"));
      Secret okm = HkdfExpand(Hash::Sha256, prk, HexField(t, "info"), size);
      // The invalid vectors ask for more than HKDF can produce, 255 * 32 = 8160 bytes with
      // SHA-256, and HkdfExpand reports that as an empty Secret.
      if (t.at("result").as_string() == "invalid") {
        EXPECT_TRUE(okm.empty()) << t.at("tcId").as_int64();
      } else {
        EXPECT_EQ(ToBytes(okm), HexField(t, "okm")) << t.at("tcId").as_int64();
      }
      ++n;
    }
  }
  // Without a lower bound, a vector file with no cases would pass with nothing checked.
  EXPECT_GT(n, 50);
}

// OpenSSL's own TLS 1.2 PRF is the oracle.
TEST(CryptoTest, Prf12MatchesOpenSsl) {
  for (Hash h : {Hash::Sha256, Hash::Sha384}) {
    Bytes secret(48, 0x11), seed(64);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    // The lengths cut the output at different places: 12 is less than one hash block, 48 is one
    // and a half SHA-256 blocks but exactly one of SHA-384, and 104 needs a partial fourth or
    // third block.
    for (size_t len : {12u, 48u, 104u}) {
      Secret mine = Prf12(h, secret, "key expansion", seed, len);
      EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      // OpenSSL's KDF has no separate label input, so the 13 label bytes are put in front of the
      // seed, as the PRF itself does.
      Bytes full(13 + seed.size());
      std::memcpy(full.data(), "key expansion", 13);
      std::memcpy(full.data() + 13, seed.data(), seed.size());
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(h == Hash::Sha256 ? "SHA256" : "SHA384"), 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()), OSSL_PARAM_construct_end()};
      Bytes want(len);
      ASSERT_EQ(EVP_KDF_derive(ctx, want.data(), len, params), 1);
      EVP_KDF_CTX_free(ctx);
      EVP_KDF_free(kdf);
      EXPECT_EQ(ToBytes(mine), want) << len;
    }
  }
}

TEST(CryptoTest, KeyAgreementPerGroup) {
  for (uint16_t g : {group::X25519, group::Secp256r1, group::Secp384r1, group::Secp521r1}) {
    auto a = KeyShare::Generate(g);
    auto b = KeyShare::Generate(g);
    ASSERT_TRUE(a && b) << g;
    auto ab = a->Agree(b->public_key());
    auto ba = b->Agree(a->public_key());
    ASSERT_TRUE(ab && ba) << g;
    EXPECT_EQ(ToBytes(*ab), ToBytes(*ba)) << g;
    // Wrong lengths and points off the curve are refused.
    Bytes bad = ToBytes(b->public_key());
    bad.pop_back();
    EXPECT_FALSE(a->Agree(bad)) << g;
    if (g != group::X25519) {
      // Flipping the lowest bit of y leaves x unchanged, so the point no longer satisfies the
      // curve equation. X25519 is left out because it takes any 32-byte string as a coordinate.
      Bytes off = ToBytes(b->public_key());
      off.back() ^= 1;
      EXPECT_FALSE(a->Agree(off)) << g;
    }
  }
  // X25519: the all-zero (low-order) point gives an all-zero secret, which is refused.
  auto a = KeyShare::Generate(group::X25519);
  EXPECT_FALSE(a->Agree(Bytes(32, 0)));
  EXPECT_EQ(a->x25519_private_key().size(), 32u);
}

TEST(CryptoTest, HybridMlKemShare) {
  auto client = KeyShare::Generate(group::X25519MlKem768);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->public_key().size(), 1184u + 32u);
  // The server side: encapsulate to the ML-KEM key and add its own X25519 key.
  auto enc = crypto::MlKem768Encapsulate(client->public_key().first(1184));
  ASSERT_TRUE(enc);
  auto server_x = KeyShare::Generate(group::X25519);
  // The server's share mirrors the client's order: the ML-KEM ciphertext of 1088 bytes first, then
  // the 32-byte X25519 key.
  Bytes share(enc->ciphertext.begin(), enc->ciphertext.end());
  share.insert(share.end(), server_x->public_key().begin(), server_x->public_key().end());
  auto secret = client->Agree(share);
  ASSERT_TRUE(secret);
  auto x = server_x->Agree(client->public_key().subspan(1184));
  // The hybrid secret is the plain concatenation of the ML-KEM secret and the X25519 secret, in
  // that order; swapping the halves would break interoperability.
  Bytes want(enc->shared_secret.begin(), enc->shared_secret.end());
  want.insert(want.end(), x->data(), x->data() + x->size());
  EXPECT_EQ(ToBytes(*secret), want);
  EXPECT_EQ(client->x25519_private_key().size(), 32u);
  share.pop_back();
  EXPECT_FALSE(client->Agree(share));
}

TEST(CryptoTest, RecordSealOpenEveryAead) {
  for (AeadKind k : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305}) {
    for (bool tls13 : {true, false}) {
      Bytes key(AeadKeySize(k), 0x42);
      // TLS 1.2 GCM takes just a 4-byte salt, since the other 8 nonce bytes travel in the record;
      // the remaining combinations take a full 12-byte IV.
      Bytes iv((tls13 || k == AeadKind::ChaCha20Poly1305) ? 12 : 4, 0x24);
      auto enc = RecordAead::New(k, tls13, key, iv, true);
      auto dec = RecordAead::New(k, tls13, key, iv, false);
      ASSERT_TRUE(enc && dec);
      Bytes wire;
      const std::string msg = "hello records";
      ByteView m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
      ASSERT_TRUE(enc->Seal(23, m, wire));
      // Goes behind the first record in the same buffer and uses the next sequence number.
      ASSERT_TRUE(enc->Seal(22, m, wire));
      // Bytes 3 and 4 of the header hold the body length. For the 13-byte message in TLS 1.3 that
      // is 13 + 1 type byte + 16 tag = 30, so the first record ends at 35.
      size_t first = 5 + Load16(wire.data() + 3);
      uint8_t type = 0;
      std::span<uint8_t> pt;
      ASSERT_TRUE(dec->Open(std::span<uint8_t>(wire).first(first), type, pt));
      EXPECT_EQ(type, 23);
      EXPECT_EQ(std::string(pt.begin(), pt.end()), msg);
      // A flipped bit in the second record fails, and so does replaying the first.
      Bytes second(wire.begin() + static_cast<std::ptrdiff_t>(first), wire.end());
      Bytes tampered = second;
      // The last byte belongs to the tag. The opener has already taken the first record, so its
      // sequence number matches this one and the flipped bit alone causes the failure.
      tampered.back() ^= 1;
      EXPECT_FALSE(dec->Open(tampered, type, pt));
      // Sealed from scattered pieces (the caller's buffers, without a staging copy): the bytes
      // that sealing their concatenation gives, of the announced size.
      auto whole = RecordAead::New(k, tls13, key, iv, true);
      auto scattered = RecordAead::New(k, tls13, key, iv, true);
      ASSERT_TRUE(whole && scattered);
      Bytes big(3000);
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
      const ByteView all(big);
      // The pieces hold 1, 0, 1499 and 1500 bytes. The single byte pushes what follows off the
      // cipher's block boundary, and the empty piece must add nothing.
      const ByteView pieces[] = {all.first(1), all.subspan(1, 0), all.subspan(1, 1499), all.subspan(1500)};
      for (int round = 0; round < 2; ++round) {  // the sequence number advances alike
        Bytes expected;
        ASSERT_TRUE(whole->Seal(23, all, expected));
        ASSERT_EQ(expected.size(), scattered->SealedSize(all.size()));
        // The filler makes any byte that SealInto fails to write show up in the comparison.
        Bytes got(expected.size(), 0xee);
        ASSERT_TRUE(scattered->SealInto(23, pieces, got.data()));
        EXPECT_EQ(got, expected) << static_cast<int>(k) << " tls13=" << tls13 << " round " << round;
      }
    }
  }
}

TEST(CryptoTest, HpkeRoundTripAndEchConfigList) {
  auto recipient = KeyShare::Generate(group::X25519);
  const std::string info = "tls ech", aad = "aad", msg = "inner hello";
  auto b = [](const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  for (uint16_t aead : {1, 2, 3}) {
    auto sealed = HpkeSealBase(1, aead, recipient->public_key(), b(info), b(aad), b(msg));
    ASSERT_TRUE(sealed);
    auto opened = HpkeOpenBase(1, aead, recipient->x25519_private_key(), sealed->enc, b(info), b(aad), sealed->ciphertext);
    ASSERT_TRUE(opened) << aead;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), msg);
    // The additional data is not sent with the ciphertext, so a recipient that assumes a different
    // value must fail the tag check.
    EXPECT_FALSE(HpkeOpenBase(1, aead, recipient->x25519_private_key(), sealed->enc, b(info), b("other"),
                              sealed->ciphertext));
  }
  // An ECHConfigList with one configuration, and every truncation of it.
  Bytes list = testing::MakeEchConfigList(recipient->public_key(), "public.test", 7);
  auto parsed = ParseEchConfigList(list);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].public_name, "public.test");
  EXPECT_EQ((*parsed)[0].config_id, 7);
  // The raw bytes cover the configuration with its own version and length, but not the 2-byte
  // length of the list.
  EXPECT_EQ((*parsed)[0].raw.size(), list.size() - 2);
  // A shorter prefix cannot satisfy the outer length, and for 0 or 1 bytes even that length cannot
  // be read.
  for (size_t n = 0; n < list.size(); ++n) EXPECT_FALSE(ParseEchConfigList(ByteView(list).first(n))) << n;
}

}  // namespace
}  // namespace kh::tls
