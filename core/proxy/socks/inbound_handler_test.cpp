// The SOCKS inbound in a core started from a document, with a "freedom" outbound: curl fetching
// from a local HTTP server through it (with and without a password), a UDP client relaying
// through UDP ASSOCIATE to a local echo server, and the refusals a client sees on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core/instance.h"
#include "core/main/register.h"

namespace kh::socks {
namespace {

// A socket descriptor closed on every exit path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd Bound(int type, const char* ip = "127.0.0.1", uint16_t port = 0) {
  Fd s(socket(AF_INET, type, 0));
  auto a = Loopback(port, ip);
  EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

uint16_t FreeTcpPort() {
  Fd s = Bound(SOCK_STREAM);
  return PortOf(s.fd);
}

// True when `fd` is readable within `ms` milliseconds.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A server thread on loopback that runs `serve` on every event of its socket until stopped.
class LocalServer {
 public:
  LocalServer(int type) : s_(Bound(type)) {
    if (type == SOCK_STREAM) listen(s_.fd, 16);
    port_ = PortOf(s_.fd);
    thread_ = std::thread([this, type] {
      while (!stop_) {
        if (!Readable(s_.fd, 50)) continue;
        type == SOCK_STREAM ? ServeHttp() : Echo();
      }
    });
  }
  ~LocalServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  static constexpr std::string_view kBody = "hello through socks\n";

