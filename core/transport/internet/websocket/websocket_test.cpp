/*
 * Checks the text rules behind the WebSocket settings and handshake without opening a connection.
 * The configuration tests split "ed" from the path, then parse whole JSON settings, which store
 * the result of that split. The remaining tests cover what the upgrade request is built from: URL,
 * Host value, header spelling and the encoded early data.
 */
#include "core/transport/internet/websocket/websocket.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/common/log/capture.h"
#include "core/transport/internet/websocket/config.h"

namespace kh::websocket {
namespace {

// Splitting does not add a missing leading slash: "ws?ed=5" is stored as "ws", and HandshakeUrl
// supplies the slash later.
TEST(WebSocketConfig, EarlyDataParameterLeavesThePath) {
  struct Case {
    const char* path;
    const char* stored;
    uint32_t ed;
  } cases[] = {
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?ed=2048&x=1", "/ws?x=1", 2048},
      {"/ws?z=2&ed=10&a=1&z=1", "/ws?a=1&z=2&z=1", 10},  // the rest re-encoded, sorted by name
      {"/ws?ed=abc", "/ws", 0},                            // a value that does not parse counts as 0
      {"/ws?ed=", "/ws?ed=", 0},                           // an empty value leaves the path alone
      {"/ws?x=a%20b&ed=1", "/ws?x=a+b", 1},
      {"/ws", "/ws", 0},
      {"", "", 0},
      {"ws?ed=5", "ws", 5},
  };
  for (const auto& c : cases) {
    auto got = SplitEarlyDataPath(c.path);
    EXPECT_EQ(got.path, c.stored) << c.path;
    EXPECT_EQ(got.ed, c.ed) << c.path;
  }
}

TEST(WebSocketConfig, SettingsKeysInAnyCaseAndTheHostHeader) {
  // Must exist before the parse, or the deprecation warning would not be captured.
  log::CapturedLog captured;
  auto c = ParseWsSettings(boost::json::parse(
      R"({"PATH": "/ws?ed=2048", "HeartbeatPeriod": 30, "Headers": {"hOsT": "front.example", "X-A": "1"}})"));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->Path, "/ws");
  EXPECT_EQ(c->Ed, 2048u);
  EXPECT_EQ(c->HeartbeatPeriod, 30u);
  EXPECT_EQ(c->Host, "front.example");
  // The Host entry moves out of the map, so one of the two configured headers remains.
  EXPECT_EQ(c->Header.size(), 1u);
  EXPECT_EQ(c->Header.at("X-A"), "1");
  EXPECT_TRUE(captured.Contains("The feature \"host\" in \"headers\" is deprecated, not recommended for using and might "
                                "be removed. Please migrate to independent \"host\" as soon as possible."));

  // An own "host" wins over the header's, which is still dropped.
  c = ParseWsSettings(boost::json::parse(R"({"host": "own.example", "headers": {"Host": "other"}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "own.example");
  EXPECT_TRUE(c->Header.empty());

  // Values of the wrong kind are errors and do not fall back to defaults.
  EXPECT_FALSE(ParseWsSettings(boost::json::parse(R"({"headers": ["x"]})")));
  EXPECT_FALSE(ParseWsSettings(boost::json::parse(R"({"heartbeatPeriod": -1})")));
}

TEST(WebSocketConfig, UrlHostAndHeaderNames) {
  auto ip = net::TCPDestination(net::ParseAddress("10.0.0.2"), 443);
  auto v6 = net::TCPDestination(net::ParseAddress("::1"), 8080);
  EXPECT_EQ(HandshakeUrl(true, ip, "/ws"), "wss://10.0.0.2/ws");
  // A port is left out only when it is the scheme's own default, so 443 disappears from wss but
  // stays with ws.
  EXPECT_EQ(HandshakeUrl(false, ip, "/ws"), "ws://10.0.0.2:443/ws");
  EXPECT_EQ(HandshakeUrl(false, v6, ""), "ws://[::1]:8080/");
  EXPECT_EQ(HandshakeUrl(false, net::TCPDestination(net::ParseAddress("a.example"), 80), "x"), "ws://a.example/x");

  EXPECT_EQ(RequestHost("h.example", "sni.example", ip), "h.example");
  EXPECT_EQ(RequestHost("", "example.com", ip), "example.com");
  EXPECT_EQ(RequestHost("", "", ip), "10.0.0.2");

  EXPECT_EQ(CanonicalHeaderKey("user-agent"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  // A space is not allowed in a header name, so the name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(WebSocketConfig, EarlyDataIsUnpaddedUrlSafeBase64) {
  const uint8_t bytes[] = {0xfb, 0xff, 0xfe, 0x00, 0x01};
  // fb ff fe splits into the 6-bit values 62, 63, 63, 62, giving "-__-"; the remaining 00 01 gives
  // "AAE" with no "=" after it.
  EXPECT_EQ(Base64Url(bytes), "-__-AAE");
  EXPECT_EQ(Base64Url({}), "");
}

}  // namespace
}  // namespace kh::websocket
