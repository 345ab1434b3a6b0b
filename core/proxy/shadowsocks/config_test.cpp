/*
 * Checks the settings record from JSON text to finished ClientConfig. The local Build helper runs
 * Decode and then Build on a new record, so an error from either step reaches the test the same
 * way. One test reads the fields of accepted settings, the other compares the messages of refused
 * ones.
 */
#include "core/proxy/shadowsocks/config.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace kh::shadowsocks {
namespace {

Result<std::shared_ptr<const ClientConfig>> Build(std::string_view text) {
  OutboundRecord record;
  conf::Decoder d;
  const auto v = boost::json::parse(text);
  KH_TRY(record.Decode(d, v));
  auto built = record.Build();
  if (!built) return built.error();
  // dynamic_pointer_cast gives null for settings of another type, which would arrive at the test
  // as a successful Result holding a null pointer.
  return std::dynamic_pointer_cast<const ClientConfig>(*built);
}

TEST(ShadowsocksSettings, BothForms) {
  auto flat = Build(R"({"address":"10.0.0.1","port":8388,"method":"AES-256-GCM","password":"pw","level":1})");
  ASSERT_TRUE(flat.ok()) << flat.error().String();
  EXPECT_EQ((*flat)->Cipher, CipherType::AES_256_GCM);
  EXPECT_EQ((*flat)->Level, 1u);
  // The capitalised keys also check that key names are matched without regard to letter case.
  auto list = Build(R"({"Servers":[{"Address":"a.example","Port":8388,"Method":"2022-blake3-aes-128-gcm","Password":"k"}]})");
  ASSERT_TRUE(list.ok()) << list.error().String();
  EXPECT_EQ((*list)->Address.String(), "a.example");
  EXPECT_EQ((*list)->Method, "2022-blake3-aes-128-gcm");
}

TEST(ShadowsocksSettings, RefusedSettings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"servers":[]})", "Shadowsocks settings: \"servers\" should have one and only one member. Multiple endpoints "
                            "in \"servers\" should use multiple Shadowsocks outbounds and routing balancer instead"},
      {R"({"servers":[{"port":1,"method":"none","password":"p"}]})", "Shadowsocks server address is not set."},
      {R"({"address":"a.b","method":"none","password":"p"})", "Invalid Shadowsocks port."},
      {R"({"address":"a.b","port":1,"method":"2022-blake3-aes-128-gcm","password":""})",
       "Shadowsocks password is not specified."},
      {R"({"address":"a.b","port":1,"method":"rc4-md5","password":"p"})", "unknown cipher method: rc4-md5"},
      {R"({"address":"a.b","port":1,"method":"2022-BLAKE3-AES-128-GCM","password":"p"})",
       "unknown cipher method: 2022-BLAKE3-AES-128-GCM"},
  };
  for (const auto& [text, want] : cases) {
    auto c = Build(text);
    ASSERT_FALSE(c.ok()) << text;
    // A substring is enough, so context wrapped around the message does not fail the case.
    EXPECT_NE(c.error().String().find(want), std::string::npos) << text << ": " << c.error().String();
  }
}

}  // namespace
}  // namespace kh::shadowsocks
