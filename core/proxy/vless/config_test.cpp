/*
 * Exercises the outbound settings from JSON text to the finished OutboundConfig. Most tests go
 * through the local Build, which runs Decode and then the record's Build, while the last one takes
 * the full path through registration and the document loader. Error cases compare whole messages,
 * so both the wording and the order of the checks are fixed by these tables. A change to either
 * has to be made here as well.
 */
#include "core/proxy/vless/config.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/core/registry.h"
#include "core/infra/conf/loader.h"

namespace kh::vless {
namespace {

// A key text of 43 characters: 43 × 6 = 258 bits, enough for 32 bytes with two bits left over.
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kID = "27848739-7e62-4138-9fd3-098a63964b6b";

// Errors from both phases come back the same way, so a caller cannot tell whether Decode or Build
// refused the text. Malformed JSON makes the parser throw instead, so the input must be well
// formed.
Result<std::shared_ptr<const OutboundConfig>> Build(std::string_view text) {
  OutboundRecord record;
  conf::Decoder d;
  const auto v = boost::json::parse(text);
  KH_TRY(record.Decode(d, v));
  auto built = record.Build();
  if (!built) return built.error();
  // The cast gives a null pointer if the settings are of another type, in which case the tests'
  // dereference would crash rather than report a failure.
  return std::dynamic_pointer_cast<const OutboundConfig>(*built);
}

// Returns "ok" on success, so a case that unexpectedly passes shows up as a plain text mismatch.
std::string ErrorOf(std::string_view text) {
  auto r = Build(text);
  return r.ok() ? "ok" : r.error().String();
}

// The argument is pasted in as the only element of "users" and may be any JSON value, which lets a
// test put a string where an object belongs.
std::string Vnext(std::string_view user) {
  return std::string(R"({"vnext":[{"address":"example.com","port":443,"users":[)") + std::string(user) + "]}]}";
}

// Every accepted key of the flat form appears once with a distinct value, so a field stored in the
// wrong place would be noticed. The ID is written in upper case without dashes to show the
// normalization.
TEST(VlessSettings, FlatForm) {
  auto c = Build(R"({"address":"1.2.3.4","port":443,"id":"278487397E6241389FD3098A63964B6B",
      "flow":"kyte-dovn-vision","encryption":"none","level":2,"email":"a@b","testpre":3,
      "testseed":[1,2,3,4],"seed":"ignored","reverse":{"tag":"r"}})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  const Server& s = (*c)->Vnext;
  EXPECT_EQ(s.Address.String(), "1.2.3.4");
  EXPECT_EQ(s.Port, 443);
  EXPECT_EQ(s.User.Level, 2u);
  EXPECT_EQ(s.User.Email, "a@b");
  const Account& a = s.User.Account;
  EXPECT_EQ(a.Id, kID);  // stored in canonical form
  EXPECT_EQ(a.Flow, kFlowVision);
  EXPECT_EQ(a.Encryption, "none");
  EXPECT_EQ(a.Testpre, 3u);
  EXPECT_EQ(a.Testseed, (std::vector<uint32_t>{1, 2, 3, 4}));
  ASSERT_TRUE(a.Reverse.has_value());
  EXPECT_EQ(a.Reverse->Tag, "r");
}

// With "encryption" set to "none", the numbers and the padding given by the user must reach the
// account unchanged.
TEST(VlessSettings, ServerListForm) {
  auto c = Build(Vnext(R"({"id":"abc","flow":"kyte-dovn-vision-udp443","encryption":"none","xorMode":7,
      "seconds":9,"padding":"p","level":1})"));
  ASSERT_TRUE(c.ok()) << c.error().String();
  const Server& s = (*c)->Vnext;
  EXPECT_EQ(s.Address.String(), "example.com");
  EXPECT_EQ(s.Port, 443);
  EXPECT_EQ(s.User.Account.Id, "b01d8779-68c6-576d-bef4-26488c9c9223");
  EXPECT_EQ(s.User.Account.Flow, kFlowVisionUdp443);
  EXPECT_EQ(s.User.Account.XorMode, 7u);
  EXPECT_EQ(s.User.Account.Seconds, 9u);
  EXPECT_EQ(s.User.Account.Padding, "p");
}

// Each row passes the checks before the one it is meant for and fails there. For example, the flow
// rows carry a valid ID, since a bad one would be reported first.
TEST(VlessSettings, ChecksInOrderWithTheirMessages) {
  // The fields come without braces so that the rows can set them inside servers of different
  // shapes.
  const std::string user = R"("id":"abc","encryption":"none")";
  const std::string server = R"({"address":"a.example","port":1,"users":[{)" + user + "}]}";
  const struct {
    std::string json, error;
  } cases[] = {
      // 1. exactly one server
      {"{}", "infra/conf: VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in "
             "\"vnext\" should use multiple VLESS outbounds and routing balancer instead"},
      {R"({"vnext":[]})", "infra/conf: VLESS settings: \"vnext\" should have one and only one member. Multiple "
                          "endpoints in \"vnext\" should use multiple VLESS outbounds and routing balancer instead"},
      {R"({"vnext":[)" + server + "," + server + "]}",
       "infra/conf: VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" "
       "should use multiple VLESS outbounds and routing balancer instead"},
      // 2. its address
      {R"({"vnext":[{"port":1,"users":[{)" + user + "}]}]}", "infra/conf: VLESS vnext: \"address\" is not set"},
      // 3. exactly one user
      {R"({"vnext":[{"address":"a.example","port":1}]})",
       "infra/conf: VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" "
       "should use multiple VLESS outbounds and routing balancer instead"},
      {R"({"vnext":[{"address":"a.example","port":1,"users":[{)" + user + "},{" + user + "}]}]}",
       "infra/conf: VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" "
       "should use multiple VLESS outbounds and routing balancer instead"},
      // 4. the user decodes; no "reverse" in this form
      {Vnext(R"({"id":"abc","level":"high"})"),
       "infra/conf: VLESS users: invalid user > json: cannot unmarshal string into field level of type uint32"},
      {Vnext(R"("not an object")"),
       "infra/conf: VLESS users: invalid user > json: cannot unmarshal string into VLESS user object"},
      {Vnext(R"({"id":"abc","encryption":"none","reverse":{"tag":"r"}})"),
       "infra/conf: VLESS users: please use simplified outbound's config style to use \"reverse\""},
      // 5. the ID
      {Vnext(R"({"id":"","encryption":"none"})"), "proxy/vless: invalid UUID: "},
      {R"({"address":"x","id":"0000000000000000000000000000000g","encryption":"none"})",
       "proxy/vless: invalid hexadecimal byte 0x67 in UUID"},
      // 6. the flow
      {Vnext(R"({"id":"abc","flow":"kyte-dovn","encryption":"none"})"),
       "infra/conf: VLESS users: \"flow\" doesn't support \"kyte-dovn\" in this version"},
      // 7. the encryption
      {Vnext(R"({"id":"abc"})"), "infra/conf: VLESS users: please add/set \"encryption\":\"none\" for every user"},
      {Vnext(R"({"id":"abc","encryption":"aes-128-gcm"})"),
       "infra/conf: VLESS users: unsupported \"encryption\": aes-128-gcm"},
  };
  // The JSON text is printed on a mismatch because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.json), c.error) << c.json;
}

// Each user starts with "xorMode" 5 and "seconds" 6, numbers that no mode or handshake word sets.
// Finding 5 or 6 afterwards therefore proves that the value was kept, and 1 or 2 that it was
// replaced: "random.1rtt" gives 2 and 6.
TEST(VlessSettings, PostQuantumEncryptionValues) {
  const std::string k32(kKey32);
  // 1184 bytes are 394 groups of three and two bytes over, which makes 394 × 4 + 3 = 1579
  // characters.
  const std::string k1184(1579, 'A');  // 1184 zero bytes
  // One byte short of a key. Its 42 characters put it above the padding limit of 20, so it is
  // decoded as a key and refused for its size.
  const std::string k31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";
  const struct {
    std::string value;
    bool ok;
    uint32_t xor_mode, seconds;
    std::string padding, keys;
  } cases[] = {
      {"mlkem768x25519plus.native.1rtt." + k32, true, 5, 6, "", k32},
      {"mlkem768x25519plus.xorpub.0rtt." + k32, true, 1, 1, "", k32},
      {"mlkem768x25519plus.random.1rtt.100-111-1111.75-0-111." + k32 + "." + k1184, true, 2, 6,
       "100-111-1111.75-0-111", k32 + "." + k1184},
      {"mlkem768x25519plus.native.1rtt", false, 0, 0, "", ""},
      {"mlkem768x25519plus.native.1rtt.100-111-1111", false, 0, 0, "", ""},  // no server key
      {"mlkem768x25519plus.plain.1rtt." + k32, false, 0, 0, "", ""},
      {"mlkem768x25519plus.native.2rtt." + k32, false, 0, 0, "", ""},
      {"mlkem768x25519.native.1rtt." + k32, false, 0, 0, "", ""},
      {"mlkem768x25519plus.native.1rtt." + k31, false, 0, 0, "", ""},
      {"mlkem768x25519plus.native.1rtt." + k32 + ".100-111-1111", false, 0, 0, "", ""},  // padding after a key
      {"mlkem768x25519plus.native.1rtt." + k32 + "=", false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    const std::string json = Vnext(R"({"id":"abc","xorMode":5,"seconds":6,"encryption":")" + c.value + "\"}");
    auto r = Build(json);
    if (!c.ok) {
      ASSERT_FALSE(r.ok()) << c.value;
      // Whatever part of the value is wrong, the message is the same and quotes the whole value.
      EXPECT_EQ(r.error().String(), "infra/conf: VLESS users: unsupported \"encryption\": " + c.value);
      // A refused value has no account to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().String();
    const Account& a = (*r)->Vnext.User.Account;
    EXPECT_EQ(a.XorMode, c.xor_mode) << c.value;
    EXPECT_EQ(a.Seconds, c.seconds) << c.value;
    EXPECT_EQ(a.Padding, c.padding) << c.value;
    EXPECT_EQ(a.Encryption, c.keys) << c.value;
  }
}

// A document naming a vless outbound loads into the outbound's settings record (the outbound
// object made from it is tested with the handler).
TEST(VlessSettings, DocumentLoads) {
  // The loader finds the record by its protocol name, so registration has to come before the first
  // load.
  ASSERT_TRUE(RegisterVless().ok());
  auto config = conf::LoadJson(R"({"outbounds":[{"protocol":"vless","settings":{"address":"1.2.3.4","port":443,
      "id":"abc","encryption":"none"}}]})");
  ASSERT_TRUE(config.ok()) << config.error().String();
  ASSERT_EQ(config->Outbound.size(), 1u);
  const auto& proxy = config->Outbound[0]->ProxySettings;
  ASSERT_TRUE(proxy);
  // The loaded settings are held under a general type; the type name shows that they came from the
  // VLESS record.
  EXPECT_EQ(proxy->TypeName(), OutboundConfig::kTypeName);

  // The bad level is met while decoding, before Build could complain about the missing ID. Only a
  // part of the message is compared, which leaves room for context added by the loader.
  auto mismatch = conf::LoadJson(R"({"outbounds":[{"protocol":"vless","settings":{"address":"1.2.3.4","level":"x"}}]})");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().String().find("cannot unmarshal string into field level of type uint32"), std::string::npos)
      << mismatch.error().String();
}

}  // namespace
}  // namespace kh::vless
