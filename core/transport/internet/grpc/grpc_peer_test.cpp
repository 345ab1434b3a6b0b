// The gRPC transport against a python3-grpcio server with a generic bidirectional handler on
// loopback (echo on "Tun"/"TunMulti", a call aborted with a status, a reset stream, a limit of
// four concurrent streams), and behind nginx's grpc_pass over TLS with HTTP/2.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "core/common/testing/run.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/grpc/grpc.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "tests/peers/fronts/front.h"

namespace kh::grpc {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace internet = transport::internet;
using kh::testing::PythonPeer;

constexpr const char* kServer = "tests/peers/grpc/tun_server.py";

// The static is initialised on the first call and keeps its value for the process. The `&&` chain
// stops at the first registration that fails, and `done` then stays false, so every later test
// fails in SetUp as well instead of running with half the pieces registered.
void RegisterOnce() {
  static bool done = [] {
    return internet::RegisterTransport().ok() && internet::RegisterStreamSettingsConfig().ok() &&
           tls::RegisterTlsSecurity().ok() && RegisterGrpcTransport().ok();
  }();
  ASSERT_TRUE(done);
}

Result<internet::MemoryStreamConfigPtr> Settings(const json::value& doc) { return kh::testing::BuildStreamSettings(doc); }

json::object TlsSettings() { return kh::testing::LeafTlsSettings(); }

// Byte i is `seed + i * 13` cut to eight bits: 'a' gives 97, 110, 123 and so on. As 13 is odd, the
// values repeat only after 256 bytes, so lost or swapped bytes show up in the comparison, and
// different seeds tell payloads apart.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

// Succeeds only with all `n` bytes. A stream that ends earlier gives the error and drops what had
// arrived.
Task<Result<std::string>> ReadN(stream::Stream& s, size_t n) {
  std::string got(n, '\0');
  auto r = co_await stream::ReadFull(s, asio::buffer(got));
  if (!r) co_return r.error();
  co_return got;
}

// Suspends this coroutine alone. Blocking the thread instead would also hold up the connection's
// read and write loops that run on the same executor.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Dials, sends each payload (a write of several buffers for the pieces of one entry) and reads
// its echo, closes. Gives "" or the failure.
Task<std::string> EchoRound(net::Destination dest, internet::MemoryStreamConfigPtr settings,
                            std::vector<std::vector<std::string>> writes) {
  auto conn = co_await internet::Dial(Context(), dest, settings);
  if (!conn) co_return conn.error().String();
  for (const auto& pieces : writes) {
    // The buffers point into the strings of `writes`, which was taken by value and so lives in the
    // coroutine frame across the awaits below.
    std::vector<asio::const_buffer> bufs;
    std::string all;
    for (const auto& p : pieces) {
      bufs.emplace_back(asio::buffer(p));
      all += p;
    }
    if (auto w = co_await (*conn)->write(stream::ConstBuffers(bufs.data(), bufs.size())); !w) co_return w.error().String();
    // An empty write has no bytes to wait for; whether it went out as a message is checked from
    // the server's log.
    if (all.empty()) continue;
    auto back = co_await ReadN(**conn, all.size());
    if (!back) co_return back.error().String();
    if (*back != all) co_return "echo differs";
  }
  (*conn)->close();
  co_await Sleep(std::chrono::milliseconds(100));  // the half-close goes out
  co_return "";
}

// Writes `payload` and reads its echo; `result` becomes "" or the failure.
Task<void> OneEchoKeepOpen(stream::Stream& conn, std::string payload, std::string* result) {
  // `payload` is a by-value parameter, so it stays alive until the write completes even when the
  // coroutine is spawned detached. `conn` and `result` belong to the caller and must outlive it.
  if (auto w = co_await conn.write(asio::buffer(payload)); !w) {
    *result = w.error().String();
    co_return;
  }
  auto back = co_await ReadN(conn, payload.size());
  *result = !back ? back.error().String() : (*back == payload ? "" : "echo differs");
}

// The same, then closes.
Task<void> OneEcho(stream::Stream& conn, std::string payload, std::string* result) {
  if (auto w = co_await conn.write(asio::buffer(payload)); !w) {
    *result = w.error().String();
    co_return;
  }
  auto back = co_await ReadN(conn, payload.size());
  *result = !back ? back.error().String() : (*back == payload ? "" : "echo differs");
  // Ending the call only after its echo has been read frees one of the server's stream slots for a
  // call still waiting.
  conn.close();
}

// Reads the whole log afresh on each use, one JSON object per line; a line that is not valid JSON
// throws and fails the test.
std::vector<json::object> Calls(const PythonPeer& peer) {
  std::vector<json::object> out;
  for (const auto& l : peer.LogLines()) out.push_back(json::parse(l).as_object());
  return out;
}

// Polls up to 200 times, 50 ms apart, so about ten seconds. It blocks the thread, so call it after
// RunTask has returned and not from inside a coroutine.
bool WaitForCalls(const PythonPeer& peer, size_t n) {
  for (int i = 0; i < 200 && Calls(peer).size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Calls(peer).size() >= n;
}

class GrpcPeerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so nothing is registered and the test body does not
  // run.
  void SetUp() override {
    if (!kh::testing::HavePythonModule("grpc")) GTEST_SKIP() << "python3-grpcio not installed";
    RegisterOnce();
  }
};

TEST_F(GrpcPeerTest, EchoInBothModesWithIdentityAsTheServerSawIt) {
  const auto& id = utils::Browser();
  struct Case {
    json::object grpc;
    const char* method;
    // Compared as a prefix of what the server logged, so text added after it is accepted.
    std::string user_agent;
    std::string authority;  // "" for the destination's host:port
    int64_t messages;       // request messages the server counted
  } cases[] = {
      // A write of three buffers is one Hunk in tun mode; an empty write is an empty message.
      {{{"serviceName", "kh.Tunnel"}}, "Tun", id.ChromeUA, "", 4},
      {{{"serviceName", "kh.Tunnel"}, {"multiMode", true}}, "TunMulti", id.ChromeUA, "", 4},
      {{{"serviceName", "kh.Tunnel"}, {"user_agent", "firefox"}, {"authority", "front.example"}}, "Tun", id.FirefoxUA,
       "front.example", 4},
      {{{"serviceName", "/kh.Tunnel/up|down"}, {"user_agent", "MyAgent/2"}}, "up", "MyAgent/2", "", 4},
      {{{"serviceName", "/kh.Tunnel/up|down"}, {"multiMode", true}}, "down", id.ChromeUA, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.grpc));
    // A fresh server for each case leaves exactly one call in its log, so entry 0 below belongs to
    // this case.
    PythonPeer server(kServer, {"kh.Tunnel"});
    ASSERT_TRUE(server.ok()) << server.output();
    auto settings = Settings(json::object{{"network", "grpc"}, {"grpcSettings", c.grpc}});
    ASSERT_TRUE(settings) << settings.error().String();
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
    std::string failure = kh::testing::RunTask(EchoRound(
        dest, *settings, {{Pattern(1, 'a')}, {Pattern(20000, 'b')}, {"", ""}, {Pattern(100, 'c'), "", Pattern(9000, 'd')}}));
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(WaitForCalls(server, 1)) << server.output();
    auto call = Calls(server)[0];
    EXPECT_EQ(call.at("method").as_string(), c.method);
    // grpcio appends its own name to what it received only when the client sent none.
    EXPECT_EQ(std::string(call.at("user-agent").as_string()).substr(0, c.user_agent.size()), c.user_agent);
    std::string authority = c.authority.empty() ? "127.0.0.1:" + std::to_string(server.port()) : c.authority;
    EXPECT_EQ(call.at("authority").as_string(), authority);
    // The four writes carry 1, 20000, 0 and 9100 bytes. The last is three pieces (100 + 0 + 9000)
    // that must still count as one message, and the third is the single empty one.
    EXPECT_EQ(call.at("messages").as_int64(), c.messages);
    EXPECT_EQ(call.at("empty").as_int64(), 1);
  }
}

