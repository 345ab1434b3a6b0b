// The "tun" inbound on a real TUN device, as root, in network namespaces of the test's own.
//
// The test process moves itself into a fresh, unnamed network namespace (it vanishes with the
// process on every exit path). The destinations live in a second, named namespace joined by a
// veth pair, removed by the fixture and by an exit handler. Host traffic to the destinations
// follows the default route into the TUN device; the test dispatcher's own sockets are bound to
// the veth interface, as the core's outbound sockets are bound to the physical interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/common/buf/buffer.h"
#include "core/common/signal/timer.h"
#include "core/common/stream/socket_stream.h"
#include "core/proxy/tun/device.h"
#include "core/proxy/tun/handler.h"

namespace kh::tun {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kPid = std::to_string(::getpid());
const std::string kPeerNs = "khtun-peer-" + kPid;
const std::string kVeth = "khv" + kPid.substr(0, 8);
const std::string kDev = "kht" + kPid.substr(0, 8);

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

#define SH(cmd)                                      \
  do {                                               \
    int st_ = 0;                                     \
    std::string out_ = Shell(cmd, &st_);               \
    ASSERT_EQ(st_, 0) << (cmd) << "\n" << out_;      \
  } while (0)

void RemovePeer() { Shell("ip netns del " + kPeerNs); }

int BindToDevice(int fd, const std::string& dev) {
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size()));
}

// Dials every destination directly through the veth interface; counts the flows.
class DirectDispatcher final : public core::routing::Dispatcher {
 public:
  explicit DirectDispatcher(Executor ex) : ex_(std::move(ex)) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }

  Result<pipe::Link> Dispatch(Context ctx, net::Destination dest) override {
    {
      std::lock_guard lock(mu_);
      dests_.push_back(dest);
      if (auto in = session::InboundFromContext(ctx)) inbounds_.push_back(*in);
    }
    auto [in, out] = pipe::NewLinkPair();
    auto shared = std::make_shared<pipe::Link>(std::move(out));
    auto strand = asio::make_strand(ex_);
    if (dest.network == net::Network::TCP) {
      asio::co_spawn(strand, ServeTcp(shared, dest), asio::detached);
    } else {
      asio::co_spawn(strand, ServeUdp(shared, dest), asio::detached);
    }
    return std::move(in);
  }
  Task<Result<void>> DispatchLink(Context, net::Destination, pipe::Link) override {
    co_return Error::New("test", "not used");
  }

  std::vector<net::Destination> Dests() {
    std::lock_guard lock(mu_);
    return dests_;
  }
  std::vector<session::Inbound> Inbounds() {
    std::lock_guard lock(mu_);
    return inbounds_;
  }

 private:
  static asio::ip::address ToAsio(const net::Address& a) {
    auto ip = a.IP();
    if (ip.size() == 4) return asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]});
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return asio::ip::address_v6(b);
  }

  Task<void> ServeTcp(std::shared_ptr<pipe::Link> link, net::Destination dest) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    asio::ip::tcp::endpoint ep(ToAsio(dest.address), dest.port);
    s.open(ep.protocol());
    BindToDevice(s.native_handle(), kVeth);
    auto [ec] = co_await s.async_connect(ep, kTuple);
    if (ec) {
      (void)link->Writer->Close();
      link->Reader->Interrupt();
      co_return;
    }
    stream::TcpStream conn(std::move(s));
    auto r = buf::NewReader(conn);
    auto w = buf::NewWriter(conn);
    auto up = [&]() -> Task<void> {
      co_await buf::Copy(*link->Reader, *w);
      co_await conn.shutdown_write();
    };
    auto down = [&]() -> Task<void> {
      co_await buf::Copy(*r, *link->Writer);
      (void)link->Writer->Close();
    };
    co_await (up() && down());
    conn.close();
  }

  Task<void> ServeUdp(std::shared_ptr<pipe::Link> link, net::Destination first) {
    auto ex = co_await asio::this_coro::executor;
    bool v6 = first.address.IsIPv6();
    asio::ip::udp::socket s(ex, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4());
    BindToDevice(s.native_handle(), kVeth);
    auto up = [&]() -> Task<void> {
      while (true) {
        auto mb = co_await link->Reader->ReadMultiBuffer();
        if (!mb) break;
        for (auto& b : *mb) {
          const net::Destination* to = b.UDP();
          if (!to) continue;
          asio::ip::udp::endpoint ep(ToAsio(to->address), to->port);
          co_await s.async_send_to(asio::buffer(b.Bytes().data(), b.Bytes().size()), ep, kTuple);
        }
      }
      boost::system::error_code ec;
      s.close(ec);
    };
    auto down = [&]() -> Task<void> {
      std::vector<uint8_t> data(65536);
      while (true) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(data), from, kTuple);
        if (ec) break;
        buf::Buffer b = buf::Buffer::New();
        (void)b.Write(std::span(data.data(), n));
        auto fb = from.address().is_v4() ? net::Address::IPv4(from.address().to_v4().to_bytes())
                                         : net::Address::IPv6(from.address().to_v6().to_bytes());
        b.SetUDP(net::UDPDestination(fb, from.port()));
        buf::MultiBuffer mb;
        mb.push_back(std::move(b));
        if (!co_await link->Writer->WriteMultiBuffer(std::move(mb))) break;
      }
    };
    co_await (up() || down());
    (void)link->Writer->Close();
  }

  Executor ex_;
  std::mutex mu_;
  std::vector<net::Destination> dests_;
  std::vector<session::Inbound> inbounds_;
};

class TunNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // A namespace of the process's own: the device, its routes and the listener vanish with it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << strerror(errno);
    std::atexit(RemovePeer);
    SH("ip link set lo up");
    SH("ip netns add " + kPeerNs);
    SH("ip link add " + kVeth + " type veth peer name p0 netns " + kPeerNs);
    SH("ip addr add 10.200.0.1/24 dev " + kVeth);
    SH("ip addr add fd00:200::1/64 dev " + kVeth + " nodad");
    SH("ip link set " + kVeth + " up");
    std::string in = "ip netns exec " + kPeerNs + " ";
    SH(in + "ip link set lo up");
    SH(in + "ip addr add 10.200.0.2/24 dev p0");
    SH(in + "ip addr add fd00:200::2/64 dev p0 nodad");
    SH(in + "ip link set p0 up");
    // Two destinations and an IPv6 one on the peer's loopback.
    SH(in + "ip addr add 10.201.0.1/32 dev lo");
    SH(in + "ip addr add 10.201.0.2/32 dev lo");
    SH(in + "ip addr add fd01::1/128 dev lo");
    SH(in + "ip route add default via 10.200.0.1");
    SH(in + "ip -6 route add default via fd00:200::1");
    // The routes of the physical side: used only by sockets bound to the veth interface once
    // the device's default routes (metric 1) are in place.
    SH("ip route add default via 10.200.0.2 dev " + kVeth + " metric 100");
    SH("ip -6 route add default via fd00:200::2 dev " + kVeth + " metric 100");
    // Servers: HTTP on 8080 and UDP echo (prefixed with the server's own address) on 9000.
    std::string dir = "/tmp/khtun-www-" + kPid;
    SH("mkdir -p " + dir + " && head -c 300000 /dev/urandom > " + dir + "/blob && sha256sum " + dir +
       "/blob | cut -d' ' -f1 > " + dir + "/blob.sum");
    Shell(in + "/usr/bin/python3 -m http.server 8080 --bind :: --directory " + dir + " >/dev/null 2>&1 &");
    std::string echo = dir + "/echo.py";
    std::ofstream(echo) << R"(import socket, sys, threading
def serve(fam, addr):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind((addr, 9000))
    while True:
        d, a = s.recvfrom(65535)
        s.sendto(addr.encode() + b"|" + d, a)
for fam, addr in ((socket.AF_INET, "10.201.0.1"), (socket.AF_INET, "10.201.0.2"), (socket.AF_INET6, "fd01::1")):
    threading.Thread(target=serve, args=(fam, addr), daemon=True).start()
