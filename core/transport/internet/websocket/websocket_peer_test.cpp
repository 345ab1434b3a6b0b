// The WebSocket transport against python3-websockets echo servers on loopback (one that confirms
// the early data's subprotocol and one that leaves it out), directly and behind nginx as a "wss"
// front. The servers log what they saw: the request's path and headers, the early data, every
// message, the pings and the close code.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/common/testing/run.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "core/transport/internet/websocket/websocket.h"
#include "tests/peers/fronts/front.h"

namespace kh::websocket {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace internet = transport::internet;
using kh::testing::NginxFront;
using kh::testing::PythonPeer;

constexpr const char* kEchoServer = "tests/peers/websocket/echo_server.py";

// The static's initialiser runs the registrations once per process and stops at the first that
// fails; later calls only assert the stored result. The ASSERT returns from this helper alone, but
// because SetUp calls it, gtest then leaves the test body out.
void RegisterOnce() {
  static bool done = [] {
    return internet::RegisterTransport().ok() && internet::RegisterStreamSettingsConfig().ok() &&
           tls::RegisterTlsSecurity().ok() && RegisterWebSocketTransport().ok();
  }();
  ASSERT_TRUE(done);
}

Result<internet::MemoryStreamConfigPtr> Settings(const json::value& doc) { return kh::testing::BuildStreamSettings(doc); }

json::object TlsSettings() { return kh::testing::LeafTlsSettings(); }

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the values
// repeat only after 256 bytes, which makes a lost, doubled or shifted piece of an echo show up in
// a plain comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Sizes `out` to n and fills all of it. The stream keeps no message boundaries, so a single read
// may return only part of an echo; the 70000-byte payload needs this loop. When the result is an
// error, the content of `out` must not be used.
Task<Result<void>> ReadExactly(stream::Stream& s, std::vector<uint8_t>& out, size_t n) {
  out.resize(n);
  co_return co_await stream::ReadFull(s, asio::buffer(out));
}

// Writes each payload and reads its echo back; then closes. Gives "" or the failure.
Task<std::string> EchoRound(Context ctx, net::Destination dest, internet::MemoryStreamConfigPtr settings,
                            std::vector<std::vector<uint8_t>> payloads) {
  // Goes through the generic dialer, so the transport's registration is exercised along with its
  // dial. With early data configured this returns before anything is connected, and a handshake
  // failure can then show up only after this step.
  auto conn = co_await internet::Dial(ctx, dest, settings);
  if (!conn) co_return "dial: " + conn.error().String();
  // Strict lock-step: the next payload is written only once the previous echo is back and
  // compared. The first payload is therefore also the stream's first write, the one that may
  // become early data.
  for (const auto& p : payloads) {
    auto w = co_await (*conn)->write(asio::buffer(p));
    if (!w) co_return "write: " + w.error().String();
    std::vector<uint8_t> back;
    auto r = co_await ReadExactly(**conn, back, p.size());
    if (!r) co_return "read: " + r.error().String();
    if (back != p) co_return "echo differs";
  }
  (*conn)->close();
  // Let the closing task send the close frame before the executor stops.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  // Suspending, unlike blocking the thread, leaves the executor free to run the closing task.
  co_await t.async_wait(asio::use_awaitable);
  co_return "";
}

// Parses the whole log again on every call, so the result is a snapshot that may grow between
// calls. Log order is kept, and the tests rely on it when they take element 0 or compare a list of
// message lengths. A line that is not JSON or has no "event" throws.
std::vector<json::object> Events(const PythonPeer& peer, std::string_view kind) {
  std::vector<json::object> out;
  for (const auto& line : peer.LogLines()) {
    auto v = json::parse(line).as_object();
    if (v.at("event").as_string() == kind) out.push_back(v);
  }
  return out;
}

// Waits until the server logged `n` events of `kind`.
bool WaitForEvents(const PythonPeer& peer, std::string_view kind, size_t n) {
  // The server is a separate process that logs in its own time, hence the polling: 200 tries 50 ms
  // apart, about ten seconds at most. This blocks the calling thread, so call it outside a running
  // task.
  for (int i = 0; i < 200; ++i) {
    if (Events(peer, kind).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Each logged header is a [name, value] pair. Names are compared without regard to case and the
// first match wins, so a repeated header goes unnoticed here. An absent header gives nullopt,
// which differs from one sent with an empty value.
std::optional<std::string> Header(const json::object& open, std::string_view name) {
  for (const auto& h : open.at("headers").as_array()) {
    const auto& pair = h.as_array();
    std::string key(pair[0].as_string());
    if (conf::Lower(key) == conf::Lower(name)) return std::string(pair[1].as_string());
  }
  return std::nullopt;
}

// GTEST_SKIP returns from SetUp, so without the Python module neither the registration nor the
// test body runs.
class WebSocketPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kh::testing::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets not installed";
    RegisterOnce();
  }
};

// The rows pin the limit for early data: with ed=2048 a first write of 2048 bytes still fits,
// while one of 3000 goes out as an ordinary message after a dial without early data. Bytes taken
// as early data must not arrive a second time as a message.
TEST_F(WebSocketPeerTest, EarlyDataMessagesAndCloseAsTheServerSawThem) {
  struct Case {
    const char* path;
    bool omit_subprotocol;
    size_t first;        // the first write
    size_t early;        // what the server decoded from Sec-WebSocket-Protocol
    bool first_message;  // whether the first write also arrived as a message
  } cases[] = {
      {"/ws", false, 600, 0, true},
      {"/ws?ed=2048", false, 600, 600, false},
      {"/ws?ed=2048", true, 600, 600, false},  // the server does not confirm the subprotocol
      {"/ws?ed=2048", false, 3000, 0, true},   // too long for early data: dialled without, then sent
      {"/ws?ed=2048&x=1", false, 2048, 2048, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.omit_subprotocol ? " omitted" : " echoed") + " first " + std::to_string(c.first));
    // A new server for each row starts with an empty log, so the single "open" and the message
    // list below belong to this row alone.
    PythonPeer server(kEchoServer, c.omit_subprotocol ? std::vector<std::string>{"--omit-subprotocol"}
                                                      : std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.output();
    auto settings = Settings(json::object{{"network", "ws"}, {"wsSettings", {{"path", c.path}}}});
    ASSERT_TRUE(settings) << settings.error().String();
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
    // Then messages of more than one 8 KiB buffer, and one byte.
    std::string failure = kh::testing::RunTask(
        EchoRound(Context(), dest, *settings, {Pattern(c.first, 1), Pattern(70000, 2), Pattern(1, 3)}));
    EXPECT_EQ(failure, "");
    // The close comes after the connection's open and messages, so waiting for it first lets the
    // checks below read a complete log.
    ASSERT_TRUE(WaitForEvents(server, "close", 1)) << server.output();

    auto open = Events(server, "open");
    ASSERT_EQ(open.size(), 1u);
    // The server must not see the "ed" parameter, while the rest of the query stays:
    // "/ws?ed=2048&x=1" is requested as "/ws?x=1".
    std::string want_path = std::string_view(c.path).find("x=1") != std::string_view::npos ? "/ws?x=1" : "/ws";
    EXPECT_EQ(open[0].at("path").as_string(), want_path);
    EXPECT_EQ(open[0].at("early").as_int64(), static_cast<int64_t>(c.early));
    std::vector<int64_t> lengths;
    for (const auto& m : Events(server, "message")) {
      EXPECT_TRUE(m.at("binary").as_bool());
      lengths.push_back(m.at("length").as_int64());
    }
    // Comparing the exact list shows that one write makes one message, even for 70000 bytes. The
    // first row expects {600, 70000, 1}; the second expects {70000, 1}, because its 600 bytes
    // travelled in the handshake.
    std::vector<int64_t> want;
    if (c.first_message) want.push_back(static_cast<int64_t>(c.first));
    want.insert(want.end(), {70000, 1});
    EXPECT_EQ(lengths, want);
    // Code 1000 is a normal closure: close() sent its frame before the socket went away.
    EXPECT_EQ(Events(server, "close")[0].at("code").as_int64(), 1000);
  }
}

// Covers how the configured User-Agent drives the other browser headers: none configured gives the
// Chrome set, "firefox" is replaced by a full Firefox value without client hints, "bare" removes
// the header, and other text is sent as written.
TEST_F(WebSocketPeerTest, BrowserHeadersAsTheServerSawThem) {
  const auto& id = utils::Browser();
  struct Case {
    json::object ws;
    const char* host;
    // In this and the next two fields nullopt means that the header must be missing from the
    // request, not merely empty.
    std::optional<std::string> user_agent;
    std::optional<std::string> client_hints;
    std::optional<std::string> dnt;
  } cases[] = {
      {{{"path", "/a"}}, "127.0.0.1", id.ChromeUA, id.ChromeUACH, "1"},
      {{{"host", "front.example"}, {"headers", {{"user-agent", "firefox"}, {"x-trace", "7"}}}},
       "front.example", id.FirefoxUA, std::nullopt, "1"},
      {{{"headers", {{"User-Agent", "bare"}, {"HOST", "old.example"}}}}, "old.example", std::nullopt, std::nullopt,
       std::nullopt},
      {{{"headers", {{"User-Agent", "MyAgent/1.0"}}}}, "127.0.0.1", "MyAgent/1.0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.ws));
    PythonPeer server(kEchoServer);
    ASSERT_TRUE(server.ok()) << server.output();
    auto settings = Settings(json::object{{"network", "websocket"}, {"wsSettings", c.ws}});
    ASSERT_TRUE(settings) << settings.error().String();
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
    EXPECT_EQ(kh::testing::RunTask(EchoRound(Context(), dest, *settings, {Pattern(10, 0)})), "");
    auto open = Events(server, "open");
    ASSERT_EQ(open.size(), 1u);
    // The rows show the order of choice: the "host" setting, then a "Host" entry among the headers
    // in any case, then the destination address without its port.
    EXPECT_EQ(Header(open[0], "Host"), c.host);
    EXPECT_EQ(Header(open[0], "User-Agent"), c.user_agent);
    EXPECT_EQ(Header(open[0], "Sec-CH-UA"), c.client_hints);
    EXPECT_EQ(Header(open[0], "DNT"), c.dnt);
    // rfind with position 0 tests only for a prefix. The Sec-Fetch headers are expected just for a
    // browser-like User-Agent, so "MyAgent/1.0" and a missing one must both go without them.
    const bool browser = c.user_agent && c.user_agent->rfind("Mozilla/", 0) == 0;
    EXPECT_EQ(Header(open[0], "Sec-Fetch-Mode"), browser ? std::optional<std::string>("websocket") : std::nullopt);
    EXPECT_EQ(Header(open[0], "Sec-Fetch-Dest"), browser ? std::optional<std::string>("empty") : std::nullopt);
    if (c.ws.contains("headers") && c.ws.at("headers").as_object().contains("x-trace"))
      EXPECT_EQ(Header(open[0], "X-Trace"), "7");
    EXPECT_EQ(Header(open[0], "Sec-WebSocket-Protocol"), std::nullopt);  // no early data configured
  }
}

TEST_F(WebSocketPeerTest, HeartbeatPingsWhileTheConnectionLives) {
  PythonPeer server(kEchoServer);
  ASSERT_TRUE(server.ok()) << server.output();
  auto settings = Settings(json::object{{"network", "ws"}, {"wsSettings", {{"heartbeatPeriod", 1}}}});
  ASSERT_TRUE(settings) << settings.error().String();
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
  // The lambda is called in place, and its coroutine reaches the captured variables through the
  // closure object. That temporary lives until the full expression ends, thus until RunTask has
  // returned; naming the task and running it in a later statement would leave the captures
  // dangling.
  std::string failure = kh::testing::RunTask([&]() -> Task<std::string> {
    auto conn = co_await internet::Dial(Context(), dest, *settings);
    if (!conn) co_return conn.error().String();
    // The connection stays open until the server has answered two pings; the data still flows.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Two pings are required because one would not prove that the heartbeat repeats. With a period
    // of 1 s this takes a few seconds, and the loop gives up after 100 waits of 100 ms. Awaiting
    // the timer keeps the executor free to send the pings.
    for (int i = 0; i < 100 && Events(server, "ping").size() < 2; ++i) {
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    // A round trip after the pings checks that control frames leave no bytes in the data stream.
    auto p = Pattern(100, 9);
    if (auto w = co_await (*conn)->write(asio::buffer(p)); !w) co_return w.error().String();
    std::vector<uint8_t> back;
    if (auto r = co_await ReadExactly(**conn, back, p.size()); !r) co_return r.error().String();
    (*conn)->close();
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    co_return back == p ? "" : "echo differs";
  }());
  EXPECT_EQ(failure, "");
  EXPECT_GE(Events(server, "ping").size(), 2u);
  for (const auto& p : Events(server, "ping")) EXPECT_EQ(p.at("length").as_int64(), 0);
  ASSERT_TRUE(WaitForEvents(server, "close", 1));
  EXPECT_EQ(Events(server, "close")[0].at("code").as_int64(), 1000);
}

// With early data the reader starts before anything is dialled (as a proxied flow's copy tasks
// do): it waits for the first write's dial, or ends when the context or the stream does.
TEST_F(WebSocketPeerTest, DelayedDialReaderWaitsForTheFirstWrite) {
  // One server serves all three rows on purpose: the count of opens at the end covers them
  // together.
  PythonPeer server(kEchoServer);
  ASSERT_TRUE(server.ok()) << server.output();
  auto settings = Settings(json::object{{"network", "ws"}, {"wsSettings", {{"path", "/ws?ed=100"}}}});
  ASSERT_TRUE(settings) << settings.error().String();
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
  struct Case {
    const char* name;
    int end;  // 0: write, 1: cancel the context, 2: close the stream
    const char* want;
  } cases[] = {{"write", 0, "abc"}, {"cancel", 1, "EOF"}, {"close", 2, "io: read/write on closed pipe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = kh::testing::RunTask([&]() -> Task<std::string> {
      auto [ctx, cancel] = Context().WithCancel();
      auto conn = co_await internet::Dial(ctx, dest, *settings);
      if (!conn) co_return conn.error().String();
      auto ex = co_await asio::this_coro::executor;
      std::string read;
      bool done = false;
      // The reader borrows `conn`, `read` and `done` from the enclosing coroutine, so it has to
      // finish before that one returns. The lambda is passed uncalled so that co_spawn keeps the
      // closure alive for as long as the reader runs.
      asio::co_spawn(ex, [&]() -> Task<void> {
        char buf[16];
        auto n = co_await (*conn)->read_some(asio::buffer(buf));
        // Folds the three outcomes into one string to compare with `want`: the bytes read, "EOF"
        // for an orderly end, or the error's text.
        read = n ? std::string(buf, *n) : (n.error().Is(errc::eof) ? "EOF" : n.error().String());
        done = true;
      }, asio::detached);
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      // After 100 ms the reader should still be suspended; an early end would mean that it did not
      // wait for the dial.
      if (done) co_return "read ended before the first write";
      // Three bytes fit into ed=100, so they go out as early data and the reader gets their echo.
      // The temporary string lives until the co_await completes, so the buffer stays valid.
      if (c.end == 0) (void)co_await (*conn)->write(asio::buffer(std::string("abc")));
      if (c.end == 1) cancel();
      if (c.end == 2) (*conn)->close();
      // Waits at most about 5 s, so a reader that never wakes leaves `read` empty and fails the
      // comparison instead of hanging the test.
      for (int i = 0; i < 100 && !done; ++i) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
      }
      (*conn)->close();
      // Gives the detached reader and the closing task time to finish while the locals they use
      // still exist. In the "close" row the stream has by now been closed twice, so close() must
      // tolerate a repeat.
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      co_return read;
    }());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Events(server, "open").size(), 1u);  // only the write dialled
}

TEST_F(WebSocketPeerTest, WssThroughNginxFront) {
  PythonPeer server(kEchoServer);
  ASSERT_TRUE(server.ok()) << server.output();
  // nginx does not forward the hop-by-hop Upgrade and Connection headers by itself and needs
  // HTTP/1.1 towards the backend, so the location sets all of these. X-Alpn carries the negotiated
  // protocol to the server's log, where the test can read it.
  NginxFront front("wss", "  location /ws { proxy_pass http://127.0.0.1:" + std::to_string(server.port()) +
                              "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                              " proxy_set_header Connection \"upgrade\"; proxy_set_header Host $host;"
                              " proxy_set_header X-Alpn $ssl_alpn_protocol; }\n"
                              "  location /denied { return 403; }\n");
  // Checked before front.ok(), so a machine without nginx skips the test rather than failing it.
  if (!tls::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  ASSERT_TRUE(front.ok()) << front.log();
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), front.port());

  // Early data through the front; the Host header is the TLS server name.
  auto settings = Settings(json::object{
      {"network", "ws"}, {"security", "tls"}, {"tlsSettings", TlsSettings()}, {"wsSettings", {{"path", "/ws?ed=4096"}}}});
  ASSERT_TRUE(settings) << settings.error().String();
  EXPECT_EQ(kh::testing::RunTask(EchoRound(Context(), dest, *settings, {Pattern(1000, 4), Pattern(20000, 5)})), "")
      << front.log();
  ASSERT_TRUE(WaitForEvents(server, "close", 1)) << front.log();
  auto open = Events(server, "open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].at("early").as_int64(), 1000);
  EXPECT_EQ(Header(open[0], "Host"), "leaf.test");
  EXPECT_EQ(Header(open[0], "X-Alpn"), "http/1.1");  // the hello of a browser opening a WebSocket
  EXPECT_EQ(Events(server, "close")[0].at("code").as_int64(), 1000);

  // A front that refuses the upgrade: the error names the URL and the answer's status.
  auto denied = Settings(json::object{
      {"network", "ws"}, {"security", "tls"}, {"tlsSettings", TlsSettings()}, {"wsSettings", {{"path", "denied"}}}});
  ASSERT_TRUE(denied);
  std::string failure = kh::testing::RunTask(EchoRound(Context(), dest, *denied, {Pattern(10, 6)}));
  // Searches for a part of the text because EchoRound puts "dial: " in front. The path has no
  // "ed", so the dial happens at once and fails there. The URL shows the slash added to "denied"
  // and keeps the port, which is not the default for wss.
  EXPECT_NE(failure.find("failed to dial WebSocket > transport/internet/websocket: failed to dial to (wss://127.0.0.1:" +
                         std::to_string(front.port()) + "/denied): 403 Forbidden"),
            std::string::npos)
      << failure;
}

}  // namespace
}  // namespace kh::websocket
