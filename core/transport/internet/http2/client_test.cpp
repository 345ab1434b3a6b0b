// The HTTP/2 client against real servers on loopback: nginx with HTTP/2 over the project's TLS
// engine (ALPN h2) and in cleartext with prior knowledge, and a python3-h2 server that misbehaves
// on request (GOAWAY with streams in flight, a closed connection, an oversized header block).
#include "core/transport/internet/http2/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/common/signal/notifier.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "core/transport/internet/tls/testing/process.h"

namespace kh::http2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using tls::testing::FreePort;
using tls::testing::Process;

std::string ReadText(const fs::path& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

Task<Result<stream::StreamPtr>> DialTcp(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // The server may still be starting: retry for a while.
  for (int i = 0; i < 100; ++i) {
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return stream::StreamPtr(std::make_unique<stream::TcpStream>(std::move(s)));
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return Error::New("test", "server did not come up");
}

// TLS through the project's engine with the Chrome shape, offering only h2.
Task<Result<stream::StreamPtr>> DialTls(uint16_t port) {
  auto tcp = co_await DialTcp(port);
  if (!tcp) co_return tcp.error();
  auto cfg = std::make_shared<tls::ClientConfig>();
  cfg->shape = tls::ChromeShape();
  cfg->server_name = "leaf.test";
  cfg->alpn = {"h2"};
  cfg->roots = *tls::TrustStore::FromPem({ReadText(tls::testing::ScriptPki::Get().Path("root.pem"))}, false);
  auto c = std::make_unique<tls::Client>(std::move(*tcp), cfg);
  if (auto h = co_await c->Handshake(); !h) co_return h.error();
  if (c->negotiated_protocol() != "h2") co_return Error::New("test", "ALPN: ", c->negotiated_protocol());
  co_return stream::StreamPtr(std::move(c));
}

Request Get(std::string path, std::string scheme = "https") {
  Request r;
  r.scheme = std::move(scheme);
  r.authority = "leaf.test";
  r.path = std::move(path);
  return r;
}

// Runs `task` with a generous guard, so that a hang fails the test instead of blocking it.
template <typename T>
T RunGuarded(Task<T> task) {
  return kh::testing::RunTask([](Task<T> t) -> Task<T> {
    asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(60));
    auto r = co_await (std::move(t) || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      ADD_FAILURE() << "test task did not finish";
      co_return T{};
    }
    co_return std::get<0>(std::move(r));
  }(std::move(task)));
}

// Several requests at once on one connection; each result in request order.
Task<std::vector<Result<Response>>> Concurrently(std::shared_ptr<Connection> c, std::vector<Request> reqs) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<Result<Response>>>(reqs.size());
  auto left = std::make_shared<size_t>(reqs.size());
  auto done = std::make_shared<signal::Notifier>();
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto one = [](std::shared_ptr<Connection> c, Request r) -> Task<Result<Response>> {
      co_return co_await c->RoundTrip(std::move(r));
    };
    asio::co_spawn(ex, one(c, std::move(reqs[i])), [results, left, done, i](std::exception_ptr, Result<Response> r) {
      (*results)[i] = std::move(r);
      if (--*left == 0) done->Signal();
    });
  }
  (void)co_await done->Wait();
  co_return std::move(*results);
}

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------------------------------------
// nginx