threading.Event().wait()
)";
    Shell(in + "/usr/bin/python3 " + echo + " >/dev/null 2>&1 &");
    ::sleep(1);
  }
  static void TearDownTestSuite() {
    if (::geteuid() != 0) return;
    Shell("ip netns pids " + kPeerNs + " | xargs -r kill");
    RemovePeer();
    Shell("rm -rf /tmp/khtun-www-" + kPid);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    dispatcher_ = std::make_shared<DirectDispatcher>(io_.get_executor());
  }
  void TearDown() override {
    if (handler_) (void)handler_->Close();
    handler_.reset();
    // Closing posts the cancellation of the remaining flows (and of the test dispatcher's side of
    // them) to the loop: let it finish before stopping, so nothing is left owned only by a pipe.
    work_.reset();
    for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the inbound, then does what the daemon does: addresses and default routes.
  void StartTun(Config c = {}, bool daemonRoutes = true) {
    c.Name = kDev;
    handler_ = std::make_shared<Handler>(c, Context(), io_.get_executor(), dispatcher_, std::chrono::seconds(30));
    auto r = handler_->Start();
    ASSERT_TRUE(r) << r.error().String();
    if (!daemonRoutes) return;
    SH("ip addr add 198.18.0.1/15 dev " + kDev);
    SH("ip addr add fc00::1/64 dev " + kDev + " nodad");
    SH("ip route add default dev " + kDev + " metric 1");
    SH("ip -6 route add default dev " + kDev + " metric 1");
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<DirectDispatcher> dispatcher_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(TunNetTest, HttpFetchThroughTheStackIPv4AndIPv6) {
  StartTun();
  std::string sum = Shell("cat /tmp/khtun-www-" + kPid + "/blob.sum");
  for (std::string url : {"http://10.201.0.1:8080/blob", "http://[fd01::1]:8080/blob"}) {
    int st = 0;
    std::string got = Shell("curl -sS --max-time 20 " + url + " | sha256sum | cut -d' ' -f1", &st);
    EXPECT_EQ(st, 0) << url;
    EXPECT_EQ(got, sum) << url;
  }
  auto dests = dispatcher_->Dests();
  ASSERT_GE(dests.size(), 2u);
  EXPECT_EQ(dests[0].String(), "tcp:10.201.0.1:8080");
  EXPECT_EQ(dests[1].String(), "tcp:[fd01::1]:8080");
  auto ins = dispatcher_->Inbounds();
  ASSERT_GE(ins.size(), 1u);
  EXPECT_EQ(ins[0].Name, "tun");
  EXPECT_EQ(ins[0].Source.address.String(), "198.18.0.1");
}

TEST_F(TunNetTest, ManyConcurrentConnections) {
  StartTun();
  int st = 0;
  std::string out = Shell(
      "seq 1 40 | xargs -P 20 -I{} curl -sS --max-time 20 -o /dev/null -w '%{http_code}\\n' "
      "http://10.201.0.2:8080/blob.sum | sort | uniq -c",
      &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("40 200"), std::string::npos) << out;
}

TEST_F(TunNetTest, UdpOneSocketTwoDestinationsIsOneFlow) {
  StartTun();
  const char* script = R"(import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"one", ("10.201.0.1", 9000))
s.sendto(b"two", ("10.201.0.2", 9000))
got = sorted((s.recvfrom(100)) for _ in range(2))
for d, a in got: print(a[0], d.decode())
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s6.settimeout(5)
s6.sendto(b"six", ("fd01::1", 9000))
d, a = s6.recvfrom(100)
print(a[0], d.decode())
)";
  std::string file = "/tmp/khtun-www-" + kPid + "/udp.py";
  std::ofstream(file) << script;
  int st = 0;
  std::string out = Shell("/usr/bin/python3 " + file, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "10.201.0.1 10.201.0.1|one\n10.201.0.2 10.201.0.2|two\nfd01::1 fd01::1|six\n");
  int udpFlows = 0;
  for (const auto& d : dispatcher_->Dests()) udpFlows += d.network == net::Network::UDP;
  EXPECT_EQ(udpFlows, 2) << "one IPv4 session for both destinations, one IPv6 session";
}

TEST_F(TunNetTest, CloseEndsLiveFlowsAndFreesTheHandler) {
  StartTun();
  // A TCP connection the server keeps open waiting for a request, and a UDP session.
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in http{};
  http.sin_family = AF_INET;
  http.sin_port = htons(8080);
  ::inet_pton(AF_INET, "10.201.0.1", &http.sin_addr);
  ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&http), sizeof(http)), 0) << strerror(errno);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in echo = http;
  echo.sin_port = htons(9000);
  ASSERT_EQ(::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&echo), sizeof(echo)), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dispatcher_->Dests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(dispatcher_->Dests().size(), 2u);

  std::weak_ptr<Handler> weak = handler_;
  ASSERT_TRUE(handler_->Close());
  handler_.reset();
  // Each flow holds the handler while it runs: the handler goes once both have ended.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(weak.expired()) << "a flow outlived the closed inbound";
  ::close(tcp);
  ::close(udp);
}

