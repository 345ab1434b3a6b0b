// The whole machine's traffic through the real daemon and its core: a client namespace runs
// keelhaven_daemon, connects with a TUN inbound and the direct outbound, and reaches services in
// a remote namespace through the tunnel. Runs as root.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "daemon/test_support.h"

namespace kh::daemon {
namespace {

using test::Background;
using test::ConnectLine;
using test::InNs;
using test::DaemonProcess;
using test::Sh;
using test::TempDir;
using test::TwoHosts;

// The client's document for the direct tunnel: one TUN inbound and the direct outbound.
constexpr std::string_view kDirectDocument = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
  "outbounds": [{"protocol": "freedom", "tag": "direct"}]
})";

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    services.emplace(net.remote, "exec python3 " KH_TESTDATA_DIR "/remote_services.py > " + dir.path() +
                                     "/services.log 2>&1");
    for (int i = 0; i < 100 && Sh("grep -q ready " + dir.path() + "/services.log").status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    daemon.emplace(net.client, dir);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  }

  void Connect(bool killSwitch = false, std::string_view document = kDirectDocument) {
    std::string expected = killSwitch ? R"({"status":"connected","connected":true,"killSwitchEnabled":true})"
                                      : R"({"status":"connected","connected":true})";
    ASSERT_EQ(Ask(ConnectLine(document, killSwitch)), expected) << daemon->Log();
  }
  std::string Ask(std::string_view line) { return test::Ask(daemon->socket(), line); }
  test::CommandOutput Client(const std::string& command) { return Sh(InNs(net.client, command)); }

  TwoHosts net;
  TempDir dir;
  std::optional<Background> services;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespaces go
};

// Routes of the client namespace that lead into the tunnel or black-hole its traffic.
std::string TunnelRoutes(const test::NetNs& ns) {
  return Sh("{ ip -n " + ns.name() + " route show; ip -n " + ns.name() + " -6 route show; } | grep -E 'vela0|blackhole' || true")
      .out;
}

TEST_F(TunnelTest, CarriesTcpForBothFamiliesAndLeavesThroughThePhysicalInterface) {
  Connect();
  // 1 MiB over IPv4 and IPv6, compared with what the server sent.
  auto want = Sh("python3 -c 'import sys; sys.path.insert(0, \"" KH_TESTDATA_DIR
                 "\"); import remote_services as r, hashlib; print(hashlib.sha256(r.BODY).hexdigest())'");
  ASSERT_EQ(want.status, 0) << want.out;
  for (std::string url : {"http://10.202.0.10:8080/file", "http://[fd00:202::10]:8080/file"}) {
    auto got = Client("sh -c 'curl -sS --max-time 20 " + url + " | sha256sum | cut -d\" \" -f1'");
    EXPECT_EQ(got.out, want.out) << url << "\n" << daemon->Log();
  }
  // The server sees the client's physical address: the core dialed out through c0, not back into
  // its own tunnel.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.201.0.1");
  EXPECT_EQ(Client("curl -sS --max-time 10 http://[fd00:202::10]:8080/ip").out, "fd00:201::1");
  // The host's route to the service leads into the tunnel, not to the uplink.
  EXPECT_NE(Client("ip route get 10.202.0.10").out.find("dev vela0"), std::string::npos);
}