class Nginx {
 public:
  explicit Nginx(bool tls) {
    dir_ = fs::temp_directory_path() / ("kh_h2_nginx_" + std::to_string(::getpid()) + (tls ? "_tls" : "_h2c"));
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "www");
    // A body of several flow-control windows, random so that a misplaced chunk shows.
    big_.resize(3 << 20);
    std::mt19937 rng(7);
    for (auto& b : big_) b = static_cast<uint8_t>(rng());
    std::ofstream(dir_ / "www/big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big_.data()), big_.size());
    port_ = FreePort();
    const auto& pki = tls::testing::ScriptPki::Get();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off; master_process off; pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "logs/error.log").string() << " info;\n"
         << "events { worker_connections 64; }\n"
         << "http { access_log off; client_body_temp_path " << dir_.string() << "/body;\n"
         << " proxy_temp_path " << dir_.string() << "/proxy; fastcgi_temp_path " << dir_.string() << "/fcgi;\n"
         << " uwsgi_temp_path " << dir_.string() << "/uwsgi; scgi_temp_path " << dir_.string() << "/scgi;\n"
         << " server { listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << " http2;\n";
    if (tls)
      conf << "  ssl_certificate " << pki.Path("chain.pem") << "; ssl_certificate_key " << pki.Path("leaf.key") << ";\n"
           << "  ssl_protocols TLSv1.2 TLSv1.3;\n";
    conf << "  root " << (dir_ / "www").string() << ";\n"
         << "  location /echo/ { default_type text/plain; return 200 \"$uri\"; } } }\n";
    conf.close();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()});
  }
  ~Nginx() {
    server_->Stop();
    fs::remove_all(dir_);
  }
  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& big() const { return big_; }
  std::string log() { return server_->output() + ReadText(dir_ / "logs/error.log"); }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  std::vector<uint8_t> big_;
  std::unique_ptr<Process> server_;
};

class NginxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!tls::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
    ASSERT_TRUE(tls::testing::ScriptPki::Get().ok());
    nginx_ = std::make_unique<Nginx>(GetParam());
  }
  Task<Result<std::shared_ptr<Connection>>> Connect(ConnectionOptions o = {}) {
    // Not a conditional expression: g++ 12 mishandles co_await inside one.
    Result<stream::StreamPtr> s;
    if (GetParam()) s = co_await DialTls(nginx_->port());
    else s = co_await DialTcp(nginx_->port());
    if (!s) co_return s.error();
    co_return NewConnection(std::move(*s), o);
  }
  std::string scheme() const { return GetParam() ? "https" : "http"; }
  std::unique_ptr<Nginx> nginx_;
};

// Concurrent requests share one connection and each gets its own answer.
TEST_P(NginxTest, ConcurrentRequestsGetTheirOwnAnswers) {
  auto got = RunGuarded([&]() -> Task<std::vector<std::string>> {
    auto c = co_await Connect();
    if (!c) co_return std::vector<std::string>{c.error().String()};
    std::vector<Request> reqs;
    for (int i = 0; i < 20; ++i) reqs.push_back(Get("/echo/" + std::to_string(i), scheme()));
    auto rs = co_await Concurrently(*c, std::move(reqs));
    std::vector<std::string> out;
    for (auto& r : rs) out.push_back(r ? std::to_string(r->status) + " " + Text(r->body) : r.error().String());
    if (!(*c)->usable()) out.push_back("connection not usable");
    (*c)->Close();
    co_return out;
  }());
  ASSERT_EQ(got.size(), 20u) << (got.empty() ? "" : got[0]) << nginx_->log();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "200 /echo/" + std::to_string(i));
}

// A body of several windows arrives whole; a body over the bound fails that request only, and the
// connection serves the next request.
TEST_P(NginxTest, LargeBodyAndBodyBound) {
  struct Case {
    size_t max_body;
    bool fits;
  };
  for (Case tc : {Case{4 << 20, true}, Case{1 << 20, false}}) {
    SCOPED_TRACE(tc.max_body);
    ConnectionOptions o;
    o.max_body = tc.max_body;
    std::vector<uint8_t> body;
    std::string err, after;
    RunGuarded([&]() -> Task<int> {
      auto c = co_await Connect(o);
      if (!c) {
        err = c.error().String();
        co_return 0;
      }
      auto r = co_await (*c)->RoundTrip(Get("/big.bin", scheme()));
      if (r) body = std::move(r->body);
      else err = r.error().String();
      auto next = co_await (*c)->RoundTrip(Get("/echo/after", scheme()));
      after = next ? Text(next->body) : next.error().String();
      (*c)->Close();
      co_return 0;
    }());
    if (tc.fits) {
      EXPECT_EQ(err, "") << nginx_->log();
      EXPECT_TRUE(body == nginx_->big());
    } else {
      EXPECT_NE(err.find("response body exceeds 1048576 bytes"), std::string::npos) << err;
    }
    EXPECT_EQ(after, "/echo/after");
  }
}

