/*
 * Checks the parts of the gRPC transport that need no network. The configuration tests turn
 * service names into call paths and JSON into settings. The encoding tests build framed messages,
 * take off the five-byte header and decode the rest, then feed damaged bodies to the decoder. The
 * last test joins the two halves, passing encoded messages through MessageReader in pieces of
 * every size before decoding them.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/grpc/config.h"
#include "core/transport/internet/grpc/encoding.h"

namespace kh::grpc {
namespace {

// Only a view: the text must outlive the span, as the literals and `big` do below.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(GrpcConfig, CallPaths) {
  // A name without a leading slash is one segment, so its own slash is escaped ("a/b" gives
  // "a%2Fb") and the method is Tun or TunMulti. With a leading slash, the last segment names the
  // method, split at "|" into tun and multi, and the segments before it are escaped one at a time.
  // "/only" has nothing before its last slash, so the service part is empty and the path starts
  // with two slashes.
  struct Case {
    const char* service;
    const char* tun;
    const char* multi;
  } cases[] = {
      {"my service", "/my%20service/Tun", "/my%20service/TunMulti"},
      {"kh.Tunnel", "/kh.Tunnel/Tun", "/kh.Tunnel/TunMulti"},
      {"a/b", "/a%2Fb/Tun", "/a%2Fb/TunMulti"},
      {"/a/b/up|down", "/a/b/up", "/a/b/down"},
      {"/a/b/only", "/a/b/only", "/a/b/only"},
      {"/x y/z?/s|m m", "/x%20y/z%3F/s", "/x%20y/z%3F/m%20m"},
      {"/only", "//only", "//only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallPath(c.service, false), c.tun) << c.service;
    EXPECT_EQ(CallPath(c.service, true), c.multi) << c.service;
  }
}

TEST(GrpcConfig, SettingsAndUserAgent) {
  // Keys match whatever their case, and negative numbers become 0.
  auto c = ParseGrpcSettings(boost::json::parse(
      R"({"ServiceName": "s", "MultiMode": true, "IDLE_TIMEOUT": -5, "health_check_timeout": 7,
          "initial_windows_size": -1, "user_agent": "firefox", "Authority": "a.example", "permit_without_stream": true})"));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->ServiceName, "s");
  EXPECT_TRUE(c->MultiMode);
  EXPECT_EQ(c->IdleTimeout, 0);
  EXPECT_EQ(c->HealthCheckTimeout, 7);
  EXPECT_EQ(c->InitialWindowsSize, 0);
  EXPECT_EQ(c->Authority, "a.example");
  EXPECT_TRUE(c->PermitWithoutStream);
  // A value of the wrong type is an error; the string is not converted to a boolean.
  EXPECT_FALSE(ParseGrpcSettings(boost::json::parse(R"({"multiMode": "yes"})")));

  const auto& id = utils::Browser();
  EXPECT_EQ(UserAgentText(""), id.ChromeUA);
  EXPECT_EQ(UserAgentText("chrome"), id.ChromeUA);
  EXPECT_EQ(UserAgentText("edge"), id.MSEdgeUA);
  EXPECT_EQ(UserAgentText("firefox"), id.FirefoxUA);
  // This name stands for no user agent at all, while an unknown one, as in the next check, is
  // passed on unchanged.
  EXPECT_EQ(UserAgentText(utils::kBareClient), "");
  EXPECT_EQ(UserAgentText("grpc-go/1.60"), "grpc-go/1.60");
}

TEST(GrpcEncoding, MessagesOfBothModes) {
  std::string big(300, 'x');  // a two-byte length varint
  std::vector<std::span<const uint8_t>> blocks{Bytes("ab"), Bytes(""), Bytes(big)};
  auto tun = EncodeMessage(blocks, false);
  // Tun mode joins the blocks into one field of 2 + 0 + 300 = 302 bytes. With one tag byte and two
  // length bytes the body is 305, which the header holds as 1 * 256 + 49. The varint for 302 is
  // 0xae 0x02: the low seven bits (46) with the continuation bit, then 2.
  ASSERT_EQ(tun.size(), 5u + 1 + 2 + 302);
  EXPECT_EQ(std::vector<uint8_t>(tun.begin(), tun.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 1, 49, 0x0a, 0xae, 0x02}));
  auto multi = EncodeMessage(blocks, true);  // the empty block is left out
  EXPECT_EQ(multi.size(), 5u + (1 + 1 + 2) + (1 + 2 + 300));
  EXPECT_EQ(EncodeMessage({}, false), (std::vector<uint8_t>{0, 0, 0, 0, 0}));

  auto one = DecodeHunks(std::span(tun).subspan(5), false);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(Text((*one)[0]), "ab" + big);
  auto many = DecodeHunks(std::span(multi).subspan(5), true);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(Text((*many)[0]), "ab");

  // A tag is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x11 is
  // field 2 as fixed64, which needs eight bytes and gets three. The row of 0xff bytes is an
  // eleven-byte varint, one more than a 64-bit value can take.
  struct Case {
    std::vector<uint8_t> body;
    bool ok;
    size_t blocks;
  } cases[] = {
      {{}, true, 0},
      {{0x08, 0x96, 0x01, 0x0a, 0x01, 'z'}, true, 1},              // an unknown varint field first
      {{0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}, true, 1},               // tun: the last entry wins
      {{0x0a, 0x05, 'a'}, false, 0},                               // longer than the message
      {{0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, false, 0},
      {{0x0b}, false, 0},                                          // wire type 3
      {{0x02, 0x00}, false, 0},                                    // field number 0
      {{0x11, 1, 2, 3}, false, 0},                                 // fixed64 cut short
  };
  for (const auto& c : cases) {
    auto r = DecodeHunks(c.body, false);
    EXPECT_EQ(r.ok(), c.ok);
    if (r) EXPECT_EQ(r->size(), c.blocks);
  }
}

TEST(GrpcEncoding, ReaderSplitsAtEveryBoundaryAndBoundsLengths) {
  std::vector<uint8_t> wire;
  for (std::string_view s : {"first", "", "third message"}) {
    std::vector<std::span<const uint8_t>> b{Bytes(s)};
    auto m = EncodeMessage(b, false);
    wire.insert(wire.end(), m.begin(), m.end());
  }
  // Step 1 cuts at every byte, inside headers as well as bodies; the largest step delivers all
  // three messages at once.
  for (size_t step = 1; step <= wire.size(); ++step) {
    MessageReader r;
    std::vector<std::string> got;
    for (size_t off = 0; off < wire.size(); off += step) {
      r.Append(std::span(wire).subspan(off, std::min(step, wire.size() - off)));
      // One piece may complete several messages, so the reader is drained until it has none ready,
      // which is a success without a value and not an error.
      for (;;) {
        auto m = r.Next();
        ASSERT_TRUE(m);
        if (!*m) break;
        auto hunks = DecodeHunks(**m, false);
        ASSERT_TRUE(hunks);
        // An empty message may decode to no block at all; it still counts as a message.
        got.push_back(hunks->empty() ? "" : Text(hunks->front()));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third message"})) << step;
    EXPECT_EQ(r.buffered(), 0u);
  }

  // A length beyond the bound fails on the header alone, before the body is awaited.
  MessageReader huge;
  const uint8_t header[] = {0, 0xff, 0xff, 0xff, 0xff};
  huge.Append(header);
  auto m = huge.Next();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().String().find("gRPC message of 4294967295 bytes exceeds 1048576"), std::string::npos);
  MessageReader compressed;
  // The length is zero, so only the compression flag in the first byte can cause the failure.
  const uint8_t flagged[] = {1, 0, 0, 0, 0};
  compressed.Append(flagged);
  EXPECT_FALSE(compressed.Next());
}

}  // namespace
}  // namespace kh::grpc