TEST_F(TunNetTest, PingIsAnsweredByTheStack) {
  StartTun();
  // Addresses that exist nowhere: only the stack can answer.
  SH("ping -c 2 -W 3 10.99.1.1");
  SH("ping -6 -c 2 -W 3 2001:db8::99");
  EXPECT_TRUE(dispatcher_->Dests().empty());
}

TEST_F(TunNetTest, FragmentedUdpIsReassembled) {
  StartTun();
  // 4000 bytes over a 1500-byte MTU: the host fragments, the stack reassembles.
  const char* script = R"(import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"x" * 4000, ("10.201.0.1", 9000))
d, a = s.recvfrom(65535)
print(len(d))
)";
  std::string file = "/tmp/khtun-www-" + kPid + "/frag.py";
  std::ofstream(file) << script;
  int st = 0;
  std::string out = Shell("/usr/bin/python3 " + file, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, std::to_string(4000 + std::string("10.201.0.1|").size()) + "\n");
}

TEST_F(TunNetTest, SystemRoutesAreAddedAndRemoved) {
  Config c;
  c.AutoSystemRoutingTable = {"10.77.1.2/16", "fd77::/32"};
  c.AutoOutboundsInterface = "auto";
  // Without the default routes through the device the probes find the veth side.
  StartTun(c, false);
  std::string routes = Shell("ip route show dev " + kDev + "; ip -6 route show dev " + kDev);
  EXPECT_NE(routes.find("10.77.0.0/16"), std::string::npos) << routes;
  EXPECT_NE(routes.find("metric 1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("fd77::/32"), std::string::npos) << routes;
  // The egress tracker found the veth side.
  auto tracker = InterfaceUpdater::GetCurrent();
  ASSERT_TRUE(tracker);
  auto iface = tracker->Current();
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->name, kVeth);
  ASSERT_TRUE(handler_->Close());
  handler_.reset();
  InterfaceUpdater::SetCurrent(nullptr);
  std::string after = Shell("ip route show; ip -6 route show");
  EXPECT_EQ(after.find("10.77.0.0"), std::string::npos) << after;
  EXPECT_EQ(after.find("fd77::"), std::string::npos) << after;
  EXPECT_EQ(after.find(kDev), std::string::npos) << "device left behind\n" << after;
}

TEST_F(TunNetTest, BadRouteFailsStartAndRollsBack) {
  Config c;
  c.Name = kDev;
  c.AutoSystemRoutingTable = {"10.78.0.0/16", "10.79.0.0/16", "bogus"};
  auto h = std::make_shared<Handler>(c, Context(), io_.get_executor(), dispatcher_, std::chrono::seconds(30));
  auto r = h->Start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("invalid system route bogus"), std::string::npos) << r.error().String();
  std::string after = Shell("ip route show");
  EXPECT_EQ(after.find("10.78.0.0"), std::string::npos) << after;
  EXPECT_EQ(after.find(kDev), std::string::npos) << after;
}

