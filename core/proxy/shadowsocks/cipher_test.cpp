// Expected values from Python: hashlib.md5 for the key chain, cryptography's HKDF(SHA1), AESGCM
// and ChaCha20Poly1305 for the subkeys and seals.
#include "core/proxy/shadowsocks/cipher.h"

#include <gtest/gtest.h>

#include "core/proxy/shadowsocks/config.h"
#include "core/proxy/vless/testing.h"

namespace kh::shadowsocks {
namespace {

using vless::testing::Hex;
using vless::testing::ToHex;

// Hex returns a std::string, while the cipher functions take spans of uint8_t, hence the copy.
std::vector<uint8_t> Bytes(std::string_view hex) {
  const std::string b = Hex(hex);
  return {b.begin(), b.end()};
}

// Sixteen bytes need one MD5 and 32 need two. Both results begin with the same 16 bytes, since a
// longer key only appends the hash of the previous digest and the password.
TEST(ShadowsocksCipher, PasswordKeyIsTheMd5Chain) {
  EXPECT_EQ(ToHex(PasswordKey("password", 16)), "5f933566e6a228758725650790720349");
  EXPECT_EQ(ToHex(PasswordKey("password", 32)), "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317");
}

// The salt is the bytes 0 to 31. The second check uses its first 16 with a 16-byte key, which also
// shows that the subkey takes its length from the key and not from the hash.
TEST(ShadowsocksCipher, SubkeyIsHkdfSha1OfTheSalt) {
  std::vector<uint8_t> salt(32);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(ToHex(Subkey(PasswordKey("password", 32), salt)),
            "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f");
  EXPECT_EQ(ToHex(Subkey(PasswordKey("password", 16), std::span(salt).first(16))), "ed13f9dcbce3bf09cf6db6309375bdf5");
}

TEST(ShadowsocksCipher, SealsWithACountingNonce) {
  struct Case {
    CipherType type;
    std::string subkey;
    std::vector<std::string> seals;  // of "hello" with nonce 0, 1, ...
  };
  const Case cases[] = {
      {CipherType::AES_256_GCM, "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f",
       {"16c0ffcf8ae482f49d9163d9edc68fdca31c0c71b8", "9d45b3194573671c53431294750d0362127bcf8679"}},
      {CipherType::AES_128_GCM, "ed13f9dcbce3bf09cf6db6309375bdf5", {"344b87186f8806a20f8eeaee0848f4f6a8f4613f79"}},
      {CipherType::CHACHA20_POLY1305, "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f",
       {"", "e8adc7498c0ff41f578989fe0c5ded753038d91134"}},
  };
  const std::string_view hello = "hello";
  for (const auto& c : cases) {
    // Sealer and opener have separate counters that both start at 0. They stay in step because
    // each seal is opened exactly once, in order.
    auto sealer = Aead::New(c.type, Bytes(c.subkey));
    auto opener = Aead::New(c.type, Bytes(c.subkey));
    ASSERT_TRUE(sealer.ok() && opener.ok());
    // Every pass moves both counters on by one, so an entry's position in the list is the nonce it
    // is sealed under.
    for (const auto& want : c.seals) {
      // 5 + 16 = 21 bytes is the smallest output Seal accepts for "hello", and the 42 hex digits
      // of an expected seal.
      std::array<uint8_t, 5 + kTagSize> out{};
      auto n = (*sealer)->Seal(out, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      ASSERT_TRUE(n.ok());
      if (!want.empty()) EXPECT_EQ(ToHex(out), want) << int(c.type);
      std::array<uint8_t, 5> plain{};
      ASSERT_TRUE((*opener)->Open(plain, out).ok());
      EXPECT_EQ(std::string(plain.begin(), plain.end()), hello);
    }
  }
}

// Runs over all four AEAD types, so the OpenSSL class and the XChaCha one must report a bad tag
// with the same words.
TEST(ShadowsocksCipher, OpenRefusesATamperedSeal) {
  for (CipherType t : {CipherType::AES_128_GCM, CipherType::AES_256_GCM, CipherType::CHACHA20_POLY1305,
                       CipherType::XCHACHA20_POLY1305}) {
    std::vector<uint8_t> key(KeySize(t), 7);
    auto a = Aead::New(t, key);
    auto b = Aead::New(t, key);
    ASSERT_TRUE(a.ok() && b.ok());
    std::array<uint8_t, 3 + kTagSize> sealed{};
    const uint8_t msg[3] = {1, 2, 3};
    ASSERT_TRUE((*a)->Seal(sealed, msg).ok());
    // Flips one bit in the second of three ciphertext bytes and leaves the tag alone. Key and
    // nonce agree on both sides, so this change is the only reason for Open to fail.
    sealed[1] ^= 1;
    std::array<uint8_t, 3> out{};
    auto r = (*b)->Open(out, sealed);
    ASSERT_FALSE(r.ok());
    // Searches within the text, so the error may carry more around these words.
    EXPECT_NE(r.error().String().find("message authentication failed"), std::string::npos) << r.error().String();
  }
}

// Method names match in any letter case, with several spellings for one cipher. Names outside the
// table's ciphers give Unknown, for which KeySize is 0 and Client::New fails.
TEST(ShadowsocksCipher, MethodNames) {
  const std::pair<std::string_view, CipherType> cases[] = {
      {"aes-128-gcm", CipherType::AES_128_GCM},          {"AEAD_AES_128_GCM", CipherType::AES_128_GCM},
      {"AES-256-GCM", CipherType::AES_256_GCM},          {"aead_aes_256_gcm", CipherType::AES_256_GCM},
      {"chacha20-poly1305", CipherType::CHACHA20_POLY1305}, {"aead_chacha20_poly1305", CipherType::CHACHA20_POLY1305},
      {"ChaCha20-IETF-Poly1305", CipherType::CHACHA20_POLY1305},
      {"xchacha20-poly1305", CipherType::XCHACHA20_POLY1305}, {"aead_xchacha20_poly1305", CipherType::XCHACHA20_POLY1305},
      {"xchacha20-ietf-poly1305", CipherType::XCHACHA20_POLY1305}, {"none", CipherType::NONE},
      {"Plain", CipherType::NONE},                        {"aes-192-gcm", CipherType::Unknown},
      {"rc4-md5", CipherType::Unknown},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(CipherOf(name), type) << name;
  // Unlike the names above, the 2022 test depends on letter case. This matters at registration,
  // where its answer picks the implementation.
  EXPECT_TRUE(Is2022Method("2022-blake3-aes-128-gcm"));
  EXPECT_FALSE(Is2022Method("2022-BLAKE3-AES-128-GCM"));
  EXPECT_EQ(SaltSize(CipherType::AES_256_GCM), 32u);
  EXPECT_EQ(SaltSize(CipherType::AES_128_GCM), 16u);
}

}  // namespace
}  // namespace kh::shadowsocks
