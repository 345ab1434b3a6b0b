// The security handshake of a dial against a server that accepts the connection and never
// answers: it ends at the handshake timeout the dialing outbound put in the context, and at once
// when the flow's context is cancelled, for TLS and for REALITY alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/session/session.h"
#include "core/common/testing/run.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tcp/config.h"
#include "core/transport/internet/tls/security_layer.h"

namespace kh::transport::internet {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)RegisterTransport();
    (void)RegisterStreamSettingsConfig();
    (void)tls::RegisterTlsSecurity();
    (void)reality::RegisterRealitySecurity();
    (void)tcp::RegisterTcpTransport();
  });
}

// Accepts every connection on loopback and holds it without sending a byte, until destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  uint16_t port() const { return port_; }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// "streamSettings" as a document writes them, keys in mixed case.
MemoryStreamConfigPtr Settings(const std::string& security) {
  std::string doc;
  if (security == "tls") {
    doc = R"({"Network":"raw","SECURITY":"tls","TlsSettings":{"ServerName":"silent.test","Fingerprint":"Chrome"}})";
  } else {
    // Any X25519 public value works: the server never gets to read the hello's session ID.
    doc = R"({"network":"RAW","Security":"reality","realitySETTINGS":{"PublicKey":)"
          R"("CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","ServerName":"silent.test","ShortId":"ab"}})";
  }
  auto rec = conf::NewStreamSettings();
  EXPECT_TRUE(rec.ok());
  conf::Decoder d;
  auto decoded = (*rec)->Decode(d, boost::json::parse(doc));
  EXPECT_TRUE(decoded.ok()) << decoded.error().String();
  auto built = (*rec)->Build();
  EXPECT_TRUE(built.ok()) << built.error().String();
  auto settings = ToMemoryStreamConfig(*built);
  EXPECT_TRUE(settings.ok());
  return *settings;
}

struct DeadlineCase {
  const char* name;
  const char* security;
  std::chrono::milliseconds handshake;  // the policy's "handshake" timeout
  std::chrono::milliseconds cancel_at;  // 0: the flow is not cancelled
  const char* error;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class SecurityDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(SecurityDeadline, SilentServerEndsTheHandshake) {
  RegisterOnce();
  const DeadlineCase& c = GetParam();
  SilentServer server;
  auto settings = Settings(c.security);
  auto [flow, cancel] = Context().WithCancel();
  const Context ctx = session::ContextWithHandshakeTimeout(flow, c.handshake);
  const auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());

  asio::io_context io;
  asio::steady_timer cancel_timer(io, c.cancel_at);
  if (c.cancel_at.count() > 0) cancel_timer.async_wait([cancel = cancel](boost::system::error_code ec) {
    if (!ec) cancel();
  });
  const auto start = Clock::now();
  auto r = kh::testing::RunTask(io, [&]() -> Task<Result<stream::StreamPtr>> {
    auto conn = co_await Dial(ctx, dest, settings);
    cancel_timer.cancel();
    co_return conn;
  }());
  const auto elapsed = Clock::now() - start;

  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().String(), HasSubstr(c.error));
  EXPECT_EQ(server.accepted(), 1u);
  // Not before the deadline or the cancellation, and long before the server would ever answer
  // (it never does; the other bound of the wait is a minute of handshake timeout).
  EXPECT_GE(elapsed, c.cancel_at.count() > 0 ? c.cancel_at : c.handshake);
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(
    Security, SecurityDeadline,
    ::testing::Values(
        DeadlineCase{"TlsAtTheHandshakeTimeout", "tls", std::chrono::seconds(1), {}, "tls handshake timed out after 1s"},
        DeadlineCase{"RealityAtTheHandshakeTimeout", "reality", std::chrono::seconds(1), {},
                     "reality handshake timed out after 1s"},
        DeadlineCase{"TlsWhenTheFlowIsCancelled", "tls", std::chrono::seconds(60), std::chrono::milliseconds(300),
                     "tls handshake ended > context canceled"},
        DeadlineCase{"RealityWhenTheFlowIsCancelled", "reality", std::chrono::seconds(60),
                     std::chrono::milliseconds(300), "reality handshake ended > context canceled"}),
    [](const auto& info) { return std::string(info.param.name); });

// A flow cancelled before the dial reaches the handshake does not wait for the server either.
TEST(SecurityDeadline, AlreadyCancelledFlow) {
  RegisterOnce();
  SilentServer server;
  auto settings = Settings("tls");
  auto [flow, cancel] = Context().WithCancel();
  auto r = kh::testing::RunTask([&]() -> Task<Result<stream::StreamPtr>> {
    auto conn = co_await transport::internet::DialSystem(flow, net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port()),
                                                         nullptr);
    if (!conn) co_return conn.error();
    cancel();
    co_return co_await SecureClient(std::move(*conn), "tls", settings->SecuritySettings, flow,
                                    net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port()));
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().String(), HasSubstr("tls handshake ended > context canceled"));
}

}  // namespace
}  // namespace kh::transport::internet
