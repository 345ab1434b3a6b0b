#include "daemon/protocol.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <random>

#include "daemon/json_text.h"

namespace kh::daemon {
namespace {

struct DecodeCase {
  std::string line;
  command want;
};

TEST(DecodeCommand, KeysMatchWithoutCaseAndTheLastOneWins) {
  const DecodeCase cases[] = {
      {"{\"cmd\":\"status\"}\n", {"status"}},
      {"{\"CMD\":\"status\"}", {"status"}},
      {"{\"cmd\":\"STATUS\"}", {"STATUS"}},  // values keep their case
      {"{\"Cmd\":\"a\",\"cMD\":\"b\"}", {"b"}},
      {"{\"cmd\":\"a\",\"cmd\":\"b\"}", {"b"}},
      {"{\"cmd\":\"a\",\"cmd\":null}", {"a"}},  // null leaves the field as it was
      {"{}", {}},
      {" \t{\"x\":{\"cmd\":\"no\"},\"y\":[1,\"cmd\",{\"cmd\":2}],\"cmd\":\"status\"} \r\n", {"status"}},
      {"{\"cmd\":\"connect\",\"config\":\"{\\\"a\\\":1}\",\"tunname\":\"tun7\",\"KILLSWITCH\":true}",
       {"connect", "{\"a\":1}", "tun7", true, false}},
      {"{\"cmd\":\"set_kill_switch\",\"Enabled\":true,\"enabled\":false,\"ENABLED\":true}",
       {"set_kill_switch", "", "", false, true}},
      // Unicode simple case folding: KELVIN SIGN and LONG S fold to 'k' and 's'.
      {"{\"\\u212aill\\u017fwitch\":true}", {"", "", "", true, false}},
      {"{\"\\u0063md\":\"esc\\u00e9\"}", {"esc\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeCommand(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().String();
    EXPECT_EQ(got->Cmd, c.want.Cmd) << c.line;
    EXPECT_EQ(got->Config, c.want.Config) << c.line;
    EXPECT_EQ(got->TunName, c.want.TunName) << c.line;
    EXPECT_EQ(got->KillSwitch, c.want.KillSwitch) << c.line;
    EXPECT_EQ(got->Enabled, c.want.Enabled) << c.line;
  }
}

TEST(DecodeCommand, FaultsAreDescribed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"\n", "unexpected end of JSON input"},
      {"[1]", "cannot decode array into a command object"},
      {"\"status\"", "cannot decode string into a command object"},
      {"null", "cannot decode null into a command object"},
      {"7", "cannot decode number into a command object"},
      {"{\"cmd\":5}", "cannot decode number into field \"cmd\" of type string"},
      {"{\"cmd\":{}}", "cannot decode object into field \"cmd\" of type string"},
      {"{\"killSwitch\":\"yes\"}", "cannot decode string into field \"killSwitch\" of type bool"},
      {"{\"enabled\":1}", "cannot decode number into field \"enabled\" of type bool"},
      {"{\"config\":[\"x\"]}", "cannot decode array into field \"config\" of type string"},
      // The first type error is reported.
      {"{\"cmd\":true,\"enabled\":\"x\"}", "cannot decode bool into field \"cmd\" of type string"},
  };
  for (const auto& [line, want] : cases) {
    auto got = DecodeCommand(line);
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().String(), want) << line;
  }
  // Syntax errors: the text is the reader's own, with the offset.
  for (std::string line : {"{\"cmd\":", "{\"cmd\":\"status\"} x", "{\"cmd\":\"status\"}{}", "{cmd:1}",
                           "{\"cmd\":5,", "{\"cmd\":\"\xFF\"}", "\x01\x02garbage", "{\"a\":1,}"}) {
    auto got = DecodeCommand(line);
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().String().find("cannot decode"), std::string::npos) << line;  // syntax wins
    EXPECT_NE(got.error().String().find("offset"), std::string::npos) << got.error().String();
  }
}

TEST(DecodeCommand, NestingIsBounded) {
  std::string deep = "{\"x\":" + std::string(kMaxJsonDepth + 5, '[') + std::string(kMaxJsonDepth + 5, ']') + "}";
  EXPECT_FALSE(DecodeCommand(deep).ok());
  std::string fine = "{\"x\":" + std::string(50, '[') + std::string(50, ']') + ",\"cmd\":\"status\"}";
  auto got = DecodeCommand(fine);
  ASSERT_TRUE(got.ok()) << got.error().String();
  EXPECT_EQ(got->Cmd, "status");
}

TEST(DecodeCommand, LargeConfigValueArrivesWhole) {
  std::string doc = "{\"pad\":\"" + std::string(3 << 20, 'x') + "\"}";
  std::string escaped;
  AppendJsonString(escaped, doc);
  auto got = DecodeCommand("{\"cmd\":\"connect\",\"config\":" + escaped + "}\n");
  ASSERT_TRUE(got.ok()) << got.error().String();
  EXPECT_EQ(got->Config, doc);
}

