// The HTTPUpgrade transport: its settings, the request and the answer check, then dials against
// a scripted server on loopback (an answer with payload in the same segment, early data sent
// before the answer, refused answers) and through nginx as a TLS front passing the upgrade.
#include "core/transport/internet/httpupgrade/httpupgrade.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "core/common/testing/run.h"
#include "core/infra/conf/json.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "tests/peers/fronts/front.h"

namespace kh::httpupgrade {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace internet = transport::internet;
using kh::testing::PythonPeer;

constexpr const char* kScripted = "tests/peers/httpupgrade/scripted_server.py";

TEST(HttpUpgradeConfig, SettingsKeysPathAndRefusedHost) {
  auto c = ParseHttpUpgradeSettings(json::parse(R"({"Host": "h.example", "PATH": "/up?ed=1", "Headers": {"X-A": "1"}})"));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->Host, "h.example");
  EXPECT_EQ(c->Path, "/up");
  EXPECT_EQ(c->Ed, 1u);
  EXPECT_EQ(c->Header.at("X-A"), "1");
  for (const char* doc : {R"({"headers": {"Host": "x"}})", R"({"headers": {"hOST": "x"}})"}) {
    auto bad = ParseHttpUpgradeSettings(json::parse(doc));
    ASSERT_FALSE(bad) << doc;
    EXPECT_EQ(bad.error().String(), "infra/conf: \"headers\" can't contain \"host\"");
  }
}

