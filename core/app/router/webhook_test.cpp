// Rule webhooks: targets, events, deduplication, failures, and the unix-socket confinement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <cstring>
#include <thread>

#include "core/app/router/router.h"
#include "core/app/router/test_context.h"
#include "core/common/log/capture.h"
#include "core/transport/internet/tls/testing/test_server.h"

namespace kh::app::router {
namespace {

using testing::ConfigOf;
using testing::FakeContext;
using testing::IP;

// A loopback HTTP/1.1 server that records every request and answers with `status`.
class HttpServer {
 public:
  // The request line and headers without the blank line that ends them, and exactly the body bytes
  // that Content-Length announced.
  struct Request {
    std::string head;
    std::string body;
  };

  // Listens on the unix socket `path`.
  HttpServer(int status, const std::string& path) : status_(status) {
    // The zeroed struct and the copy limited to one byte less than sun_path together guarantee a
    // terminating zero, even for a path that fills the field.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Listening before the thread starts means a client may connect as soon as the constructor
    // returns; the connection waits in the backlog until Run accepts it.
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { Run(); });
  }

  explicit HttpServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is still zero here, so the kernel picks a free one; getsockname reads it back for
    // port().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread must be joined before the descriptor is closed, since Run still polls it. The join
  // can take up to one 50 ms poll interval.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may be appending at the same
  // time.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at stop_ again when nobody connects; a timeout and a poll
      // error both just go round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Connections are served one after another, each carrying a single request, so later clients
      // wait in the backlog.
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t end = std::string::npos;
    size_t length = 0;
    while (true) {
      // The search stops once the end of the headers is found, so the length is parsed only once.
      // Names are compared in lower case, and 16 is the length of "content-length: "; without that
      // header the body counts as empty.
      if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, end);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t at = lower.find("content-length: "); at != std::string::npos) length = std::stoul(lower.substr(at + 16));
      }
      // With 100 bytes of headers and a body of 20, end is 100 and reading stops at 124 bytes, the
      // 4 being the blank line's separator.
      if (end != std::string::npos && data.size() >= end + 4 + length) break;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      // A peer that closes or fails before its request is complete is neither recorded nor
      // answered.
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    {
      // Recording comes before the reply, so a client that has seen the status finds its request
      // already in requests().
      std::lock_guard lock(mu_);
      requests_.push_back({data.substr(0, end), data.substr(end + 4, length)});
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int status_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Builds a router whose only rule sends port 443 to "proxy". `hook` is pasted in as raw JSON, so
// it must be a complete object. A configuration error fails the test and gives null.
std::shared_ptr<Router> RouterWithHook(const std::string& hook) {
  auto r = Router::New(*ConfigOf(R"({"rules":[{"port":443,"outboundTag":"proxy","webhook":)" + hook + "}]}"),
                       kh::Context());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().String());
  return r.ok() ? *r : nullptr;
}

// A flow that matches the rule of RouterWithHook through its target port 443. An empty user stands
// for a flow without an e-mail.
FakeContext Flow(std::string user) {
  FakeContext c;
  c.user = std::move(user);
  c.inbound_tag = "vela0";
  c.source_ips = {IP("198.18.0.1")};
  c.source_port = 40000;
  c.domain = "example.com";
  c.target_port = 443;
  c.protocol = "tls";
  return c;
}