TEST_F(TunnelTest, OneUdpSocketReachesTwoDestinations) {
  Connect();
  // One socket, two destinations: both replies come back, each from the address it was sent to.
  auto out = Client(R"(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for host in ("10.202.0.10", "10.202.0.11"):
    s.sendto(host.encode(), (host, 9000))
got = sorted(s.recvfrom(100) for _ in range(2))
print(got)
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s6.settimeout(5)
s6.sendto(b"six", ("fd00:202::10", 9000))
print(s6.recvfrom(100)[0])
')");
  EXPECT_EQ(out.status, 0) << out.out << daemon->Log();
  EXPECT_NE(out.out.find("(b'echo 10.202.0.10', ('10.202.0.10', 9000)), (b'echo 10.202.0.11', ('10.202.0.11', 9000))"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("b'echo six'"), std::string::npos) << out.out;
}

TEST_F(TunnelTest, PingsAreAnsweredByTheTunnelItself) {
  Connect();
  // Nobody has these addresses: only the tunnel can answer.
  EXPECT_EQ(Client("ping -c 1 -W 3 10.99.99.99").status, 0);
  EXPECT_EQ(Client("ping -6 -c 1 -W 3 fd00:99::99").status, 0);
}

TEST_F(TunnelTest, DisconnectLeavesNoRouteBehind) {
  Connect(true);
  ASSERT_NE(TunnelRoutes(net.client), "");
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(TunnelRoutes(net.client), "");
  EXPECT_NE(Client("ip link show vela0").status, 0) << "the TUN device outlived the core";
  // Without the tunnel the uplink carries the traffic again.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.201.0.1");
}

// A TCP connection the server keeps open waiting for its request, and a UDP session: both still
// running until `held` ends.
void HoldFlows(const TwoHosts& net, const TempDir& dir, std::optional<Background>& held) {
  held.emplace(net.client,
               "exec python3 -c 'import socket, time\n"
               "t = socket.create_connection((\"10.202.0.10\", 8080))\n"
               "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "u.sendto(b\"x\", (\"10.202.0.11\", 9000))\n"
               "print(\"held\", flush=True)\n"
               "time.sleep(60)' > " + dir.path() + "/held.log 2>&1");
  for (int i = 0; i < 100 && Sh("grep -q held " + dir.path() + "/held.log").status != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the datagram reaches the core
}

// The sanitizer build ends with a failure status when the core left anything behind, so the
// daemon's exit status tells whether closing the core ended the flows and freed everything.
TEST_F(TunnelTest, StoppingWithLiveFlowsEndsThemAndFreesTheCore) {
  Connect();
  std::optional<Background> held;
  HoldFlows(net, dir, held);
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

TEST_F(TunnelTest, DisconnectingWithLiveFlowsEndsThemAndFreesTheCore) {
  Connect();
  std::optional<Background> held;
  HoldFlows(net, dir, held);
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

// Rules pick the outbound per flow: by address, by port and network, and by the name that
// sniffing found in the request (the flow itself is addressed by IP).
TEST_F(TunnelTest, RoutingRulesPickTheOutboundPerFlow) {
  constexpr std::string_view kRouted = R"({
    "log": {"loglevel": "warning"},
    "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500},
                  "sniffing": {"enabled": true, "destOverride": ["http"], "routeOnly": true}}],
    "outbounds": [{"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole", "tag": "block"}],
    "routing": {"rules": [
      {"type": "field", "domain": ["full:blocked.example"], "outboundTag": "block"},
      {"type": "field", "ip": ["10.202.0.11/32"], "port": "8080", "outboundTag": "block"},
      {"type": "field", "network": "udp", "port": "9000", "outboundTag": "direct"}
    ]}
  })";
  Connect(false, kRouted);
  // Default outbound for what no rule names.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.201.0.1") << daemon->Log();
  // By destination address and port: the block outbound ends the flow.
  EXPECT_NE(Client("curl -sS --max-time 5 http://10.202.0.11:8080/ip").status, 0);
  // By the sniffed host name: same address as the allowed request, other name.
  EXPECT_NE(Client("curl -sS --max-time 5 -H 'Host: blocked.example' http://10.202.0.10:8080/ip").status, 0);
  EXPECT_EQ(Client("curl -sS --max-time 10 -H 'Host: allowed.example' http://10.202.0.10:8080/ip").out, "10.201.0.1");
  // By network and port: UDP to the address whose TCP port is blocked still goes direct.
  auto udp = Client(R"(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"x", ("10.202.0.11", 9000)); print(s.recvfrom(100)[0])')");
  EXPECT_NE(udp.out.find("b'echo x'"), std::string::npos) << udp.out << daemon->Log();
}

// Packets leaving the client through its physical interface while `traffic` runs, as counted by
// a capture on c0 (neighbour discovery and router solicitations excluded).
int PacketsLeaving(const TwoHosts& net, const TempDir& dir, const std::string& traffic) {
  std::string pcap = dir.path() + "/c0.pcap";
  std::string filter = "'ip or (ip6 and not (icmp6 and (ip6[40] >= 133 and ip6[40] <= 137)) and not dst net ff00::/8)'";
  {
    Background capture(net.client, "exec tcpdump --immediate-mode -n -U -i c0 -w " + pcap + " " + filter + " 2>" + dir.path() +
                                       "/tcpdump.log");
    for (int i = 0; i < 100 && Sh("grep -q listening " + dir.path() + "/tcpdump.log").status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Sh(InNs(net.client, traffic));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto count = Sh("tcpdump -n -r " + pcap + " 2>/dev/null | wc -l");
  return std::stoi(count.out);
}

TEST_F(TunnelTest, KillSwitchHoldsAfterTheCoreIsGone) {
  const std::string traffic =
      "sh -c 'curl -s --max-time 2 http://10.202.0.10:8080/ip; ping -c 1 -W 1 10.202.0.10; "
      "ping -6 -c 1 -W 1 fd00:202::10; "
      "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b\\\"x\\\", (\\\"10.202.0.11\\\", 9000))\"; true'";
  Connect(true);
  // While connected the core's own traffic does leave through c0: the capture sees it.
  EXPECT_GT(PacketsLeaving(net, dir, traffic), 0) << Sh("cat " + dir.path() + "/tcpdump.log").out;
  // The daemon ends and takes the core with it; the kill switch stays.
  std::string log = daemon->Log();
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
  EXPECT_EQ(PacketsLeaving(net, dir, traffic), 0) << Sh("tcpdump -n -r " + dir.path() + "/c0.pcap").out;
}

}  // namespace
}  // namespace kh::daemon