TEST(UnknownCommandMessage, LongNamesAreCutAtACharacter) {
  const std::string at_limit(kMaxEchoedCommand, 'n');
  // "é" (two bytes) straddles the cut: it is left out whole.
  const std::string straddling = std::string(kMaxEchoedCommand - 1, 'n') + "\xC3\xA9" + "tail";
  const struct {
    std::string cmd, want;
  } cases[] = {
      {"", "unknown command: "},
      {"STATUS", "unknown command: STATUS"},
      {at_limit, "unknown command: " + at_limit},
      {at_limit + "x", "unknown command: " + at_limit + "... (129 bytes)"},
      {straddling, "unknown command: " + std::string(kMaxEchoedCommand - 1, 'n') + "... (133 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnknownCommandMessage(c.cmd), c.want) << c.cmd.size();
}

TEST(EncodeResponse, KeyOrderAndOmission) {
  response r;
  r.Status = "ok";
  EXPECT_EQ(EncodeResponse(r), "{\"status\":\"ok\"}");
  r.Status = "connected";
  r.Connected = true;
  r.KillSwitchEnabled = true;
  EXPECT_EQ(EncodeResponse(r), "{\"status\":\"connected\",\"connected\":true,\"killSwitchEnabled\":true}");
  response e;
  e.Status = "error";
  e.Message = "kill switch requires an active connection";
  EXPECT_EQ(EncodeResponse(e), "{\"status\":\"error\",\"message\":\"kill switch requires an active connection\"}");

  response o;
  o.Status = "ok";
  o.ObservatoryStatus.push_back({"proxy", true, 87, "", 1700000000, 1700000001});
  o.ObservatoryStatus.push_back({"backup", false, 0, "dial failed", 0, 1700000002});
  EXPECT_EQ(EncodeResponse(o),
            "{\"status\":\"ok\",\"observatoryStatus\":["
            "{\"outboundTag\":\"proxy\",\"alive\":true,\"delayMs\":87,\"lastSeenTime\":1700000000,\"lastTryTime\":1700000001},"
            "{\"outboundTag\":\"backup\",\"alive\":false,\"delayMs\":0,\"lastErrorReason\":\"dial failed\",\"lastTryTime\":1700000002}]}");
}

TEST(EncodeResponse, EscapesForSafeEmbedding) {
  response r;
  r.Status = "error";
  r.Message = "unknown command: <a&b>\"\\\n\x01\xE2\x80\xA8\xFF";
  EXPECT_EQ(EncodeResponse(r),
            "{\"status\":\"error\",\"message\":\"unknown command: \\u003ca\\u0026b\\u003e\\\"\\\\\\n\\u0001\\u2028\\ufffd\"}");
}

TEST(EncodeResponse, AnyMessageRoundTripsThroughAJsonReader) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string msg(1 + rng() % 40, '\0');
    for (auto& ch : msg) ch = static_cast<char>(rng() % 128);  // valid UTF-8: ASCII
    if (i % 3 == 0) msg += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    response r;
    r.Status = "error";
    r.Message = msg;
    auto parsed = boost::json::parse(EncodeResponse(r));
    EXPECT_EQ(std::string_view(parsed.at("message").as_string()), msg);
  }
}

TEST(MarshalSorted, SortsKeysAndWritesNumbersPlainly) {
  auto v = boost::json::parse(
      R"({"b":1.0,"a":{"z":[0.5,1e21,1e-7,100000000000000000000,-3,18446744073709551615,1.5e300,0.000001]},"B":"<&>","":null,"c":true})");
  auto text = MarshalSorted(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"":null,"B":"\u003c\u0026\u003e","a":{"z":[0.5,1e+21,1e-7,100000000000000000000,-3,18446744073709551615,1.5e+300,0.000001]},"b":1,"c":true})");
  boost::json::value inf = 1e308 * 10.0;
  auto bad = MarshalSorted(inf);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().String(), "unsupported value: +Inf");
}

TEST(ParseJson, NumbersKeepTheirExactValues) {
  // Each text is the shortest form of its double; reading and writing must give it back.
  for (std::string_view text : {"0.1", "1.5e+200", "2.2250738585072014e-308", "0.30000000000000004",
                                "9007199254740993", "-1.7976931348623157e+308", "123456.789", "5e-324"}) {
    auto v = ParseJson(text, kMaxJsonDepth);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*MarshalSorted(*v), text);
  }
}

TEST(ParseJson, AcceptsDocumentsAndDescribesFaults) {
  EXPECT_TRUE(ParseJson(" {\"a\":[1,2]} \n", kMaxJsonDepth).ok());
  EXPECT_TRUE(ParseJson("null", kMaxJsonDepth).ok());
  EXPECT_EQ(ParseJson("", kMaxJsonDepth).error().String(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseJson("{\"a\":1} 2", kMaxJsonDepth).ok());
  EXPECT_FALSE(ParseJson("{\"a\":", kMaxJsonDepth).ok());
  EXPECT_FALSE(ParseJson("[[[1]]]", 2).ok());
}

}  // namespace
}  // namespace kh::daemon