TEST_F(TunNetTest, DeviceOpeningRules) {
  // A name of 16 bytes or more is refused by the system.
  auto r = OpenTun("0123456789abcdef");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::error_code(EINVAL, std::system_category()));
  // An inherited descriptor must be a TUN device without packet information.
  ::setenv("vela.tun.fd", "2", 1);
  auto low = OpenFromEnv("");
  ASSERT_TRUE(low && !*low);
  EXPECT_NE(low->error().String().find("invalid vela.tun.fd: file descriptor must be >= 3"), std::string::npos);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  ifreq req{};
  std::strncpy(req.ifr_name, (kDev + "pi").c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &req), 0);
  ifreq got{};
  ASSERT_EQ(::ioctl(fd, TUNGETIFF, &got), 0);
  if (got.ifr_flags & IFF_NO_PI) {
    // Some kernels report packet information off for every device; nothing to refuse there.
    std::cerr << "kernel reports IFF_NO_PI for a device created without it; case skipped\n";
  } else {
    ::setenv("vela.tun.fd", std::to_string(fd).c_str(), 1);
    auto pi = OpenFromEnv("");
    ASSERT_TRUE(pi);
    ASSERT_FALSE(*pi) << "adopted " << (*pi)->name;
    EXPECT_NE(pi->error().String().find("invalid vela.tun.fd: TUN device must use IFF_NO_PI"), std::string::npos);
  }
  ::close(fd);
  // An adopted device keeps its MTU and is not brought up.
  fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  std::strncpy(req.ifr_name, (kDev + "ad").c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &req), 0);
  SH("ip link set " + kDev + "ad mtu 1280");
  ::setenv("vela.tun.fd", std::to_string(fd).c_str(), 1);
  Config c;
  c.Name = kDev + "ad";
  c.MTU = 9000;
  c.AutoSystemRoutingTable = {"10.80.0.0/16"};
  auto tun = LinuxTun::New(c, io_.get_executor());
  ::unsetenv("vela.tun.fd");
  ASSERT_TRUE(tun) << tun.error().String();
  EXPECT_FALSE((*tun)->OwnsTun());
  ASSERT_TRUE((*tun)->Start());
  std::string link = Shell("ip link show " + kDev + "ad");
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(Shell("ip route show").find("10.80.0.0"), std::string::npos);
  (void)(*tun)->Close();
}

TEST_F(TunNetTest, DialerHookBindsToEgressButNotLoopback) {
  auto tracker = std::make_shared<InterfaceUpdater>(0, kVeth);
  InterfaceUpdater::SetCurrent(tracker);
  tracker->Update();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto bound = [fd] {
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof(name);
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    return std::string(name);
  };
  ASSERT_TRUE(BindToEgress("tcp", "127.0.0.1:80", fd));
  EXPECT_EQ(bound(), "");
  ASSERT_TRUE(BindToEgress("tcp", "LOCALHOST:80", fd));
  EXPECT_EQ(bound(), "");
  ASSERT_TRUE(BindToEgress("tcp", "10.201.0.1:80", fd));
  EXPECT_EQ(bound(), kVeth);
  ::close(fd);
  // The fixed name may not be the TUN device itself.
  auto idx = ::if_nametoindex(kVeth.c_str());
  auto same = FindOutboundInterface(static_cast<int>(idx), kVeth);
  ASSERT_FALSE(same);
  EXPECT_NE(same.error().String().find("outbound interface cannot be the TUN interface"), std::string::npos);
  InterfaceUpdater::SetCurrent(nullptr);
}


// --- Segmentation offload -----------------------------------------------------------------

// A TCP sink in the peer namespace on port 9100: answers every connection with the byte count
// and SHA-256 of what it received once the client has finished sending.
void StartSink() {
  std::string file = "/tmp/khtun-www-" + kPid + "/sink.py";
  std::ofstream(file) << R"(import hashlib, socket, threading
def serve(c):
    h, n = hashlib.sha256(), 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        h.update(d); n += len(d)
    c.sendall(f"{n} {h.hexdigest()}".encode()); c.close()
for fam, addr in ((socket.AF_INET, "10.201.0.1"), (socket.AF_INET6, "fd01::1")):
    s = socket.socket(fam); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((addr, 9100)); s.listen()
    threading.Thread(target=lambda s=s: [threading.Thread(target=serve, args=(s.accept()[0],)).start() for _ in iter(int, 1)], daemon=True).start()
open(__file__ + ".ready", "w").close()
threading.Event().wait()
)";
  Shell("ip netns exec " + kPeerNs + " /usr/bin/python3 " + file + " >/dev/null 2>&1 &");
  for (int i = 0; i < 100 && ::access((file + ".ready").c_str(), F_OK) != 0; ++i) ::usleep(50000);
}

