/*
 * Checks the cipher against published vectors and then checks its buffer rules. The vector tests
 * compare hex text, so a mismatch prints readably. The fixture tests share one key, nonce and
 * 18-byte message, and cover in-place use, wiping after a bad tag, and refused sizes and overlaps.
 */
#include "core/common/crypto/xchacha20poly1305.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "core/common/crypto/testing/vectors.h"

namespace kh::crypto {
namespace {

using testing::Hex;
using testing::HexField;
using testing::ToHex;

// draft-irtf-cfrg-xchacha, section 2.2.1.
TEST(HChaCha20, DraftTestVector) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = Hex("000000090000004a0000000031415927");
  const auto subkey = HChaCha20(std::span<const uint8_t, 32>(key.data(), 32),
                                std::span<const uint8_t, 16>(nonce.data(), 16));
  EXPECT_EQ(ToHex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// Every Wycheproof case: valid ones seal to the expected bytes and open back; invalid ones
// (modified tags, wrong nonce sizes) are refused.
TEST(XChaCha20Poly1305, Wycheproof) {
  const auto doc = testing::LoadJson("wycheproof/xchacha20_poly1305_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      const auto& o = t.as_object();
      const auto id = o.at("tcId").as_int64();
      const auto key = HexField(o, "key"), iv = HexField(o, "iv"), aad = HexField(o, "aad");
      const auto msg = HexField(o, "msg"), ct = HexField(o, "ct"), tag = HexField(o, "tag");
      // The file keeps ciphertext and tag apart, while Open expects the tag right after the
      // ciphertext.
      std::vector<uint8_t> sealed = ct;
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      auto aead = XChaCha20Poly1305::Create(key);
      ASSERT_TRUE(aead.ok()) << id;
      const std::string result(o.at("result").as_string());
      // Opened before the expected result is looked at, as both branches need the outcome.
      auto opened = aead->Open(iv, sealed, aad);
      if (result == "valid") {
        ++valid;
        auto s = aead->Seal(iv, msg, aad);
        ASSERT_TRUE(s.ok()) << id << " " << s.error().String();
        EXPECT_EQ(ToHex(*s), ToHex(sealed)) << id;
        ASSERT_TRUE(opened.ok()) << id << " " << opened.error().String();
        EXPECT_EQ(ToHex(*opened), ToHex(msg)) << id;
      } else {
        ++invalid;
        EXPECT_FALSE(opened.ok()) << id;
        // Sealing is expected to fail only for a bad nonce size. In a case with a modified tag the
        // key, nonce and message are still usable, so Seal would succeed.
        if (iv.size() != XChaCha20Poly1305::kNonceSize) {
          EXPECT_FALSE(aead->Seal(iv, msg, aad).ok()) << id;
        }
      }
    }
  }
  // Guards against a loop that ran over too few cases, which would otherwise pass unnoticed.
  // Update the number together with the vector file.
  EXPECT_EQ(valid + invalid, 315);
}

class XChaChaBuffers : public ::testing::Test {
 protected:
  std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 0x42);
  std::vector<uint8_t> nonce_ = std::vector<uint8_t>(24, 0x07);
  std::vector<uint8_t> msg_ = testing::Hex("00112233445566778899aabbccddeeff0102");
  // Must stay declared after key_, since members are initialized in declaration order.
  XChaCha20Poly1305 aead_ = std::move(XChaCha20Poly1305::Create(key_).value());
};

TEST_F(XChaChaBuffers, InPlaceMatchesSeparateBuffers) {
  const auto expected = aead_.Seal(nonce_, msg_).value();
  std::vector<uint8_t> buf = msg_;
  // Room for the tag: 18 + 16 = 34 bytes, of which the first 18 are the input.
  buf.resize(msg_.size() + XChaCha20Poly1305::kTagSize);
  ASSERT_EQ(aead_.SealInto(buf, nonce_, std::span(buf).first(msg_.size())).value(), buf.size());
  EXPECT_EQ(buf, expected);
  ASSERT_EQ(aead_.OpenInto(buf, nonce_, buf).value(), msg_.size());
  // Only the first 18 bytes are compared, because buf keeps its 34 bytes after opening.
  EXPECT_TRUE(std::equal(msg_.begin(), msg_.end(), buf.begin()));
}

TEST_F(XChaChaBuffers, FailedOpenLeavesNoPlaintext) {
  auto sealed = aead_.Seal(nonce_, msg_).value();
  // The last byte belongs to the tag, so the ciphertext itself is intact and decrypts to the real
  // message before the check fails.
  sealed.back() ^= 1;
  // The 0xEE fill makes the zeros below prove a wipe rather than an untouched buffer.
  std::vector<uint8_t> out(msg_.size(), 0xEE);
  auto r = aead_.OpenInto(out, nonce_, sealed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "XChaCha20-Poly1305: message authentication failed");
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(XChaChaBuffers, RefusesBadSizesAndOverlap) {
  EXPECT_FALSE(XChaCha20Poly1305::Create(std::vector<uint8_t>(31)).ok());
  // One byte short: 18 + 16 - 1 = 33.
  std::vector<uint8_t> small(msg_.size() + XChaCha20Poly1305::kTagSize - 1);
  EXPECT_FALSE(aead_.SealInto(small, nonce_, msg_).ok());
  EXPECT_FALSE(aead_.OpenInto(small, nonce_, std::span(small).first(15)).ok());
  std::vector<uint8_t> buf(64);
  // The output has 63 bytes and needs 20 + 16 = 36, so size is no reason to refuse; the one-byte
  // shift against the input is.
  EXPECT_FALSE(aead_.SealInto(std::span(buf).subspan(1), nonce_, std::span(buf).first(20)).ok());
}

}  // namespace
}  // namespace kh::crypto
