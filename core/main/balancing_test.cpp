// Balancers and the observatory in a core started from a document: three local web servers stand
// behind three outbounds (one answers at once, one after 300 ms, one is not listening); the
// observatory probes all three through their outbounds, and a "leastPing" balancer sends a SOCKS
// client's flows to the fastest live one, then to the next when that one stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core/features/observatory.h"
#include "core/core/instance.h"
#include "core/main/register.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using core::observatory::OutboundStatus;

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int BoundTcp() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A web server on loopback that answers every request with its name, after `delay`; one thread
// per connection, so that a slow answer holds up nobody else.
class NamedServer {
 public:
  NamedServer(std::string name, std::chrono::milliseconds delay) : name_(std::move(name)), delay_(delay) {
    fd_ = BoundTcp();
    listen(fd_, 64);
    port_ = PortOf(fd_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~NamedServer() { Stop(); }
  // Closes the listener: new connections are refused from now on.
  void Stop() {
    if (stop_.exchange(true)) return;
    acceptor_.join();
    ::close(fd_);
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char b[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      ssize_t n = read(c, b, sizeof b);
      if (n <= 0) break;
      req.append(b, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(delay_);
    std::string body = name_ + "\n";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(c, resp.data(), resp.size());
    ::close(c);
  }

  std::string name_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// What curl fetches through the SOCKS inbound at `port` (the target is rewritten by the outbound).
std::string FetchThrough(uint16_t port) {
  std::string cmd = "env -u http_proxy -u https_proxy -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY "
                    "curl -sS --max-time 10 --socks5 127.0.0.1:" +
                    std::to_string(port) + " http://127.0.0.1:9/ 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char b[512];
  while (size_t n = fread(b, 1, sizeof b, p)) out.append(b, n);
  pclose(p);
  return out;
}

const OutboundStatus* Find(const std::vector<OutboundStatus>& list, std::string_view tag) {
  for (const auto& s : list)
    if (s.outbound_tag == tag) return &s;
  return nullptr;
}

// Three outbounds tagged PREFIX-dead, PREFIX-fast and PREFIX-slow in front of a port nobody listens
// on, a server that answers at once and one that answers after `slow_delay`, and a SOCKS inbound
// whose flows the document's balancer routes.
struct ThreeServers {
  ThreeServers(std::string prefix, std::chrono::milliseconds slow_delay) : slow("slow", slow_delay) {
    dead_fd = BoundTcp();
    int socks_fd = BoundTcp();
    socks_port = PortOf(socks_fd);
    ::close(socks_fd);
    auto redirect = [](std::string tag, uint16_t port) {
      return R"({"tag":")" + tag + R"(","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
             std::to_string(port) + R"("}})";
    };
    sections = R"("inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
               std::to_string(socks_port) + R"(,"settings":{"auth":"noauth"}}],
    "outbounds":[{"tag":"direct","protocol":"freedom"},)" +
               redirect(prefix + "-dead", PortOf(dead_fd)) + "," + redirect(prefix + "-fast", fast.port()) + "," +
               redirect(prefix + "-slow", slow.port()) + "],";
  }
  ~ThreeServers() { ::close(dead_fd); }

  NamedServer fast{"fast", std::chrono::milliseconds(0)};
  NamedServer slow;
  int dead_fd = -1;
  uint16_t socks_port = 0;
  std::string sections;  // the "inbounds" and "outbounds" members, with a trailing comma
};

TEST(Balancing, LeastPingFollowsTheObservatory) {
  ASSERT_TRUE(RegisterCoreModules().ok());
  ThreeServers servers("proxy", 300ms);
  NamedServer& fast = servers.fast;
  const uint16_t socks_port = servers.socks_port;
  // Mixed-case keys, as exported documents write them.
  std::string doc = R"({"log":{"logLevel":"warning"},)" + servers.sections + R"(
    "Observatory":{"SubjectSelector":["proxy"],"ProbeURL":"http://127.0.0.1:9/generate_204",
                   "ProbeInterval":"100ms","EnableConcurrency":true},
    "routing":{"Balancers":[{"Tag":"b","Selector":["proxy"],"Strategy":{"Type":"LeastPing"},"FallbackTag":"direct"}],
               "Rules":[{"InboundTag":["socks-in"],"BalancerTag":"b"}]}})";
  auto started = core::StartInstance("json", doc);
  ASSERT_TRUE(started) << started.error().String();
  core::InstancePtr instance = *started;
  auto observatory = instance->GetFeature<core::observatory::Observatory>();
  ASSERT_TRUE(observatory);