// Sends `mib` MiB of a fixed pattern to the sink at `host` and prints "count sha256" of what was
// sent, then what the sink reported.
std::string UploadScript(const std::string& host, int mib) {
  return "import hashlib, socket\n"
         "data = bytes(range(256)) * 4096\n"
         "s = socket.create_connection(('" + host + "', 9100), timeout=20)\n"
         "h = hashlib.sha256()\n"
         "for _ in range(" + std::to_string(mib) + "):\n"
         "    s.sendall(data); h.update(data)\n"
         "s.shutdown(socket.SHUT_WR)\n"
         "got = b''\n"
         "while True:\n"
         "    d = s.recv(4096)\n"
         "    if not d: break\n"
         "    got += d\n"
         "print(f'{" + std::to_string(mib) + " << 20} {h.hexdigest()}')\n"
         "print(got.decode())\n";
}

TEST_F(TunNetTest, SuperSegmentsCarryMebibytesIntactBothWays) {
  StartTun();
  StartSink();
  std::string dir = "/tmp/khtun-www-" + kPid;
  SH("head -c 6000000 /dev/urandom > " + dir + "/big && sha256sum " + dir + "/big | cut -d' ' -f1 > " + dir +
     "/big.sum");
  std::string sum = Shell("cat " + dir + "/big.sum");
  for (std::string host : {"10.201.0.1", "fd01::1"}) {
    // Towards the host: the listener's socket sends, its super-segments come back translated.
    std::string url = host.find(':') == std::string::npos ? "http://" + host + ":8080/big"
                                                          : "http://[" + host + "]:8080/big";
    int st = 0;
    std::string got = Shell("curl -sS --max-time 60 " + url + " | sha256sum | cut -d' ' -f1", &st);
    EXPECT_EQ(st, 0) << url;
    EXPECT_EQ(got, sum) << url;
    // From the host: its own TCP sends super-segments into the device.
    std::string file = dir + "/upload.py";
    std::ofstream(file) << UploadScript(host, 8);
    std::string out = Shell("/usr/bin/python3 " + file, &st);
    EXPECT_EQ(st, 0) << out;
    auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl), out.substr(nl + 1, out.size() - nl - 2)) << host;
  }
  // The bytes above came as super-segments, not as one packet per MTU.
  EXPECT_GT(handler_->GetStack()->GetStats().gsoPackets, 0u);
}

TEST_F(TunNetTest, UdpSuperDatagramIsCutIntoItsDatagrams) {
  StartTun();
  // One send of 5 x 1000 bytes with UDP segmentation: the host socket's five datagrams, each echoed
  // on its own. Whether the device or the host's stack cuts it, the flow sees five datagrams.
  const char* script = R"(import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.setsockopt(17, 103, 1000)  # UDP_SEGMENT
s.sendto(b"".join(bytes([65 + i]) * 1000 for i in range(5)), ("10.201.0.1", 9000))
got = sorted(s.recvfrom(2000)[0] for _ in range(5))
for d in got: print(len(d), chr(d[-1]))
)";
  std::string file = "/tmp/khtun-www-" + kPid + "/uso.py";
  std::ofstream(file) << script;
  int st = 0;
  std::string out = Shell("/usr/bin/python3 " + file, &st);
  EXPECT_EQ(st, 0) << out;
  size_t each = 1000 + std::string("10.201.0.1|").size();
  std::string want;
  for (char c : std::string("ABCDE")) want += std::to_string(each) + " " + c + "\n";
  EXPECT_EQ(out, want);
}

TEST_F(TunNetTest, AdoptedDevicesWithAndWithoutHeadersCarryTraffic) {
  std::string sum = Shell("cat /tmp/khtun-www-" + kPid + "/blob.sum");
  struct Case {
    const char* name;
    short flags;
    int hdrLen;  // virtio-net header length the creator sets; 0 for none
  } cases[] = {{"plain", IFF_TUN | IFF_NO_PI, 0},
               {"virtio-net header of 12 bytes with offloads", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, 12}};
  int n = 0;
  for (const auto& tc : cases) {
    std::string name = kDev + "a" + std::to_string(n++);
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 3);
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    req.ifr_flags = tc.flags;
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &req), 0) << tc.name;
    if (tc.hdrLen) {
      ASSERT_EQ(::ioctl(fd, TUNSETVNETHDRSZ, &tc.hdrLen), 0);
      ASSERT_EQ(::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6), 0);
    }
    ::setenv("vela.tun.fd", std::to_string(fd).c_str(), 1);
    Config c;
    c.Name = name;
    handler_ = std::make_shared<Handler>(c, Context(), io_.get_executor(), dispatcher_, std::chrono::seconds(30));
    auto r = handler_->Start();
    ::unsetenv("vela.tun.fd");
    ASSERT_TRUE(r) << r.error().String();
    // The adopted device is left as it is: its creator brings it up and routes through it.
    SH("ip link set " + name + " up");
    SH("ip addr add 198.18.0.1/15 dev " + name);
    SH("ip route replace 10.201.0.0/24 dev " + name + " metric 1");
    int st = 0;
    std::string got =
        Shell("curl -sS --max-time 20 http://10.201.0.1:8080/blob | sha256sum | cut -d' ' -f1", &st);
    EXPECT_EQ(st, 0) << tc.name;
    EXPECT_EQ(got, sum) << tc.name;
    if (tc.hdrLen) {
      EXPECT_GT(handler_->GetStack()->GetStats().gsoPackets, 0u) << tc.name;
    }
    ASSERT_TRUE(handler_->Close());
    handler_.reset();  // closes the adopted descriptor: the device goes with it
  }
}