TEST(RouterWebhook, Targets) {
  struct Case {
    const char* url;
    WebhookTarget::Kind kind;
    const char* host;
    uint16_t port;
    const char* socket;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:8080/hook?a=1", WebhookTarget::Kind::Http, "127.0.0.1", 8080, "", "/hook?a=1"},
      {"HTTPS://Example.com", WebhookTarget::Kind::Https, "Example.com", 443, "", "/"},
      {"http://[::1]/x", WebhookTarget::Kind::Http, "::1", 80, "", "/x"},
      {"/run/hook.sock", WebhookTarget::Kind::Unix, "localhost", 0, "/run/hook.sock", "/"},
      {"/run/hook.sock:/events?v=2", WebhookTarget::Kind::Unix, "localhost", 0, "/run/hook.sock", "/events?v=2"},
      {"@hook", WebhookTarget::Kind::Unix, "localhost", 0, "@hook", "/"},
      {"@@hook:/e", WebhookTarget::Kind::Unix, "localhost", 0, "@@hook", "/e"},
  };
  // The table pins the defaults as well: port 443 or 80 by scheme and "/" for a missing path. The
  // scheme matches in any letter case while the host keeps its own, and IPv6 hosts lose their
  // brackets.
  for (const auto& c : cases) {
    auto t = ParseWebhookTarget(c.url);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().String();
    EXPECT_EQ(t->kind, c.kind) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->socket, c.socket) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
  // In order: an unsupported scheme, no host, neither a scheme nor a socket prefix, and a socket
  // prefix without a name.
  for (const char* bad : {"ftp://host/x", "http://", "example.com/hook", "@"})
    EXPECT_FALSE(ParseWebhookTarget(bad).ok()) << bad;
  // Socket names must fit a unix socket address (107 bytes and the terminating zero).
  for (const std::string prefix : {"/", "@", "@@"}) {
    // The prefix counts towards the limit, so "@@" is followed by 105 letters. The ":/e" part does
    // not count.
    const std::string longest = prefix + std::string(kMaxUnixSocketName - prefix.size(), 's');
    EXPECT_TRUE(ParseWebhookTarget(longest + ":/e").ok()) << longest;
    // One more letter makes the name 108 bytes, the first length that must be refused.
    auto t = ParseWebhookTarget(longest + "s:/e");
    ASSERT_FALSE(t.ok()) << prefix;
    EXPECT_NE(t.error().String().find("unix socket name longer than 107 bytes"), std::string::npos) << t.error().String();
  }

  EXPECT_EQ(UnixSocketAddress("/run/a.sock"), "/run/a.sock");
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  EXPECT_EQ(UnixSocketAddress("@abc"), std::string("\0abc", 4));
  std::string padded = UnixSocketAddress("@@abc");
  EXPECT_EQ(padded.size(), 108u);
  // Neither at sign survives in the address: the name follows the leading zero directly, and
  // padding starts right after it.
  EXPECT_EQ(padded.substr(0, 5), std::string("\0abc\0", 5));
}

TEST(RouterWebhook, EventRecord) {
  FakeContext flow = Flow("alice@example.test");
  flow.local_ips = {IP("::1")};
  flow.local_port = 1080;
  auto e = WebhookEvent(flow, "proxy", 1700000000);
  EXPECT_EQ(e.at("email"), "alice@example.test");
  EXPECT_TRUE(e.at("level").is_null());
  EXPECT_EQ(e.at("protocol"), "tls");
  EXPECT_EQ(e.at("network"), "tcp");
  EXPECT_EQ(e.at("source"), "198.18.0.1:40000");
  EXPECT_EQ(e.at("destination"), "example.com:443");
  EXPECT_EQ(e.at("inboundTag"), "vela0");
  // An IPv6 address is bracketed so that its colons stay apart from the port's.
  EXPECT_EQ(e.at("inboundLocal"), "[::1]:1080");
  EXPECT_EQ(e.at("outboundTag"), "proxy");
  EXPECT_EQ(e.at("ts"), 1700000000);
  // Without a domain the destination falls back to the target IP, and a missing user or source
  // becomes null, not an empty string.
  FakeContext bare;
  bare.target_ips = {IP("10.0.0.1")};
  bare.target_port = 53;
  bare.network = net::Network::UDP;
  auto b = WebhookEvent(bare, "dns-out", 1);
  EXPECT_TRUE(b.at("email").is_null());
  EXPECT_TRUE(b.at("source").is_null());
  EXPECT_EQ(b.at("destination"), "10.0.0.1:53");
  EXPECT_EQ(b.at("network"), "udp");
}

TEST(RouterWebhook, PostsWithDeduplication) {
  HttpServer server(204);
  auto router = RouterWithHook(R"({"url":"http://127.0.0.1:)" + std::to_string(server.port()) +
                               R"(/hook?x=1","deduplication":60,"headers":{"X-Token":"t1"}})");
  ASSERT_TRUE(router);
  // Of the six flows the second and fourth repeat alice within the 60 seconds and are dropped.
  // Flows without a user are never deduplicated, so both of those are posted.
  for (const char* user : {"alice@example.test", "alice@example.test", "bob@example.test", "alice@example.test", "", ""})
    ASSERT_TRUE(router->PickRoute(Flow(user)).ok());
  ASSERT_TRUE(router->Close().ok());  // waits for the posts in progress
  auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);  // alice once, bob once, both events without a user
  // Posts run in the background and may arrive in any order, so the e-mails are compared as a
  // multiset, which also keeps the two empty ones apart.
  std::multiset<std::string> emails;
  for (const auto& r : got) {
    EXPECT_TRUE(r.head.starts_with("POST /hook?x=1 HTTP/1.1\r\n")) << r.head;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("X-Token: t1"), std::string::npos) << r.head;
    auto body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(body.at("outboundTag"), "proxy");
    EXPECT_EQ(body.at("destination"), "example.com:443");
    emails.insert(body.at("email").is_null() ? "" : std::string(body.at("email").as_string()));
  }
  EXPECT_EQ(emails, (std::multiset<std::string>{"", "", "alice@example.test", "bob@example.test"}));
}

