/*
 * Runs JSON texts through the registry, as the configuration loader would, and checks the
 * resulting settings or the error text. Each test goes through Load, which covers the lookup by
 * protocol name, Decode and Build in one call.
 */
#include "core/proxy/socks/inbound_config.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/infra/conf/registry.h"

namespace kh::socks {
namespace {

Result<std::shared_ptr<const InboundConfig>> Load(std::string_view protocol, std::string_view text) {
  // The static makes the registration happen once per process, however many tests call Load; its
  // outcome is still checked on every call.
  static bool registered = RegisterSocksInboundRecord().ok();
  EXPECT_TRUE(registered);
  conf::Decoder d;
  auto v = boost::json::parse(text);
  auto rec = conf::InboundConfigs().LoadConfig(protocol, d, v);
  if (!rec) return rec.error();
  auto built = (*rec)->Build();
  if (!built) return built.error();
  return std::dynamic_pointer_cast<const InboundConfig>(*built);
}

TEST(SocksInboundConfig, DefaultsAndTheProbeObject) {
  auto c = Load("socks", "{}");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->Auth, AuthType::NoAuth);
  EXPECT_FALSE((*c)->UDP);
  EXPECT_FALSE((*c)->Address);
  // What the latency probe writes, under the other name of the kind.
  c = Load("mixed", R"({"udp": true})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_TRUE((*c)->UDP);
}

// Keys are found whatever their letter case, inside the accounts too, and so is the value
// "Password". The second account shows that an empty password is accepted.
TEST(SocksInboundConfig, PasswordAccountsWithMixedCaseKeys) {
  auto c = Load("socks", R"({"Auth": "Password", "ACCOUNTS": [{"User": "u1", "PASS": "p1"}, {"user": "u2", "pass": ""}],
                             "IP": "192.0.2.1", "UserLevel": 3, "UDP": true})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->Auth, AuthType::Password);
  ASSERT_EQ((*c)->Accounts.size(), 2u);
  EXPECT_EQ((*c)->Accounts[0].User, "u1");
  EXPECT_EQ((*c)->Accounts[0].Pass, "p1");
  EXPECT_EQ((*c)->Accounts[1].User, "u2");
  EXPECT_EQ((*c)->Address->String(), "192.0.2.1");
  EXPECT_EQ((*c)->UserLevel, 3u);
}

// The first three texts have the right JSON types and are refused by Build; the last three fail in
// Decode, at the list, inside an account and at a plain field.
TEST(SocksInboundConfig, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"auth": "password"})", "password authentication without accounts"},
      {R"({"auth": "gssapi"})", "unknown socks auth method: gssapi"},
      {R"({"ip": "example.com"})", "the announced UDP address must be an IP address"},
      {R"({"accounts": {"user": "u"}})", "cannot unmarshal"},
      {R"({"accounts": [{"user": 1}]})", "cannot unmarshal"},
      {R"({"udp": "yes"})", "cannot unmarshal"},
  };
  for (const auto& [text, message] : cases) {
    auto c = Load("socks", text);
    ASSERT_FALSE(c) << text;
    EXPECT_NE(c.error().String().find(message), std::string::npos) << text << ": " << c.error().String();
  }
}

}  // namespace
}  // namespace kh::socks