INSTANTIATE_TEST_SUITE_P(Http2, NginxTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tls" : "Cleartext"; });

// ---------------------------------------------------------------------------------------------
// python3-h2

class H2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debian's interpreter, where python3-h2 lives (another python3 may come first on PATH).
    if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-h2 not installed";
    port_ = FreePort();
    std::string script = std::string(std::getenv("KH_SOURCE_DIR") ? std::getenv("KH_SOURCE_DIR") : ".") +
                         "/core/transport/internet/http2/testdata/h2_server.py";
    server_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port_)});
    ASSERT_TRUE(server_->WaitFor("READY")) << server_->output();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  Task<Result<std::shared_ptr<Connection>>> Connect(ConnectionOptions o = {}) {
    auto s = co_await DialTcp(port_);
    if (!s) co_return s.error();
    co_return NewConnection(std::move(*s), o);
  }
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

// A POST body of several windows goes out whole (the server's window updates pace it) and comes
// back whole.
TEST_F(H2Server, PostBodyRoundTrips) {
  std::vector<uint8_t> sent(2 << 20);
  std::mt19937 rng(3);
  for (auto& b : sent) b = static_cast<uint8_t>(rng());
  auto got = RunGuarded([&]() -> Task<Result<Response>> {
    ConnectionOptions o;
    o.max_body = 4 << 20;
    auto c = co_await Connect(o);
    if (!c) co_return c.error();
    Request r = Get("/echo", "http");
    r.method = "POST";
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = sent;
    auto resp = co_await (*c)->RoundTrip(std::move(r));
    (*c)->Close();
    co_return resp;
  }());
  ASSERT_TRUE(got.ok()) << got.error().String() << server_->output();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == sent);
}

// GOAWAY naming stream 1 as the last processed one: stream 1 still gets its answer, the later
// streams are refused, and the connection takes no new request.
TEST_F(H2Server, GoawayFinishesAcceptedStreamsAndRefusesTheRest) {
  std::vector<std::string> got;
  bool usable_after = true;
  std::string late;
  RunGuarded([&]() -> Task<int> {
    auto c = co_await Connect();
    if (!c) {
      got.push_back(c.error().String());
      co_return 0;
    }
    // Streams 1 and 3 are held by the server until the third request (stream 5) triggers the
    // GOAWAY.
    auto ex = co_await asio::this_coro::executor;
    std::vector<Request> reqs = {Get("/hold", "http"), Get("/hold", "http"), Get("/goaway", "http")};
    auto rs = co_await Concurrently(*c, std::move(reqs));
    for (auto& r : rs) got.push_back(r ? std::to_string(r->status) + " " + Text(r->body) : "error: " + r.error().String());
    usable_after = (*c)->usable();
    auto r = co_await (*c)->RoundTrip(Get("/late", "http"));
    late = r ? "answered" : r.error().String();
    (void)ex;
    co_return 0;
  }());
  ASSERT_EQ(got.size(), 3u) << (got.empty() ? "" : got[0]);
  EXPECT_EQ(got[0], "200 held answer");
  EXPECT_NE(got[1].find("error: "), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("error: "), std::string::npos) << got[2];
  EXPECT_FALSE(usable_after);
  EXPECT_NE(late.find("GOAWAY"), std::string::npos) << late;
}