  // Waits (up to 20 s) until the records satisfy `ok`; returns the last records.
  auto records_until = [&](auto ok) {
    std::vector<OutboundStatus> last;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      last = observatory->GetObservation(Context())->status;
      if (ok(last)) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  };
  auto records = records_until([](const auto& l) {
    auto* f = Find(l, "proxy-fast");
    auto* s = Find(l, "proxy-slow");
    auto* d = Find(l, "proxy-dead");
    return f && s && d && f->alive && s->alive && d->last_try_time > 0;
  });
  ASSERT_EQ(records.size(), 3u) << "only the selected outbounds are probed";
  EXPECT_FALSE(Find(records, "direct"));
  const auto* f = Find(records, "proxy-fast");
  const auto* s = Find(records, "proxy-slow");
  const auto* d = Find(records, "proxy-dead");
  ASSERT_TRUE(f && s && d);
  EXPECT_TRUE(f->alive);
  EXPECT_LT(f->delay, s->delay);
  EXPECT_GE(s->delay, 300);
  EXPECT_GT(f->last_seen_time, 0);
  EXPECT_FALSE(d->alive);
  EXPECT_EQ(d->delay, 99999999);
  EXPECT_EQ(d->last_seen_time, 0);
  EXPECT_EQ(d->last_error_reason.rfind("the outbound proxy-dead is dead: GET request failed:", 0), 0u)
      << d->last_error_reason;

  EXPECT_EQ(FetchThrough(socks_port), "fast\n");
  EXPECT_EQ(FetchThrough(socks_port), "fast\n");

  // The fastest stops: once the observatory has seen it, new flows go to the next live one.
  fast.Stop();
  records = records_until([](const auto& l) {
    auto* f = Find(l, "proxy-fast");
    return f && !f->alive;
  });
  ASSERT_TRUE(Find(records, "proxy-fast"));
  EXPECT_FALSE(Find(records, "proxy-fast")->alive);
  EXPECT_GT(Find(records, "proxy-fast")->last_seen_time, 0) << "the time of the last success is kept";
  EXPECT_EQ(FetchThrough(socks_port), "slow\n");

  EXPECT_TRUE(instance->Close().ok());
}

// The burst observatory's one-time check samples every selected outbound at once; a "leastLoad"
// balancer then ranks them by the statistics.
TEST(Balancing, BurstObservatoryFeedsLeastLoad) {
  ASSERT_TRUE(RegisterCoreModules().ok());
  ThreeServers servers("node", 200ms);
  const uint16_t socks_port = servers.socks_port;
  std::string doc = R"({"log":{"loglevel":"warning"},)" + servers.sections + R"(
    "burstObservatory":{"subjectSelector":["node"],
                        "pingConfig":{"destination":"http://127.0.0.1:9/","interval":"10s","sampling":2,
                                      "timeout":"3s","httpMethod":"GET"}},
    "routing":{"balancers":[{"tag":"b","selector":["node"],"strategy":{"type":"leastLoad","settings":{"expected":1}}}],
               "rules":[{"inboundTag":["socks-in"],"balancerTag":"b"}]}})";
  auto started = core::StartInstance("json", doc);
  ASSERT_TRUE(started) << started.error().String();
  core::InstancePtr instance = *started;
  auto observatory = instance->GetFeature<core::observatory::Observatory>();
  ASSERT_TRUE(observatory);
  std::vector<OutboundStatus> records;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    records = observatory->GetObservation(Context())->status;
    if (records.size() == 3) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(records.size(), 3u);
  const auto* f = Find(records, "node-fast");
  const auto* s = Find(records, "node-slow");
  const auto* d = Find(records, "node-dead");
  ASSERT_TRUE(f && s && d && f->health_ping && s->health_ping && d->health_ping);
  EXPECT_TRUE(f->alive);
  EXPECT_TRUE(s->alive);
  EXPECT_GE(s->delay, 200);
  EXPECT_FALSE(d->alive);
  EXPECT_EQ(d->health_ping->all, d->health_ping->fail);
  EXPECT_EQ(FetchThrough(socks_port), "fast\n");
  EXPECT_TRUE(instance->Close().ok());
}

// A balancer that reads the observatory makes a document without one fail to start.
TEST(Balancing, LeastPingWithoutAnObservatoryDoesNotStart) {
  ASSERT_TRUE(RegisterCoreModules().ok());
  auto started = core::StartInstance("json", R"({"outbounds":[{"tag":"proxy-a","protocol":"freedom"}],
    "routing":{"balancers":[{"tag":"b","selector":["proxy"],"strategy":{"type":"leastPing"}}],
               "rules":[{"port":"1-65535","balancerTag":"b"}]}})");
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace kh
