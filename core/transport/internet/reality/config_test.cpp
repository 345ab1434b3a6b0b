/*
 * Checks the settings from JSON text to built Config, and the two text helpers beneath them. The
 * parameterised suite feeds one JSON object per case through the build helper and compares only
 * success or a part of the error text. The plain tests then look at the values themselves: decoded
 * keys and IDs, defaults, spider ranges and Base64 bytes.
 */
#include "core/transport/internet/reality/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/transport/internet/reality/test_util.h"

namespace kh::reality {
namespace {

using ::testing::HasSubstr;

// 43 characters that decode to 32 bytes.
const std::string kKey = std::string(42, 'A') + "E";

// The name becomes part of the test's name, so it must be unique and made of letters and digits
// only.
struct SettingsCase {
  const char* name;
  std::string json;
  std::string error;  // empty: builds
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, Checks) {
  const auto& c = GetParam();
  auto built = testing::BuildSettings(c.json);
  if (c.error.empty()) {
    ASSERT_TRUE(built.ok()) << built.error().String();
  } else {
    // A substring is enough, since the full error text may carry more than the message under test.
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().String(), HasSubstr(c.error));
  }
}

// Each case changes one thing against a valid minimal object. ShortKey's 40 characters decode to
// 30 bytes instead of 32; StandardAlphabetKey has the right 43 characters but uses "+", which the
// URL-safe alphabet lacks; "AAAA" is valid Base64 but only 3 bytes. Mldsa65VerifyGood shows that
// only the size of that key is checked at this stage. ServerForm has no usable client key either,
// yet must report the server form, which fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Reality, SettingsTest,
    ::testing::Values(
        SettingsCase{"Minimal", R"({"publicKey":")" + kKey + R"("})", ""},
        SettingsCase{"PasswordAlone", R"({"password":")" + kKey + R"("})", ""},
        SettingsCase{"PasswordWinsOverBadPublicKey", R"({"publicKey":"bad","password":")" + kKey + R"("})", ""},
        SettingsCase{"NoKey", R"({"serverName":"a.test"})", "empty \"password\""},
        SettingsCase{"PaddedKey", R"({"publicKey":")" + kKey + R"(="})", "invalid \"password\": " + kKey + "="},
        SettingsCase{"ShortKey", R"({"publicKey":")" + std::string(40, 'A') + R"("})", "invalid \"password\""},
        SettingsCase{"StandardAlphabetKey", R"({"publicKey":")" + std::string(42, '+') + R"(A"})", "invalid \"password\""},
        SettingsCase{"FingerprintAnyCase", R"({"publicKey":")" + kKey + R"(","fingerprint":"Firefox"})", ""},
        SettingsCase{"FingerprintUnsafe", R"({"publicKey":")" + kKey + R"(","fingerprint":"unsafe"})",
                     "invalid \"fingerprint\": unsafe"},
        SettingsCase{"FingerprintPlainClient", R"({"publicKey":")" + kKey + R"(","fingerprint":"helloplain"})",
                     "invalid \"fingerprint\": helloplain"},
        SettingsCase{"FingerprintUnknown", R"({"publicKey":")" + kKey + R"(","fingerprint":"netscape"})",
                     "unknown \"fingerprint\": netscape"},
        SettingsCase{"ServerNames", R"({"publicKey":")" + kKey + R"(","serverNames":["a.test"]})",
                     "non-empty \"serverNames\", please use \"serverName\" instead"},
        SettingsCase{"ShortIds", R"({"publicKey":")" + kKey + R"(","shortIds":["ab"]})",
                     "non-empty \"shortIds\", please use \"shortId\" instead"},
        SettingsCase{"ShortIdFull", R"({"publicKey":")" + kKey + R"(","shortId":"0123456789abcdef"})", ""},
        SettingsCase{"ShortIdTooLong", R"({"publicKey":")" + kKey + R"(","shortId":"0123456789abcdef01"})",
                     "too long \"shortId\": 0123456789abcdef01"},
        SettingsCase{"ShortIdOdd", R"({"publicKey":")" + kKey + R"(","shortId":"abc"})", "invalid \"shortId\": abc"},
        SettingsCase{"ShortIdNotHex", R"({"publicKey":")" + kKey + R"(","shortId":"zz"})", "invalid \"shortId\": zz"},
        SettingsCase{"Mldsa65VerifyBad", R"({"publicKey":")" + kKey + R"(","mldsa65Verify":"AAAA"})",
                     "invalid \"mldsa65Verify\": AAAA"},
        SettingsCase{"Mldsa65VerifyGood",
                     R"({"publicKey":")" + kKey + R"(","mldsa65Verify":")" +
                         testing::EncodeBase64RawUrl(Bytes(1952, 7)) + R"("})",
                     ""},
        SettingsCase{"SpiderXRelative", R"({"publicKey":")" + kKey + R"(","spiderX":"index.html"})",
                     "invalid \"spiderX\": index.html"},
        SettingsCase{"ServerForm", R"({"target":"example.com:443","privateKey":")" + kKey + R"("})",
                     "server form"},
        SettingsCase{"ServerFormOldName", R"({"dest":"example.com:443","publicKey":")" + kKey + R"("})",
                     "server form"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealitySettings, BuiltValues) {
  auto built = testing::BuildSettings(R"({"publicKey":")" + kKey +
                                      R"(","shortId":"ab","serverName":"site.test","show":true})");
  ASSERT_TRUE(built.ok()) << built.error().String();
  const Config& c = **built;
  // The two digits fill the first byte and the remaining seven stay zero.
  EXPECT_EQ(c.ShortId, (std::array<uint8_t, 8>{0xab, 0, 0, 0, 0, 0, 0, 0}));
  // The 42 "A" give 252 zero bits, which is 31 bytes and a half. "E" is 000100, and its upper four
  // bits, 0001, complete the last byte as 0x01.
  EXPECT_EQ(c.PublicKey[31], 1);  // the top bits of the final "E"
  EXPECT_EQ(c.ServerName, "site.test");
  EXPECT_TRUE(c.Show);
  EXPECT_EQ(c.SpiderX, "/");
  EXPECT_EQ(c.SpiderY, (std::array<int64_t, 10>{}));
  EXPECT_NE(c.shape, nullptr);

  // A missing short ID is valid and is the same as eight zero bytes.
  auto empty_id = testing::BuildSettings(R"({"publicKey":")" + kKey + R"("})");
  ASSERT_TRUE(empty_id.ok());
  EXPECT_EQ((*empty_id)->ShortId, (std::array<uint8_t, 8>{}));
}