// Failures that end one request: the peer closing the connection ends the session (every request
// fails and the connection is not usable); an oversized header block ends only its own stream.
TEST_F(H2Server, PeerCloseAndHeaderBound) {
  struct Case {
    std::string path;
    std::string error;
    bool usable_after;
  };
  for (const Case& tc : {Case{"/close", "connection closed by peer", false},
                         Case{"/big-header", "response headers exceed 65536 bytes", true}}) {
    SCOPED_TRACE(tc.path);
    std::string err, next;
    bool usable = !tc.usable_after;
    RunGuarded([&]() -> Task<int> {
      auto c = co_await Connect();
      if (!c) {
        err = c.error().String();
        co_return 0;
      }
      auto r = co_await (*c)->RoundTrip(Get(tc.path, "http"));
      err = r ? "answered" : r.error().String();
      usable = (*c)->usable();
      if (usable) {
        auto n = co_await (*c)->RoundTrip(Get("/next", "http"));
        next = n ? Text(n->body) : n.error().String();
      }
      (*c)->Close();
      co_return 0;
    }());
    EXPECT_NE(err.find(tc.error), std::string::npos) << err;
    EXPECT_EQ(usable, tc.usable_after);
    if (tc.usable_after) EXPECT_EQ(next, "/next");
  }
}

// A request whose caller gives up (a time-out around it) is reset; the connection goes on.
TEST_F(H2Server, AbandonedRequestIsReset) {
  std::string first, second;
  RunGuarded([&]() -> Task<int> {
    auto c = co_await Connect();
    if (!c) {
      first = c.error().String();
      co_return 0;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto rt = (*c)->RoundTrip(Get("/hold", "http"));
    auto r = co_await (std::move(rt) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    first = r.index() == 1 ? "timed out" : "answered";
    auto n = co_await (*c)->RoundTrip(Get("/next", "http"));
    second = n ? Text(n->body) : n.error().String();
    (*c)->Close();
    co_return 0;
  }());
  EXPECT_EQ(first, "timed out");
  EXPECT_EQ(second, "/next");
}

// The health check: PINGs keep a quiet but live connection usable; a peer that stops answering
// altogether fails the connection instead of leaving its requests hanging.
TEST_F(H2Server, HealthCheckPing) {
  ConnectionOptions o;
  o.read_idle_timeout = std::chrono::milliseconds(100);
  o.ping_timeout = std::chrono::milliseconds(500);
  std::string quiet, stalled;
  bool usable = true;
  RunGuarded([&]() -> Task<int> {
    auto c = co_await Connect(o);
    if (!c) {
      quiet = c.error().String();
      co_return 0;
    }
    (void)co_await (*c)->RoundTrip(Get("/first", "http"));
    // Several idle spells, each answered PING.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(800));
    co_await t.async_wait(asio::use_awaitable);
    auto r = co_await (*c)->RoundTrip(Get("/after-quiet", "http"));
    quiet = r ? Text(r->body) : r.error().String();
    auto s = co_await (*c)->RoundTrip(Get("/stall", "http"));
    stalled = s ? "answered" : s.error().String();
    usable = (*c)->usable();
    co_return 0;
  }());
  EXPECT_EQ(quiet, "/after-quiet");
  EXPECT_NE(stalled.find("health check failed"), std::string::npos) << stalled;
  EXPECT_FALSE(usable);
}

// An informational (1xx) response is replaced by the final one; HTTP/1.1 connection fields that
// would make the request malformed in HTTP/2 are left out (the server would refuse it).
TEST_F(H2Server, InformationalResponseAndHttp11Fields) {
  auto got = RunGuarded([&]() -> Task<Result<Response>> {
    auto c = co_await Connect();
    if (!c) co_return c.error();
    Request r = Get("/early-hints", "http");
    r.headers = {{"Host", "leaf.test"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"},
                 {"User-Agent", "test"}};
    auto resp = co_await (*c)->RoundTrip(std::move(r));
    (*c)->Close();
    co_return resp;
  }());
  ASSERT_TRUE(got.ok()) << got.error().String() << server_->output();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(Text(got->body), "final");
  for (const auto& [name, value] : got->headers) EXPECT_NE(name, "link");
}

}  // namespace
}  // namespace kh::http2