// Answers every flow at once with "hi" and ends the response, having lifted the inbound's idle
// limit as an outbound does while it splices the response past user space.
class LiftingDispatcher final : public core::routing::Dispatcher {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<pipe::Link> Dispatch(Context ctx, net::Destination) override {
    auto in = session::InboundFromContext(ctx);
    {
      std::lock_guard lock(mu_);
      inbounds_.push_back(*in);
    }
    if (in->Timer) in->Timer->SetTimeout(std::chrono::hours(24));
    auto [inSide, outSide] = pipe::NewLinkPair();
    buf::Buffer b = buf::Buffer::New();
    (void)b.Write(std::span(reinterpret_cast<const uint8_t*>("hi"), 2));
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    auto out = std::make_shared<pipe::Link>(std::move(outSide));
    asio::co_spawn(
        ex_,
        [out, mb = std::move(mb)]() mutable -> Task<void> {
          (void)co_await out->Writer->WriteMultiBuffer(std::move(mb));
          (void)out->Writer->Close();
        },
        asio::detached);
    links_.push_back(out);
    return std::move(inSide);
  }
  Task<Result<void>> DispatchLink(Context, net::Destination, pipe::Link) override {
    co_return Error::New("test", "not used");
  }
  std::vector<session::Inbound> Inbounds() {
    std::lock_guard lock(mu_);
    return inbounds_;
  }
  Executor ex_;
  std::mutex mu_;
  std::vector<session::Inbound> inbounds_;
  std::vector<std::shared_ptr<pipe::Link>> links_;
};

TEST_F(TunNetTest, TcpFlowsOfferTheirSocketAndGetTheirIdleLimitBackAfterTheResponse) {
  auto d = std::make_shared<LiftingDispatcher>();
  d->ex_ = io_.get_executor();
  Config c;
  c.Name = kDev;
  handler_ = std::make_shared<Handler>(c, Context(), io_.get_executor(), d, std::chrono::seconds(1));
  auto r = handler_->Start();
  ASSERT_TRUE(r) << r.error().String();
  SH("ip addr add 198.18.0.1/15 dev " + kDev);
  SH("ip route add 10.201.0.0/24 dev " + kDev + " metric 1");
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7000);
  ::inet_pton(AF_INET, "10.201.0.1", &to.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << strerror(errno);
  std::string got;
  char b[16];
  for (ssize_t n; (n = ::recv(s, b, sizeof(b), 0)) > 0;) got.append(b, static_cast<size_t>(n));
  EXPECT_EQ(got, "hi");
  auto ins = d->Inbounds();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].CanSpliceCopy, session::SpliceState::Allowed);
  EXPECT_NE(ins[0].Conn, nullptr);
  EXPECT_NE(ins[0].Timer, nullptr);
  // The host keeps its side open and says nothing: the flow ends after its own idle limit of
  // one second (checked at most twice), not the day the outbound set. Writing then meets a socket
  // that is gone.
  ::sleep(4);
  bool refused = false;
  for (int i = 0; i < 5 && !refused; ++i) {
    refused = ::send(s, "x", 1, MSG_NOSIGNAL) < 0;
    ::usleep(200000);
  }
  EXPECT_TRUE(refused) << "the flow outlived its idle limit";
  ::close(s);
}

}  // namespace
}  // namespace kh::tun