// The ranges are min and max pairs in the order p, c, t, i, r, whatever the order in the query.
struct SpiderCase {
  std::string in;
  std::string path;
  std::array<int64_t, 10> ranges;
};

// The cases fix the parsing rules: a single number fills both ends, so r=7 gives 7 and 7; text
// that is not a number counts as 0, so abc-7 gives 0 and 7; of a repeated parameter the first
// counts, yet both are removed from the path. Foreign parameters and the fragment survive, and the
// question mark goes when nothing is left behind it.
TEST(RealitySettings, SpiderXParameters) {
  const SpiderCase cases[] = {
      {"/", "/", {}},
      {"/a?p=10-20&c=1&x=y&t=2-3&i=5-6&r=100-200", "/a?x=y", {10, 20, 1, 1, 2, 3, 5, 6, 100, 200}},
      {"/?p=abc-7", "/", {0, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"/?r=7", "/", {0, 0, 0, 0, 0, 0, 0, 0, 7, 7}},
      {"/s?q=1&r=1-2#top", "/s?q=1#top", {0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
      {"/?p=1&p=9", "/", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, as all cases share the same two expectations.
    SCOPED_TRACE(c.in);
    auto s = ParseSpiderX(c.in);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.ranges, c.ranges);
  }
}

// "_-8" is 63, 62, 60, or 111111 111110 111100: the first 16 bits are ff ef and the last two are
// spare zeros. Empty text is a valid empty value, not a failure. A single "A" holds only 6 bits,
// too few for a byte.
TEST(RealitySettings, Base64RawUrl) {
  EXPECT_EQ(DecodeBase64RawUrl("_-8"), (Bytes{0xff, 0xef}));
  EXPECT_EQ(DecodeBase64RawUrl(""), Bytes{});
  EXPECT_FALSE(DecodeBase64RawUrl("A"));
  EXPECT_FALSE(DecodeBase64RawUrl("AA=="));
  EXPECT_FALSE(DecodeBase64RawUrl("A+AA"));
}

}  // namespace
}  // namespace kh::reality