TEST(RouterWebhook, ForgetsUsersAfterThePeriod) {
  HttpServer server(204);
  boost::asio::io_context io;
  // Keeps io.run() from returning while no post is pending, since the notifier needs its executor
  // served until Close returns.
  auto guard = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto n = WebhookNotifier::Make({.url = "http://127.0.0.1:" + std::to_string(server.port()), .deduplication = 1, .headers = {}},
                                 io.get_executor());
  n->Fire(Flow("carol@example.test"), "proxy");
  EXPECT_EQ(n->RememberedUsers(), 1u);
  // Waits up to 5 seconds for a 1-second period, leaving room for a slow machine, and stops as
  // soon as the cleanup has removed the entry.
  for (int i = 0; i < 100 && n->RememberedUsers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(n->RememberedUsers(), 0u);
  // Carol has been forgotten by now, so this event is posted again.
  n->Fire(Flow("carol@example.test"), "proxy");
  n->Close();
  n->Fire(Flow("dave@example.test"), "proxy");  // dropped: closed
  // The guard may go only after Close; without this reset io.run() would not return and the join
  // would hang.
  guard.reset();
  t.join();
  // Both of carol's events, and none for dave.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(RouterWebhook, ErrorStatusIsLogged) {
  kh::log::CapturedLog logs;
  HttpServer server(500);
  auto router = RouterWithHook(R"({"url":"http://127.0.0.1:)" + std::to_string(server.port()) + R"("})");
  // The decision succeeds although its webhook is answered with an error: a failing post does not
  // affect routing.
  ASSERT_TRUE(router->PickRoute(Flow("")).ok());
  // Close waits for the post, so its log line is written before the check below.
  ASSERT_TRUE(router->Close().ok());
  EXPECT_TRUE(logs.Contains("webhook: POST returned status 500"));
}

TEST(RouterWebhook, UnreachableAndUntrustedTargetsAreLogged) {
  kh::log::CapturedLog logs;
  // A TLS server whose self-signed certificate no system root vouches for.
  tls::testing::ServerOptions options;
  // The certificate names the very address being dialled, so the refusal comes from the missing
  // trust and not from a name mismatch.
  options.cert = tls::testing::MakeCert({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  tls::testing::TestServer tls_server(options, tls::testing::EchoSession);
  auto router = RouterWithHook(R"({"url":"https://127.0.0.1:)" + std::to_string(tls_server.port()) + R"(/h"})");
  ASSERT_TRUE(router->PickRoute(Flow("")).ok());
  ASSERT_TRUE(router->Close().ok());
  // The session must have ended before its errors are read.
  tls_server.Join();
  EXPECT_TRUE(logs.Contains("webhook: POST failed: ")) << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(logs.Contains("certificate")) << ::testing::PrintToString(logs.Lines());
  // The client gives up during the handshake, which the server sees as an error too.
  EXPECT_FALSE(tls_server.errors().empty());
}

TEST(RouterWebhook, PostsToASocketInTheWebhookDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kh-router-webhook-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  ::setenv("vela.location.webhook", dir, 1);
  // The socket lies directly in the directory that the variable set above names, which is what
  // lets the confinement accept it.
  std::string path = std::string(dir) + "/hook.sock";
  {
    // The inner scope stops the server before the cleanup below. Closing a unix socket leaves its
    // file behind, and rmdir fails on a directory that is not empty.
    HttpServer server(200, path);
    auto router = RouterWithHook(R"({"url":")" + path + R"(:/events?v=2"})");
    ASSERT_TRUE(router->PickRoute(Flow("erin@example.test")).ok());
    ASSERT_TRUE(router->Close().ok());
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].head.starts_with("POST /events?v=2 HTTP/1.1\r\n")) << got[0].head;
    EXPECT_NE(got[0].head.find("Host: localhost"), std::string::npos) << got[0].head;
    EXPECT_EQ(boost::json::parse(got[0].body).at("email"), "erin@example.test");
  }
  ::unsetenv("vela.location.webhook");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(RouterWebhook, ForeignUnixSocketIsRefused) {
  // The process id keeps parallel runs apart; a leftover file is removed first because bind fails
  // on an existing path.
  std::string path = "/tmp/kh-router-hook-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  // Non-blocking, so that the final accept returns at once when no connection is waiting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A live listener proves that the refusal comes from the confinement and not from a dead socket.
  // Any connection made would wait in the backlog and be found by the accept at the end.
  ASSERT_EQ(::listen(fd, 4), 0);
  kh::log::CapturedLog logs;
  auto router = RouterWithHook(R"({"url":")" + path + R"(:/events"})");
  ASSERT_TRUE(router->PickRoute(Flow("")).ok());
  ASSERT_TRUE(router->Close().ok());
  // The failure is reported while the request is being built, before any connection is tried.
  EXPECT_TRUE(logs.Contains("webhook: request build failed: ")) << ::testing::PrintToString(logs.Lines());
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);  // nobody connected
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace kh::app::router
