/*
 * Checks user ID parsing and account preparation through their public results. One table pairs
 * accepted texts with the canonical text expected back, another pairs refused texts with the exact
 * error string, and the last two tests carry an account through AsAccount. Each case is
 * independent, so a new text only needs a new table row.
 */
#include "core/proxy/vless/account.h"

#include <gtest/gtest.h>

#include "core/proxy/vless/testing.h"

namespace kh::vless {
namespace {

using testing::ToHex;

TEST(ParseID, AcceptedTextsAndTheirBytes) {
  // Name-based IDs were computed with Python's uuid.uuid5(UUID(int=0), name).
  const struct {
    std::string_view text, canonical;
  } cases[] = {
      {"27848739-7e62-4138-9fd3-098a63964b6b", "27848739-7e62-4138-9fd3-098a63964b6b"},
      {"278487397E6241389FD3098A63964B6B", "27848739-7e62-4138-9fd3-098a63964b6b"},
      {"27848739-7e6241389fd3-098a63964b6b", "27848739-7e62-4138-9fd3-098a63964b6b"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000"},
      // Characters after the fifth group are not read.
      {"00000000000000000000000000000000zzz", "00000000-0000-0000-0000-000000000000"},
      {"abc", "b01d8779-68c6-576d-bef4-26488c9c9223"},
      {"vless-user", "3c748c6e-09cc-5931-898b-ee69a9770c61"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "d20a3bd4-9d58-52e0-8caa-820ca42d1ad0"},
  };
  // Parsing and then printing compares all 16 bytes at once, and shows that upper case and missing
  // dashes leave no trace in the result.
  for (const auto& c : cases) {
    auto id = ParseID(c.text);
    ASSERT_TRUE(id.ok()) << c.text << ": " << id.error().String();
    EXPECT_EQ(IDString(*id), c.canonical) << c.text;
  }
}

TEST(ParseID, RefusedTexts) {
  // Lengths just outside the two accepted ranges: 31 falls between names (up to 30) and UUID texts
  // (from 32), and 37 is one past the longest UUID text.
  const std::string thirty_one(31, 'a');
  const std::string thirty_seven(37, '0');
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "proxy/vless: invalid UUID: "},
      {thirty_one, "proxy/vless: invalid UUID: " + thirty_one},
      {thirty_seven, "proxy/vless: invalid UUID: " + thirty_seven},
      // The dashes use up characters, so the last group runs out.
      {"00000000-0000-0000-0000-00000000000", "proxy/vless: invalid UUID: 00000000-0000-0000-0000-00000000000"},
      {"0000000g-0000-0000-0000-000000000000", "proxy/vless: invalid hexadecimal byte 0x67 in UUID"},
      {"00000000-0000-0000-0000--00000000000", "proxy/vless: invalid hexadecimal byte 0x2d in UUID"},
  };
  // The 0x2d row has a valid length of 36 and fails on its second dash, since a group skips only
  // one.
  for (const auto& c : cases) {
    auto id = ParseID(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error().String(), c.error);
  }
}

TEST(AsAccount, PreparesIDAndPaddingParameters) {
  Account a;
  a.Id = "abc";
  a.Flow = std::string(kFlowVision);
  a.Testseed = {1, 2, 3};  // fewer than four: the defaults apply
  auto m = AsAccount(a);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(ToHex(m->ID), "b01d877968c6576dbef426488c9c9223");
  EXPECT_EQ(m->Flow, kFlowVision);
  EXPECT_EQ(m->Testseed, kDefaultTestseed);

  // The account is reused with five values: the first four are taken and the 50 is dropped.
  a.Testseed = {10, 20, 30, 40, 50};
  EXPECT_EQ(AsAccount(a)->Testseed, (std::array<uint32_t, 4>{10, 20, 30, 40}));
}

TEST(AsAccount, BadIDIsAnErrorWrappingTheCause) {
  Account a;
  a.Id = std::string(31, 'x');
  auto m = AsAccount(a);
  ASSERT_FALSE(m.ok());
  // The outer message comes first and the cause follows " > ", so the offending text stays visible
  // to the user.
  EXPECT_EQ(m.error().String(), "proxy/vless: failed to parse ID > proxy/vless: invalid UUID: " + a.Id);
  EXPECT_EQ(m.error().severity(), Severity::Error);
}

}  // namespace
}  // namespace kh::vless
