/*
 * Runs the ML-DSA-65 verifier over the Wycheproof vectors and compares each outcome with the
 * recorded one, then takes one valid signature and shows that it fails for a changed message or
 * context.
 */
#include "core/common/crypto/mldsa65.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/common/crypto/testing/vectors.h"

namespace kh::crypto {
namespace {

using testing::Hex;
using testing::HexField;

// Every Wycheproof ML-DSA-65 verification case: valid signatures (with empty, short and
// 255-byte contexts, boundary and many-step cases) verify; modified signatures, norm
// violations, bad hint encodings, wrong lengths and over-long contexts do not.
TEST(MlDsa65, WycheproofVerify) {
  const auto doc = testing::LoadJson("wycheproof/mldsa_65_verify_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    const auto pk = Hex(group.at("publicKey").as_string());
    for (const auto& t : group.at("tests").as_array()) {
      const auto& o = t.as_object();
      const auto id = o.at("tcId").as_int64();
      const bool want = o.at("result").as_string() == "valid";
      auto r = MlDsa65Verify(pk, HexField(o, "msg"), HexField(o, "sig"), HexField(o, "ctx"));
      const auto* comment = o.if_contains("comment");
      EXPECT_EQ(r.ok(), want) << id << " " << (comment ? comment->as_string().c_str() : "") << ": "
                              << (r.ok() ? std::string("verified") : r.error().String());
      (want ? valid : invalid)++;
    }
  }
  // The exact total catches a file that was cut short or replaced, and the two checks after it
  // make sure that both outcomes were exercised.
  EXPECT_EQ(valid + invalid, 210);
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(MlDsa65, MessageAndContextAreBound) {
  const auto doc = testing::LoadJson("wycheproof/mldsa_65_verify_test.json");
  const auto& group = doc.at("testGroups").as_array().at(0);
  const auto pk = Hex(group.at("publicKey").as_string());
  const auto& first = group.at("tests").as_array().at(0).as_object();
  // The rest of the test builds on this vector: it must be valid, have a message with at least one
  // byte and verify under the empty default context. Without that, the failures expected below
  // would prove nothing.
  ASSERT_EQ(first.at("result").as_string(), "valid");
  const auto msg = HexField(first, "msg"), sig = HexField(first, "sig");
  ASSERT_TRUE(MlDsa65Verify(pk, msg, sig).ok());
  auto other = msg;
  other.back() ^= 1;
  EXPECT_FALSE(MlDsa65Verify(pk, other, sig).ok());
  const uint8_t ctx[] = {1};
  EXPECT_FALSE(MlDsa65Verify(pk, msg, sig, ctx).ok());
}

}  // namespace
}  // namespace kh::crypto
