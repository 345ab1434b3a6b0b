/*
 * Tests the Trojan settings from JSON text to ClientConfig through Decode and Build, once for
 * values that must be accepted and once for documents that must be refused with a given message.
 */
#include "core/proxy/trojan/config.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace kh::trojan {
namespace {

// Returns the error of whichever step fails first, so a test need not know whether Decode or Build
// refused the text. Malformed JSON makes boost's parse throw instead.
Result<std::shared_ptr<const ClientConfig>> Build(std::string_view text) {
  OutboundRecord record;
  conf::Decoder d;
  const auto v = boost::json::parse(text);
  KH_TRY(record.Decode(d, v));
  auto built = record.Build();
  if (!built) return built.error();
  return std::dynamic_pointer_cast<const ClientConfig>(*built);
}

// The second text also changes the letter case of its keys ("Servers", "PORT"), so it checks that
// key lookup ignores case.
TEST(TrojanSettings, BothFormsGiveOneServer) {
  for (std::string_view text : {R"({"address":"10.0.0.1","port":443,"password":"pw","level":2,"email":"a@b"})",
                                R"({"Servers":[{"Address":"10.0.0.1","PORT":443,"Password":"pw","Level":2,"Email":"a@b"}]})"}) {
    auto c = Build(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().String();
    EXPECT_EQ((*c)->Address.String(), "10.0.0.1");
    EXPECT_EQ((*c)->Port, 443);
    EXPECT_EQ((*c)->Password, "pw");
    EXPECT_EQ((*c)->Level, 2u);
    EXPECT_EQ((*c)->Email, "a@b");
  }
}

TEST(TrojanSettings, RefusedSettings) {
  // After the two cases on the server count, each document is valid but for one point, so it
  // reaches just the check it is meant for.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "Trojan settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
                "should use multiple Trojan outbounds and routing balancer instead"},
      {R"({"servers":[{"address":"a","port":1,"password":"p"},{"address":"b","port":1,"password":"p"}]})",
       "should have one and only one member"},
      {R"({"servers":[{"port":1,"password":"p"}]})", "Trojan server address is not set."},
      {R"({"address":"a.b","password":"p"})", "Invalid Trojan port."},
      {R"({"address":"a.b","port":443})", "Trojan password is not specified."},
      {R"({"address":"a.b","port":443,"password":"p","flow":"kyte-dovn-vision"})",
       "The feature Flow for Trojan has been removed. Please update your config(s) according to release note and "
       "documentation."},
  };
  for (const auto& [text, want] : cases) {
    auto c = Build(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_NE(c.error().String().find(want), std::string::npos) << text << ": " << c.error().String();
  }
}

}  // namespace
}  // namespace kh::trojan