TEST(HttpUpgradeConfig, RequestHead) {
  Config c;
  c.Path = "up";
  c.Header["x-Custom"] = "1";
  std::string head = BuildUpgradeRequest(c, "front.example");
  EXPECT_EQ(head.rfind("GET /up HTTP/1.1\r\nHost: front.example\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nx-Custom: 1\r\n"), std::string::npos) << head;  // the name as written
  EXPECT_NE(head.find("\r\nUser-Agent: " + utils::Browser().ChromeUA + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nSec-Fetch-Mode: websocket\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(HttpUpgradeConfig, AnswerCheck) {
  struct Case {
    const char* head;
    const char* error;  // "" for accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", ""},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nCONNECTION:upgrade\r\n\r\n", ""},
      {"HTTP/1.0 101 Switching Protocols\nUpgrade: websocket\nConnection: upgrade\n\n", ""},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "unrecognized reply"},
      {"HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "unrecognized reply"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", "unrecognized reply"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n", "unrecognized reply"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "unrecognized reply"},
      // The first of repeated headers counts.
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "unrecognized reply"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response status line"},
      {"HTTP/1.1 101 Switching Protocols\r\nno colon here\r\n\r\n", "malformed HTTP response header line"},
      {"", "malformed HTTP response status line"},
  };
  for (const auto& c : cases) {
    auto r = CheckUpgradeReply(c.head);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.head;
  }
}

void RegisterOnce() {
  static bool done = [] {
    return internet::RegisterTransport().ok() && internet::RegisterStreamSettingsConfig().ok() &&
           tls::RegisterTlsSecurity().ok() && RegisterHttpUpgradeTransport().ok();
  }();
  ASSERT_TRUE(done);
}

Result<internet::MemoryStreamConfigPtr> Settings(const json::value& doc) { return kh::testing::BuildStreamSettings(doc); }

json::object TlsSettings() { return kh::testing::LeafTlsSettings(); }

// Dials, writes `first`, then reads until `want` bytes came back. Gives the bytes read or the
// failure's text.
Task<std::string> Round(net::Destination dest, internet::MemoryStreamConfigPtr settings, std::string first, size_t want) {
  auto conn = co_await internet::Dial(Context(), dest, settings);
  if (!conn) co_return conn.error().String();
  if (auto w = co_await (*conn)->write(asio::buffer(first)); !w) co_return w.error().String();
  std::string got;
  char buf[3];  // smaller than what came with the answer: the rest waits for the next reads
  while (got.size() < want) {
    auto n = co_await (*conn)->read_some(asio::buffer(buf));
    if (!n) co_return got + "|" + n.error().String();
    got.append(buf, *n);
  }
  (*conn)->close();
  co_return got;
}

std::vector<json::object> Requests(const PythonPeer& peer) {
  std::vector<json::object> out;
  for (const auto& l : peer.LogLines()) out.push_back(json::parse(l).as_object());
  return out;
}

class HttpUpgradeDialTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }
};

TEST_F(HttpUpgradeDialTest, AgainstAScriptedServer) {
  struct Case {
    const char* mode;
    const char* path;
    const char* want;  // what the reads give (then "|" and the error)
    int64_t early;     // payload bytes the server had before it answered; -1: either way
  } cases[] = {
      // The answer and "hello" arrive in one segment: the dial reads the answer, the bytes
      // after it are the first the flow reads.
      {"echo", "/up", "helloping", 0},
      // With early data the request and the payload leave before the answer is read.
      {"wait-early", "/up?ed=1", "helloping", 4},
      {"status-200", "/up", "", 0},
      {"bad-upgrade", "/up", "", 0},
      {"bad-connection", "/up", "", 0},
      {"status-200", "/up?ed=1", "", -1},  // the payload may come with the request's segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.path);
    PythonPeer server(kScripted, {c.mode});
    ASSERT_TRUE(server.ok()) << server.output();
    auto settings = Settings(json::object{{"network", "httpupgrade"}, {"httpupgradeSettings", {{"path", c.path}}}});
    ASSERT_TRUE(settings) << settings.error().String();
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
    std::string got = kh::testing::RunTask(Round(dest, *settings, "ping", 9));
    if (std::string_view(c.want).empty()) {
      EXPECT_NE(got.find("unrecognized reply"), std::string::npos) << got;
      // Without early data the dial itself fails, naming the destination.
      if (std::string_view(c.path).find("ed=") == std::string_view::npos)
        EXPECT_EQ(got.rfind("transport/internet/httpupgrade: failed to dial request to tcp:127.0.0.1:" +
                                std::to_string(server.port()) + " > ",
                            0),
                  0u)
            << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    auto requests = Requests(server);
    ASSERT_EQ(requests.size(), 1u);
    if (c.early >= 0) EXPECT_EQ(requests[0].at("early").as_int64(), c.early);
    std::string head(requests[0].at("head").as_string());
    EXPECT_EQ(head.rfind("GET /up HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << head;
  }
}

TEST_F(HttpUpgradeDialTest, ThroughNginxTlsFront) {
  if (!tls::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  PythonPeer server(kScripted, {"echo"});
  ASSERT_TRUE(server.ok()) << server.output();
  kh::testing::NginxFront front("httpupgrade", "  location /up { proxy_pass http://127.0.0.1:" +
                                                   std::to_string(server.port()) +
                                                   "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                                                   " proxy_set_header Connection \"upgrade\"; proxy_set_header Host $host;"
                                                   " proxy_set_header X-Alpn $ssl_alpn_protocol; }\n"
                                                   "  location / { return 200; }\n");
  ASSERT_TRUE(front.ok()) << front.log();
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), front.port());
  for (const char* path : {"/up", "/up?ed=2048"}) {
    SCOPED_TRACE(path);
    auto settings = Settings(json::object{{"network", "httpupgrade"}, {"security", "tls"}, {"tlsSettings", TlsSettings()},
                                          {"httpupgradeSettings", {{"path", path}}}});
    ASSERT_TRUE(settings) << settings.error().String();
    std::string payload(30000, 'x');  // more than one TLS record and one pooled buffer
    std::string got = kh::testing::RunTask(Round(dest, *settings, payload, 5 + payload.size()));
    EXPECT_EQ(got, "hello" + payload) << front.log();
  }
  auto requests = Requests(server);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    std::string head = conf::Lower(std::string(r.at("head").as_string()));
    EXPECT_NE(head.find("\r\nhost: leaf.test\r\n"), std::string::npos) << head;  // the TLS server name
    EXPECT_NE(head.find("\r\nx-alpn: http/1.1\r\n"), std::string::npos) << head;
  }
  // The front answers 200 where nothing upgrades.
  auto refused = Settings(json::object{{"network", "httpupgrade"}, {"security", "tls"}, {"tlsSettings", TlsSettings()},
                                       {"httpupgradeSettings", {{"path", "/other"}}}});
  ASSERT_TRUE(refused);
  std::string got = kh::testing::RunTask(Round(dest, *refused, "x", 1));
  EXPECT_NE(got.find("unrecognized reply"), std::string::npos) << got;
}

}  // namespace
}  // namespace kh::httpupgrade