TEST_F(GrpcPeerTest, OneConnectionSharedAndRemadeAfterItShutDown) {
  // Held by pointer so that the server can be destroyed and started again halfway through.
  // `server` refers to this first instance and must not be used after `first.reset()`; the later
  // checks go through `dest`.
  auto first = std::make_unique<PythonPeer>(kServer, std::vector<std::string>{"kh.Tunnel"});
  PythonPeer& server = *first;
  ASSERT_TRUE(server.ok()) << server.output();
  auto settings = Settings(json::object{{"network", "grpc"}, {"grpcSettings", {{"serviceName", "kh.Tunnel"}}}});
  ASSERT_TRUE(settings) << settings.error().String();
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
  // Eight calls open at once on a server that allows four concurrent streams: the later ones
  // wait in the session (their first write with them) until earlier ones end.
  std::string failure = kh::testing::RunTask([&]() -> Task<std::string> {
    // The lambda's captures live in the closure object, not in the coroutine frame. The closure is
    // a temporary that lasts until RunTask has returned, which is what keeps `dest` and `settings`
    // reachable after each suspension.
    std::vector<stream::StreamPtr> conns;
    for (int i = 0; i < 8; ++i) {
      auto c = co_await internet::Dial(Context(), dest, *settings);
      if (!c) co_return c.error().String();
      conns.push_back(std::move(*c));
    }
    auto ex = co_await asio::this_coro::executor;
    // Sized once before anything is spawned, because each coroutine keeps a pointer to its
    // element. "running" marks an echo not yet finished and "" a good one, so a call still stuck
    // after the ten-second wait below is returned as the failure "running".
    std::vector<std::string> results(conns.size(), "running");
    // Spawned detached so that the eight echoes overlap; awaiting them one by one would not put
    // the stream limit to the test. The seeds 'a' to 'h' differ, so an echo delivered to the wrong
    // call is noticed.
    for (size_t i = 0; i < conns.size(); ++i)
      asio::co_spawn(ex, OneEcho(*conns[i], Pattern(5000, static_cast<char>('a' + i)), &results[i]), asio::detached);
    for (int i = 0; i < 200 && std::count(results.begin(), results.end(), "running") > 0; ++i)
      co_await Sleep(std::chrono::milliseconds(50));
    for (const auto& r : results)
      if (!r.empty()) co_return r;
    co_await Sleep(std::chrono::milliseconds(100));
    co_return "";
  }());
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(WaitForCalls(server, 8));
  // The server's view of the client's address: eight calls with one distinct peer came over one
  // connection. The count below confirms it from the client's side.
  std::set<std::string> peers;
  for (const auto& c : Calls(server)) peers.insert(std::string(c.at("peer").as_string()));
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(ConnectionsOpened(dest), 1);

  // A call keeps the connection; the server restarts on the same port: the connection has shut
  // down, and the next call makes a new one.
  std::string restarted = kh::testing::RunTask([&]() -> Task<std::string> {
    auto held = co_await internet::Dial(Context(), dest, *settings);
    if (!held) co_return held.error().String();
    std::string r;
    // The echo proves the held call is live before the server goes away, so the failed read later
    // can be put down to the restart.
    co_await OneEchoKeepOpen(**held, Pattern(10, 'h'), &r);
    if (!r.empty()) co_return "before: " + r;
    if (ConnectionsOpened(dest) != 2) co_return "expected a second connection after the first was closed";
    // The old server must be gone before the new one is constructed. Assigning directly would
    // construct the new one first, while the old one still held the port.
    first.reset();
    first = std::make_unique<PythonPeer>(kServer, std::vector<std::string>{"kh.Tunnel"}, dest.port);
    if (!first->ok()) co_return "server did not come back";
    char buf[4];
    // Waiting for this failure also lets the client notice the lost connection before the next
    // dial, which must not join it.
    auto n = co_await (*held)->read_some(asio::buffer(buf));  // the old call ends with its connection
    if (n) co_return "the held call survived the server";
    auto fresh = co_await internet::Dial(Context(), dest, *settings);
    if (!fresh) co_return fresh.error().String();
    co_await OneEcho(**fresh, Pattern(10, 'f'), &r);
    (*held)->close();
    co_await Sleep(std::chrono::milliseconds(100));
    co_return r;
  }());
  EXPECT_EQ(restarted, "");
  // One connection for the eight calls, one for the held call and one after the restart.
  EXPECT_EQ(ConnectionsOpened(dest), 3);
}

