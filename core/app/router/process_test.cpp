// The process condition on real sockets of this test process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "core/app/router/process.h"
#include "core/app/router/test_context.h"
#include "core/common/log/capture.h"

namespace kh::app::router {
namespace {

using testing::FakeContext;
using testing::IP;

// Closes its descriptor at the end of the scope. A test that closes it earlier must set `fd` to
// -1, or the number would be closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected loopback TCP pair; gives the client's local port.
struct TcpPair {
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
  net::Port port = 0;

  // Port 0 in the zeroed address lets the kernel choose a free port. `a` is then reused: it first
  // receives the listener's address, which connect needs, and then the client's, whose port is
  // kept. No accept is needed, since the kernel completes the connection from the backlog. The
  // checks are EXPECT because ASSERT cannot be used in a constructor.
  TcpPair() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listener.fd, 1), 0);
    EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
};

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(RouterProcess, KernelAddressText) {
  // These texts hold on a little-endian machine, where each four-byte word appears reversed; the
  // port is plain hex, 8080 being 1F90.
  EXPECT_EQ(ProcNetAddress(IP("127.0.0.1"), 8080), "0100007F:1F90");
  EXPECT_EQ(ProcNetAddress(IP("::1"), 53), "00000000000000000000000001000000:0035");
}

TEST(RouterProcess, FindsTheOwnerOfATcpSocket) {
  TcpPair pair;
  auto p = FindProcess(net::Network::TCP, IP("127.0.0.1"), pair.port);
  ASSERT_TRUE(p.ok()) << p.error().String();
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_EQ(p->path, SelfPath());
  // Ties the test to its binary's file name, which has to be router_test.
  EXPECT_EQ(p->name, "router_test");
}

TEST(RouterProcess, FindsTheOwnerOfAWildcardUdpSocket) {
  // The socket is listed in the IPv6 table under the all-zero address, so the lookup has to get
  // past the IPv4 table and the mapped address before the wildcard finds it.
  Fd udp(::socket(AF_INET6, SOCK_DGRAM, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(udp.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // An IPv4 flow from a dual-stack wildcard socket.
  auto p = FindProcess(net::Network::UDP, IP("127.0.0.1"), ntohs(a.sin6_port));
  ASSERT_TRUE(p.ok()) << p.error().String();
  EXPECT_EQ(p->pid, ::getpid());
}

TEST(RouterProcess, Condition) {
  TcpPair pair;
  std::string self = SelfPath();
  // Keeps the trailing slash: "/a/b/router_test" becomes "/a/b/".
  std::string dir = self.substr(0, self.rfind('/') + 1);
  FakeContext flow;
  flow.network = net::Network::TCP;
  flow.source_ips = {IP("127.0.0.1")};
  flow.source_port = pair.port;
  // `names` is raw JSON spliced into the rule text, so it brings its own brackets and quotes.
  struct Case {
    std::string names;
    bool want;
  } cases[] = {
      {R"(["self/"])", true},         {R"(["router_test"])", true},  {R"(["router_test.exe"])", true},
      {"[\"" + self + "\"]", true},  {"[\"" + dir + "\"]", true},   {R"(["vela/"])", true},
      {R"(["curl","/usr/bin/"])", false},
  };
  for (const auto& c : cases) {
    auto rule = ParseRule(boost::json::parse(R"({"outboundTag":"x","process":)" + c.names + "}"));
    ASSERT_TRUE(rule.ok());
    auto conds = BuildConditions(*rule);
    ASSERT_TRUE(conds.ok());
    EXPECT_EQ(ApplyAll(*conds, flow), c.want) << c.names;
  }
}

TEST(RouterProcess, ForeignOrMissingSockets) {
  auto rule = ParseRule(boost::json::parse(R"({"outboundTag":"x","process":"self/"})"));
  ASSERT_TRUE(rule.ok());
  auto conds = BuildConditions(*rule);
  ASSERT_TRUE(conds.ok());
  kh::log::CapturedLog logs;
  FakeContext remote;
  remote.source_ips = {IP("203.0.113.7")};
  remote.source_port = 1234;
  EXPECT_FALSE(ApplyAll(*conds, remote));  // not a local address: fails quietly
  // Must stay ahead of the last flow, which writes this very message to the same capture.
  EXPECT_FALSE(logs.Contains("Unables to find local process name"));
  FakeContext unix;
  unix.network = net::Network::UNIX;
  // The source is a local address, so the network alone makes this flow fail.
  unix.source_ips = {IP("127.0.0.1")};
  EXPECT_FALSE(ApplyAll(*conds, unix));

  // A local port that no socket holds.
  Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Binding and then closing yields a port number that was free a moment ago, so the lookup should
  // find no socket on it.
  net::Port free_port = ntohs(a.sin_port);
  ::close(probe.fd);
  // Keeps the destructor from closing a descriptor number that may have been reused by then.
  probe.fd = -1;
  FakeContext gone;
  gone.source_ips = {IP("127.0.0.1")};
  gone.source_port = free_port;
  EXPECT_FALSE(ApplyAll(*conds, gone));
  EXPECT_TRUE(logs.Contains("Unables to find local process name: "));
}

}  // namespace
}  // namespace kh::app::router
