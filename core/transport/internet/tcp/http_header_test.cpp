/*
 * Tests the header disguise from settings up to a full dial. The first tests check parsing, error
 * texts and HeadReader without any I/O. The stream tests run HttpHeaderClientStream over a local
 * socket pair, with the test acting as the server on the raw descriptor. The last one goes through
 * Dial against a TLS test server, so the order of the layers is covered as well.
 */
#include "core/transport/internet/tcp/http_header.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <thread>

#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tcp/config.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/tls/testing/test_server.h"

namespace kh::tcp {
namespace {

namespace asio = boost::asio;

// Goes through ParseRawSettings, so the "header" key and the wrapping of its errors are tested
// too. Malformed JSON makes boost::json::parse throw instead of giving an error Result.
Result<Config> Parse(std::string_view json) { return ParseRawSettings(boost::json::parse(json)); }

TEST(HttpHeaderConfigTest, DefaultsAndConfiguredHeaders) {
  auto none = Parse(R"({"header": {"type": "none"}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HeaderSettings);
  EXPECT_FALSE(Parse("{}")->HeaderSettings);

  auto http = Parse(R"({"header": {"type": "http"}})");
  ASSERT_TRUE(http);
  ASSERT_TRUE(http->HeaderSettings);
  const auto& req = http->HeaderSettings->Request;
  EXPECT_EQ(req.Version, "1.1");
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Uri, (std::vector<std::string>{"/"}));
  std::vector<std::string> names;
  for (const auto& h : req.Header) names.push_back(h.Name);
  // The full list is compared in order, so adding, dropping or moving a default header must be
  // matched here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                             "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Sec-Fetch-Site", "Sec-Fetch-User",
                                             "Accept-Encoding", "Connection", "Pragma"}));
  const auto& resp = http->HeaderSettings->Response;
  EXPECT_EQ(resp.Status, "200");
  EXPECT_EQ(resp.Reason, "OK");
  EXPECT_EQ(resp.Header.size(), 5u);

  // "Zeta" is given before "Alpha" to show the sorting, and the value appears both as a plain
  // string and as a list, the two forms accepted for a header.
  auto custom = Parse(R"({"header": {"type": "http", "request": {"method": "POST", "path": ["/a", "/b"],
                          "headers": {"Zeta": "z", "Alpha": ["1", "2"]}}, "response": {"status": "404", "reason": "Not Found"}}})");
  ASSERT_TRUE(custom);
  const auto& r = custom->HeaderSettings->Request;
  ASSERT_EQ(r.Header.size(), 2u);  // configured headers replace the defaults, ordered by name
  EXPECT_EQ(r.Header[0].Name, "Alpha");
  EXPECT_EQ(r.Header[1].Name, "Zeta");
  std::string head = BuildRequestHead(r);
  // Path and header value are drawn at random, so either choice has to pass.
  EXPECT_TRUE(head.rfind("POST /a HTTP/1.1\r\n", 0) == 0 || head.rfind("POST /b HTTP/1.1\r\n", 0) == 0) << head;
  EXPECT_TRUE(head.find("\r\nAlpha: 1\r\n") != std::string::npos || head.find("\r\nAlpha: 2\r\n") != std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  // The response sets no version, so the 1.1 in the status line comes from the defaults.
  EXPECT_EQ(BuildResponseHead(custom->HeaderSettings->Response).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST(HttpHeaderConfigTest, Errors) {
  auto empty = Parse(R"({"header": {"type": "http", "request": {"headers": {"X": []}}}})");
  ASSERT_FALSE(empty);
  // The whole chain is compared: the outer error, then its cause with the name of the offending
  // header.
  EXPECT_EQ(empty.error().String(), "infra/conf: invalid TCP header config > infra/conf: empty HTTP header value: X");
  EXPECT_EQ(empty.error().severity(), Severity::Error);
  auto unknown = Parse(R"({"header": {"type": "srtp"}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().String(), "infra/conf: invalid TCP header config > infra/conf: unknown header type: srtp");
}

TEST(HeadReaderTest, SplitsAtTheBlankLineAndBoundsTheHead) {
  std::string wire = "HTTP/1.1 200 OK\r\nA: b\r\n\r\npayload";
  // Tries every chunk size from one byte to the whole text, so the blank line gets cut at each
  // possible place. The head is 25 bytes long: with chunks of 10, the third uses 5 bytes and
  // leaves "paylo", and the fourth adds "ad".
  for (size_t split = 1; split <= wire.size(); ++split) {
    HeadReader r;
    std::string rest;
    for (size_t off = 0; off < wire.size(); off += split) {
      std::string_view part = std::string_view(wire).substr(off, split);
      auto used = r.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
      ASSERT_TRUE(used);
      // Once the reader is done, Feed uses 0 bytes, so later chunks are added whole.
      if (r.Done()) rest += part.substr(*used);
    }
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(rest, "payload") << split;
  }
  // 9000 bytes without a blank line pass the 8192-byte limit within a single call.
  HeadReader big;
  std::string line(9000, 'x');
  EXPECT_FALSE(big.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
}

// A socket pair: the test plays the server on the other end.
struct Pair {
  // Declared before the client stream so that it is destroyed after it; a socket must not outlive
  // its io_context.
  asio::io_context io;
  int peer = -1;
  stream::StreamPtr client;
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    asio::local::stream_protocol::socket s(io);
    // The Asio socket takes over the first descriptor. The second stays a plain blocking one that
    // the test reads and writes directly and the destructor closes.
    s.assign(asio::local::stream_protocol(), fds[0]);
    client = std::make_unique<stream::UnixStream>(std::move(s));
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
};

TEST(HttpHeaderClientStreamTest, RequestBeforeFirstWriteResponseBeforeFirstRead) {
  Pair p;
  auto cfg = std::make_shared<HttpHeaderConfig>(HttpHeaderConfig{DefaultRequest(), DefaultResponse()});
  HttpHeaderClientStream s(std::move(p.client), cfg);
  // The peer uses blocking calls, so it needs its own thread while the client coroutine runs on
  // this one.
  std::thread server([&] {
    std::string got;
    char buf[4096];
    // Reads until the payload shows up, since a stream socket may deliver the head and "hello" in
    // pieces.
    while (got.find("hello") == std::string::npos) {
      ssize_t n = ::read(p.peer, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.rfind("GET / HTTP/1.1\r\nHost: www.", 0), 0u) << got;
    // The payload must follow the blank line directly, with nothing in between.
    EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos);
    // Head and payload go out in one write so that "world" can reach the client together with the
    // head and has to be kept for the caller. The "!" is sent only after "again" has arrived, so
    // it tests a read once the head is out of the way.
    std::string reply = BuildResponseHead(DefaultResponse()) + "world";
    ::write(p.peer, reply.data(), reply.size());
    ::read(p.peer, buf, sizeof buf);  // "again", unwrapped
    ::write(p.peer, "!", 1);
  });
  auto out = kh::testing::RunTask(p.io, [&]() -> Task<std::string> {
    (void)co_await s.write(asio::buffer(std::string("hello")));
    // Exactly as long as "world", so ReadFull takes the kept payload and leaves nothing for the
    // next read.
    std::string got(5, '\0');
    (void)co_await stream::ReadFull(s, asio::buffer(got));
    (void)co_await s.write(asio::buffer(std::string("again")));
    char bang = 0;
    (void)co_await s.read_some(asio::buffer(&bang, 1));
    co_return got + bang;
  }());
  // The thread uses the pair and this function's locals by reference, so it must end before they
  // go away.
  server.join();
  EXPECT_EQ(out, "world!");
}

TEST(HttpHeaderClientStreamTest, OversizedResponseHeadFails) {
  Pair p;
  auto cfg = std::make_shared<HttpHeaderConfig>(HttpHeaderConfig{DefaultRequest(), DefaultResponse()});
  HttpHeaderClientStream s(std::move(p.client), cfg);
  // 17 bytes of status line and 9000 of filler make 9017 bytes with no blank line. The reader
  // gives up at byte 8192, so the read fails instead of waiting for more.
  std::string junk = "HTTP/1.1 200 OK\r\n" + std::string(9000, 'a');
  ::write(p.peer, junk.data(), junk.size());
  auto err = kh::testing::RunTask(p.io, [&]() -> Task<std::string> {
    char b[16];
    auto r = co_await s.read_some(asio::buffer(b));
    co_return r ? std::string("read") : r.error().String();
  }());
  EXPECT_EQ(err, "transport/internet/headers/http: HTTP header too long");
}

// The raw TCP dial with TLS and the header together: the fake request travels inside the TLS
// session.
TEST(DialTest, TlsThenHeader) {
  (void)tls::RegisterTlsSecurity();  // the security layer "tls" (once per process)
  // The CA signs the server's certificate and is passed to the client through the settings below,
  // so the check does not depend on the system's trust store.
  auto ca = tls::testing::MakeCert({.dns_names = {}, .ca = true, .common_name = "CA"});
  tls::testing::ServerOptions opts;
  opts.cert = tls::testing::MakeCert({.dns_names = {"server.test"}}, &ca);
  auto session = [](SSL* ssl, int) {
    std::string got;
    char buf[4096];
    // SSL_read returns decrypted bytes, so finding the fake request here shows that it travelled
    // inside the TLS session.
    while (got.find("\r\n\r\nping") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    // The text must begin with the request line; anything sent before the head would fail the
    // session.
    if (got.rfind("GET / HTTP/1.1\r\n", 0) != 0) return false;
    std::string reply = BuildResponseHead(DefaultResponse()) + "pong";
    return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0;
  };
  tls::testing::TestServer server(opts, session);
  std::string json = R"({"serverName": "server.test", "certificates": [{"certificate": [)";
  std::string pem = ca.cert_pem();
  // Splits the PEM text into one JSON string per line, because a JSON string cannot hold a raw
  // line break. The comma goes before every line except the first.
  for (size_t start = 0; start < pem.size();) {
    size_t nl = pem.find('\n', start);
    json += (start ? "," : "") + std::string("\"") + pem.substr(start, nl - start) + "\"";
    start = nl + 1;
  }
  json += "]}]}";
  auto tls_config = tls::ParseTlsSettings(boost::json::parse(json))->Build();
  ASSERT_TRUE(tls_config) << tls_config.error().String();
  auto transport = Parse(R"({"header": {"type": "http"}})");
  auto out = kh::testing::RunTask([&]() -> Task<std::string> {
    // The dial goes to an IP address while the certificate names server.test, so the name has to
    // come from the "serverName" setting and not from the destination.
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
    // Named locals: owning temporaries inside a co_await expression are not safe with g++ 12.
    SecuritySettings security{"tls", *tls_config};
    Config transport_config = *transport;
    // The null socket settings are allowed and leave the dial without special options.
    auto conn = co_await Dial(Context(), dest, transport_config, security, nullptr);
    if (!conn) co_return conn.error().String();
    (void)co_await (*conn)->write(asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    auto r = co_await stream::ReadFull(**conn, asio::buffer(got));
    co_return r ? got : r.error().String();
  }());
  EXPECT_EQ(out, "pong");
  // Waits for the server to finish before its failure count is read.
  server.Join();
  EXPECT_EQ(server.failures(), 0);
}

}  // namespace
}  // namespace kh::tcp