TEST_F(GrpcPeerTest, ServerStatusAndResetEndTheRead) {
  PythonPeer server(kServer, {"kh.Tunnel"});
  ASSERT_TRUE(server.ok()) << server.output();
  struct Case {
    // A leading slash makes the name a complete call path, so each case picks a handler on the
    // server, or none for "Missing".
    const char* service;
    // A part of the expected error text. In gRPC's status codes 13 is INTERNAL and 12 is
    // UNIMPLEMENTED.
    const char* want;
  } cases[] = {
      {"/kh.Tunnel/Abort", "rpc error: code = 13 desc = told to abort"},
      {"/kh.Tunnel/Reset", "failed to fetch hunk from gRPC tunnel"},
      {"/kh.Tunnel/Missing", "rpc error: code = 12"},
  };
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto settings = Settings(json::object{{"network", "grpc"}, {"grpcSettings", {{"serviceName", c.service}}}});
    ASSERT_TRUE(settings);
    std::string got = kh::testing::RunTask([&]() -> Task<std::string> {
      auto conn = co_await internet::Dial(Context(), dest, *settings);
      if (!conn) co_return conn.error().String();
      (void)co_await (*conn)->write(asio::buffer(std::string("hello")));
      // The write's result is ignored because the server may end the call before or after taking
      // it; the read is where the status has to surface.
      auto r = co_await ReadN(**conn, 5);
      (*conn)->close();
      // An unexpected success becomes "read hello", which contains none of the wanted texts and so
      // fails the check.
      co_return r ? "read " + *r : r.error().String();
    }());
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

TEST_F(GrpcPeerTest, BehindNginxGrpcPassOverTls) {
  if (!tls::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  PythonPeer server(kServer, {"kh.Tunnel"});
  ASSERT_TRUE(server.ok()) << server.output();
  kh::testing::NginxFront front("grpc", "  location /kh.Tunnel/ { grpc_pass grpc://127.0.0.1:" +
                                            std::to_string(server.port()) +
                                            "; grpc_set_header X-Scheme $scheme; }\n", true);
  ASSERT_TRUE(front.ok()) << front.log();
  // Dials nginx's port, not the server's, so a call can reach the server's log only through the
  // proxy.
  auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), front.port());
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi" : "tun");
    auto settings = Settings(json::object{{"network", "grpc"}, {"security", "tls"}, {"tlsSettings", TlsSettings()},
                                          {"grpcSettings", {{"serviceName", "kh.Tunnel"}, {"multiMode", multi}}}});
    ASSERT_TRUE(settings) << settings.error().String();
    EXPECT_EQ(kh::testing::RunTask(EchoRound(dest, *settings, {{Pattern(30000, 'n')}, {Pattern(3, 'm')}})), "")
        << front.log();
  }
  // Both modes ran against the same server, one call each.
  ASSERT_TRUE(WaitForCalls(server, 2));
  for (const auto& c : Calls(server))
    EXPECT_EQ(std::string(c.at("user-agent").as_string()).substr(0, utils::Browser().ChromeUA.size()),
              utils::Browser().ChromeUA);
}

}  // namespace
}  // namespace kh::grpc