 private:
  // One HTTP/1.1 exchange: the request up to its blank line, then a fixed answer.
  void ServeHttp() {
    Fd c(accept(s_.fd, nullptr, nullptr));
    std::string req;
    char b[1024];
    while (req.find("\r\n\r\n") == std::string::npos && Readable(c.fd, 5000)) {
      ssize_t n = read(c.fd, b, sizeof b);
      if (n <= 0) return;
      req.append(b, n);
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                       "\r\nConnection: close\r\n\r\n" + std::string(kBody);
    (void)!write(c.fd, resp.data(), resp.size());
  }
  // Answers every datagram with "echo:" and the datagram.
  void Echo() {
    char b[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s_.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    std::string out = "echo:" + std::string(b, n);
    sendto(s_.fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  Fd s_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A core with one SOCKS inbound (settings `settings`, listen address `listen`: none when
// empty) and a freedom outbound; `sections` adds top-level sections.
class Core {
 public:
  Core(std::string settings, std::string listen = "\"127.0.0.1\"", std::string sections = "") : port_(FreeTcpPort()) {
    EXPECT_TRUE(RegisterCoreModules().ok());
    std::string doc = R"({"log": {"loglevel": "warning"}, )" + sections +
                      R"("inbounds": [{"tag": "socks-in", "protocol": "socks", )" +
                      (listen.empty() ? std::string() : "\"listen\": " + listen + ", ") +
                      "\"port\": " + std::to_string(port_) + ", \"settings\": " + settings +
                      R"(}], "outbounds": [{"protocol": "freedom"}]})";
    auto i = core::StartInstance("json", doc);
    EXPECT_TRUE(i) << (i ? "" : i.error().String());
    if (i) instance_ = *i;
  }
  ~Core() {
    if (instance_) {
      EXPECT_TRUE(instance_->Close().ok());
    }
  }
  uint16_t port() const { return port_; }
  bool started() const { return instance_ != nullptr; }

 private:
  uint16_t port_;
  core::InstancePtr instance_;
};

struct CurlResult {
  int status = -1;
  std::string out;
};

// curl with `args`, the proxy variables of the environment left out.
CurlResult Curl(const std::string& args) {
  std::string cmd = "env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY "
                    "-u no_proxy -u NO_PROXY curl -sS --max-time 15 " + args + " 2>&1";
  CurlResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) r.out.append(b, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A raw SOCKS client connection.
Fd Dial(uint16_t port, const char* ip = "127.0.0.1") {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  auto a = Loopback(port, ip);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd(-1);
  return s;
}

void Send(const Fd& s, std::string_view bytes) { ASSERT_EQ(write(s.fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

// Reads exactly `n` bytes (less when the server closes first or 5 s pass).
std::string Read(const Fd& s, size_t n) {
  std::string out;
  char b[512];
  while (out.size() < n && Readable(s.fd, 5000)) {
    ssize_t got = read(s.fd, b, std::min(sizeof b, n - out.size()));
    if (got <= 0) break;
    out.append(b, got);
  }
  return out;
}

// True when the server closed the connection (end of data or reset) within 5 s; whatever it
// sent before is skipped.
bool Closed(const Fd& s) {
  char b[512];
  while (Readable(s.fd, 5000))
    if (read(s.fd, b, sizeof b) <= 0) return true;
  return false;
}

const std::string kNoAuthGreeting("\x05\x01\x00", 3);

TEST(SocksInbound, CurlFetchesThroughItByNameAndByAddress) {
  LocalServer http(SOCK_STREAM);
  Core core("{}");
  ASSERT_TRUE(core.started());
  std::string proxy = "127.0.0.1:" + std::to_string(core.port());
  std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/probe";
  for (const char* mode : {"--socks5-hostname", "--socks5"}) {
    auto r = Curl(std::string(mode) + " " + proxy + " " + url);
    EXPECT_EQ(r.status, 0) << mode << ": " << r.out;
    EXPECT_EQ(r.out, LocalServer::kBody) << mode;
  }
  // The same through the proxy URL the latency probe uses, with the name left to the core.
  auto r = Curl("-x socks5h://" + proxy + " http://localhost:" + std::to_string(http.port()) + "/");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, LocalServer::kBody);
}

TEST(SocksInbound, PasswordMode) {
  LocalServer http(SOCK_STREAM);
  Core core(R"({"auth": "password", "accounts": [{"user": "alice", "pass": "s3cret"}, {"user": "bob", "pass": "pw"}]})");
  ASSERT_TRUE(core.started());
  std::string proxy = " --socks5 127.0.0.1:" + std::to_string(core.port());
  std::string url = " http://127.0.0.1:" + std::to_string(http.port()) + "/";
  for (const char* good : {"alice:s3cret", "bob:pw"}) {
    auto r = Curl(std::string("-U ") + good + proxy + url);
    EXPECT_EQ(r.status, 0) << good << ": " << r.out;
    EXPECT_EQ(r.out, LocalServer::kBody) << good;
  }
  for (const char* bad : {"alice:s3cre", "alice:pw", "mallory:s3cret"}) {
    auto r = Curl(std::string("-U ") + bad + proxy + url);
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_EQ(r.out.find(LocalServer::kBody), std::string::npos) << bad;
  }
  // Without credentials curl offers only "no authentication": no method fits.
  {
    Fd s = Dial(core.port());
    Send(s, kNoAuthGreeting);
    EXPECT_EQ(Read(s, 2), std::string("\x05\xff", 2));
    EXPECT_TRUE(Closed(s));
  }
  // A wrong password gets status 1 on the wire, then the connection ends.
  Fd s = Dial(core.port());
  Send(s, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(Read(s, 2), std::string("\x05\x02", 2));
  Send(s, std::string("\x01\x05" "alice" "\x02" "pw", 10));
  EXPECT_EQ(Read(s, 2), std::string("\x01\x01", 2));
  EXPECT_TRUE(Closed(s));
}

TEST(SocksInbound, RefusesWhatItDoesNotServeWithTheReplyCode) {
  Core core("{}");  // "udp" off
  ASSERT_TRUE(core.started());
  struct Case {
    const char* name;
    std::string request;
    char reply;
  };
  const Case cases[] = {
      {"BIND", std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), '\x07'},
      {"unknown command", std::string("\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50", 10), '\x07'},
      {"UDP ASSOCIATE while udp is off", std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10), '\x07'},
      {"unknown address type", std::string("\x05\x01\x00\x07\x7f\x00\x00\x01\x00\x50", 10), '\x08'},
      {"request of another version", std::string("\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10), '\x01'},
  };
  for (const auto& c : cases) {
    Fd s = Dial(core.port());
    Send(s, kNoAuthGreeting);
    ASSERT_EQ(Read(s, 2), std::string("\x05\x00", 2)) << c.name;
    Send(s, c.request);
    std::string reply = Read(s, 10);
    ASSERT_EQ(reply.size(), 10u) << c.name;
    EXPECT_EQ(reply[0], '\x05') << c.name;
    EXPECT_EQ(reply[1], c.reply) << c.name;
    EXPECT_TRUE(Closed(s)) << c.name;
  }
}

// A CONNECT whose dial fails is answered with what the dial found, before any data: curl names
// the code, and the raw reply carries it.
TEST(SocksInbound, RefusedDialIsReplyCodeFive) {
  Core core("{}");
  ASSERT_TRUE(core.started());
  const uint16_t closed = FreeTcpPort();  // nothing listens there
  for (const char* mode : {"--socks5", "--socks5-hostname"}) {
    auto r = Curl(std::string(mode) + " 127.0.0.1:" + std::to_string(core.port()) + " http://127.0.0.1:" +
                  std::to_string(closed) + "/");
    EXPECT_EQ(r.status, 97) << mode << ": " << r.out;  // CURLE_PROXY
    EXPECT_NE(r.out.find("(5)"), std::string::npos) << mode << ": " << r.out;
  }
  Fd s = Dial(core.port());
  Send(s, kNoAuthGreeting);
  ASSERT_EQ(Read(s, 2), std::string("\x05\x00", 2));
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req.push_back(static_cast<char>(closed >> 8));
  req.push_back(static_cast<char>(closed & 0xff));
  Send(s, req);
  std::string reply = Read(s, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[0], '\x05');
  EXPECT_EQ(reply[1], '\x05');
  EXPECT_TRUE(Closed(s));
}

TEST(SocksInbound, SurvivesGarbageAndHalfHandshakes) {
  LocalServer http(SOCK_STREAM);
  Core core("{}");
  ASSERT_TRUE(core.started());
  const std::string garbage[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",      // a plain HTTP client
      std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9),  // SOCKS4
      std::string("\x05\x00", 2),               // no methods at all
      std::string("\x05\xff", 2) + std::string(300, '\x01'),   // more methods than sent
      std::string(4096, '\xff'),
  };
  for (const auto& g : garbage) {
    Fd s = Dial(core.port());
    (void)!write(s.fd, g.data(), g.size());
    EXPECT_TRUE(Closed(s)) << g.size();
  }
  // A client that stops in the middle of its request, and one that hangs up there.
  Fd stalled = Dial(core.port());
  Send(stalled, kNoAuthGreeting + std::string("\x05\x01\x00\x03\x40" "partial", 12));
  { Fd gone = Dial(core.port()); Send(gone, kNoAuthGreeting + std::string("\x05\x01", 2)); }
  auto r = Curl("--socks5-hostname 127.0.0.1:" + std::to_string(core.port()) + " http://127.0.0.1:" +
                std::to_string(http.port()) + "/");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, LocalServer::kBody);
}

TEST(SocksInbound, EndsAHandshakeThatOutlastsThePolicyLimit) {
  Core core("{}", "\"127.0.0.1\"", R"("policy": {"levels": {"0": {"handshake": 1}}}, )");
  ASSERT_TRUE(core.started());
  // Greeting answered, then the request never comes.
  Fd s = Dial(core.port());
  Send(s, kNoAuthGreeting);
  EXPECT_EQ(Read(s, 2), std::string("\x05\x00", 2));
  EXPECT_TRUE(Closed(s));
}

TEST(SocksInbound, ListensOnLoopbackOnlyWhenNoAddressIsGiven) {
  Core core("{}", "");
  ASSERT_TRUE(core.started());
  EXPECT_GE(Dial(core.port()).fd, 0);
  // 127.0.0.2 is another local address: a listener on all interfaces would take it.
  EXPECT_LT(Dial(core.port(), "127.0.0.2").fd, 0);
}

// A UDP ASSOCIATE client: the control connection and the relay address from the reply.
struct Association {
  Fd control;
  sockaddr_in relay{};
};

Association Associate(uint16_t port) {
  Association a{Dial(port)};
  Send(a.control, kNoAuthGreeting);
  EXPECT_EQ(Read(a.control, 2), std::string("\x05\x00", 2));
  Send(a.control, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  std::string reply = Read(a.control, 10);
  EXPECT_EQ(reply.size(), 10u);
  if (reply.size() != 10) return a;
  EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
  a.relay.sin_family = AF_INET;
  std::memcpy(&a.relay.sin_addr, reply.data() + 4, 4);
  std::memcpy(&a.relay.sin_port, reply.data() + 8, 2);
  return a;
}

std::string UdpHeader(uint16_t port, char frag = 0) {
  std::string h("\x00\x00", 2);
  h.push_back(frag);
  h += std::string("\x01\x7f\x00\x00\x01", 5);
  h.push_back(static_cast<char>(port >> 8));
  h.push_back(static_cast<char>(port & 0xff));
  return h;
}

void SendTo(const Fd& s, const sockaddr_in& to, const std::string& d) {
  ASSERT_EQ(sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(d.size()));
}

// The next datagram within `ms`, or "" when none comes.
std::string Receive(const Fd& s, int ms) {
  if (!Readable(s.fd, ms)) return "";
  char b[2048];
  ssize_t n = recv(s.fd, b, sizeof b, 0);
  return n > 0 ? std::string(b, n) : "";
}

TEST(SocksInbound, UdpAssociateRelaysOnlyForItsClient) {
  LocalServer echo(SOCK_DGRAM);
  Core core(R"({"udp": true})");
  ASSERT_TRUE(core.started());
  Association a = Associate(core.port());
  ASSERT_NE(a.relay.sin_port, 0);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.relay.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.0.0.1");  // the inbound's own address

  Fd client = Bound(SOCK_DGRAM);
  SendTo(client, a.relay, UdpHeader(echo.port()) + "ping");
  EXPECT_EQ(Receive(client, 5000), UdpHeader(echo.port()) + "echo:ping");

  // Another port of the same host, and another address, do not get to use the association;
  // neither does a fragment. The client itself still does.
  Fd otherPort = Bound(SOCK_DGRAM);
  Fd otherHost = Bound(SOCK_DGRAM, "127.0.0.2");
  SendTo(otherPort, a.relay, UdpHeader(echo.port()) + "intruder");
  SendTo(otherHost, a.relay, UdpHeader(echo.port()) + "intruder");
  SendTo(client, a.relay, UdpHeader(echo.port(), 1) + "fragment");
  SendTo(client, a.relay, UdpHeader(echo.port()) + "again");
  EXPECT_EQ(Receive(client, 5000), UdpHeader(echo.port()) + "echo:again");
  EXPECT_EQ(Receive(otherPort, 200), "");
  EXPECT_EQ(Receive(otherHost, 200), "");
  EXPECT_EQ(Receive(client, 200), "");

  // The association ends with its TCP connection.
  a.control.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SendTo(client, a.relay, UdpHeader(echo.port()) + "late");
  EXPECT_EQ(Receive(client, 500), "");
}

TEST(SocksInbound, UdpRepliesComeFromEachDestination) {
  LocalServer echo1(SOCK_DGRAM);
  LocalServer echo2(SOCK_DGRAM);
  Core core(R"({"udp": true, "ip": "127.0.0.1"})");
  ASSERT_TRUE(core.started());
  Association a = Associate(core.port());
  Fd client = Bound(SOCK_DGRAM);
  SendTo(client, a.relay, UdpHeader(echo1.port()) + "one");
  EXPECT_EQ(Receive(client, 5000), UdpHeader(echo1.port()) + "echo:one");
  SendTo(client, a.relay, UdpHeader(echo2.port()) + "two");
  EXPECT_EQ(Receive(client, 5000), UdpHeader(echo2.port()) + "echo:two");
}

}  // namespace
}  // namespace kh::socks
