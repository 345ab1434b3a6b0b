// The whole machine's traffic through the real daemon and its core: a client namespace runs
// keelhaven_daemon, connects with a TUN inbound and the direct outbound, and reaches services in
// a remote namespace behind a router through the tunnel. Runs as root.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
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
using test::ThreeHosts;

// The client's document for the direct tunnel: one TUN inbound and the direct outbound.
constexpr std::string_view kDirectDocument = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
  "outbounds": [{"protocol": "freedom", "tag": "direct"}]
})";

// The client's own default routes have metric 100 (DHCP) or 0 (a static configuration): the
// tunnel wins over either.
class TunnelTest : public ::testing::TestWithParam<int> {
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

  ThreeHosts net{GetParam()};
  TempDir dir;
  std::optional<Background> services;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespaces go
};

// Routes of the client namespace that lead into the tunnel or black-hole its traffic.
std::string TunnelRoutes(const test::NetNs& ns) {
  return Sh("{ ip -n " + ns.name() + " route show table all; ip -n " + ns.name() +
            " -6 route show table all; } | grep -E 'vela0|blackhole' || true")
      .out;
}

TEST_P(TunnelTest, CarriesTcpForBothFamiliesAndLeavesThroughThePhysicalInterface) {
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

TEST_P(TunnelTest, OneUdpSocketReachesTwoDestinations) {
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

TEST_P(TunnelTest, PingsAreAnsweredByTheTunnelItself) {
  Connect();
  // Nobody has these addresses: only the tunnel can answer.
  EXPECT_EQ(Client("ping -c 1 -W 3 10.99.99.99").status, 0);
  EXPECT_EQ(Client("ping -6 -c 1 -W 3 fd00:99::99").status, 0);
}

TEST_P(TunnelTest, DisconnectLeavesNoRouteBehind) {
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
void HoldFlows(const ThreeHosts& net, const TempDir& dir, std::optional<Background>& held) {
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
TEST_P(TunnelTest, StoppingWithLiveFlowsEndsThemAndFreesTheCore) {
  Connect();
  std::optional<Background> held;
  HoldFlows(net, dir, held);
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

TEST_P(TunnelTest, DisconnectingWithLiveFlowsEndsThemAndFreesTheCore) {
  Connect();
  std::optional<Background> held;
  HoldFlows(net, dir, held);
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

// Rules pick the outbound per flow: by address, by port and network, and by the name that
// sniffing found in the request (the flow itself is addressed by IP).
TEST_P(TunnelTest, RoutingRulesPickTheOutboundPerFlow) {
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
int PacketsLeaving(const ThreeHosts& net, const TempDir& dir, const std::string& traffic) {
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

TEST_P(TunnelTest, KillSwitchHoldsAfterTheCoreIsGone) {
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

// The kill switch against leaks. The core's direct outbound sends every flow to one endpoint
// (10.202.0.10:8080, TCP and UDP), so on the client's physical interface anything else is a leak. The
// applications aim at other addresses of the remote, at the router itself (the resolver a home
// router offers is the classic leak) and at both families, while the tunnel is set up again,
// while it runs, after the daemon is killed and after a new daemon took over.
TEST_P(TunnelTest, KillSwitchLetsOnlyTheCoresOwnConnectionsOut) {
  constexpr std::string_view kRedirected = R"({
    "log": {"loglevel": "warning"},
    "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
    "outbounds": [{"protocol": "freedom", "tag": "direct", "settings": {"redirect": "10.202.0.10:8080"}}]
  })";
  const std::string pcap = dir.path() + "/leak.pcap";
  const std::string filter =
      "'ip or (ip6 and not (icmp6 and (ip6[40] >= 133 and ip6[40] <= 137)) and not dst net ff00::/8)'";
  // Applications' traffic, over and over while `fn` runs, and what the capture on c0 saw meanwhile.
  struct Seen {
    int core = 0;  // packets of the core's connections
    std::string leaks;
  };
  auto capture = [&](const std::function<void()>& fn) {
    Seen seen;
    {
      Background tcpdump(net.client, "exec tcpdump --immediate-mode -n -U -i c0 -w " + pcap + " " + filter + " 2>" +
                                         dir.path() + "/tcpdump.log");
      for (int i = 0; i < 100 && Sh("grep -q listening " + dir.path() + "/tcpdump.log").status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Background apps(net.client,
                      "for i in $(seq 30); do "
                      "curl -s --max-time 1 http://10.202.0.11:8080/ip; curl -s --max-time 1 'http://[fd00:202::10]:8080/ip'; "
                      "curl -s --max-time 1 http://10.201.0.2:53/; ping -c 1 -W 1 10.202.0.11; ping -6 -c 1 -W 1 fd00:201::2; "
                      "python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                      "s.sendto(b\"q\", (\"10.201.0.2\", 53)); s.sendto(b\"x\", (\"10.202.0.11\", 9000))'; "
                      "sleep 0.1; done > /dev/null 2>&1");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      fn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    // The core's flows and the remote's answers to them (its UDP port 8080 is closed: ICMP).
    const std::string core = "(ip and host 10.202.0.10 and (port 8080 or icmp))";
    seen.core = std::stoi(Sh("tcpdump -n -r " + pcap + " '" + core + "' 2>/dev/null | wc -l").out);
    seen.leaks = Sh("tcpdump -n -r " + pcap + " 'not " + core + "' 2>/dev/null | cat").out;
    return seen;
  };
  auto nothing = [] {};

  Connect(true, kRedirected);
  // Applications reach the services only through the core: the redirect sends them all to /ip.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.11:8080/ip").out, "10.201.0.1") << daemon->Log();
  auto connected = capture(nothing);
  EXPECT_EQ(connected.leaks, "");
  EXPECT_GT(connected.core, 0);

  // The tunnel set up again, as when the client switches servers: the kill switch stays in force.
  auto reconnect = capture([&] { Connect(true, kRedirected); });
  EXPECT_EQ(reconnect.leaks, "");

  // The daemon dies with its core; the kernel keeps the blocking.
  auto killed = capture([&] { EXPECT_EQ(daemon->Stop(SIGKILL), -1); });
  EXPECT_EQ(killed.leaks, "");
  EXPECT_EQ(capture(nothing).leaks, "");

  // A new daemon reports the kill switch and keeps it until it is turned off.
  daemon.emplace(net.client, dir);
  ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok","killSwitchEnabled":true})");
  EXPECT_EQ(capture(nothing).leaks, "");

  // Connected once more, then disconnected: "disconnect" turns the kill switch off, as the user
  // asked, and the applications' traffic leaves through c0 again, the tunnel's rules gone.
  Connect(true, kRedirected);
  EXPECT_EQ(capture(nothing).leaks, "");
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.11:8080/ip").out, "10.201.0.1");
  EXPECT_NE(capture(nothing).leaks, "");
  EXPECT_EQ(Sh("ip -n " + net.client.name() + " rule show; ip -n " + net.client.name() + " -6 rule show").out.find("19272"),
            std::string::npos);
}

// Without the kill switch the host's own routes more specific than a default stay in force: the
// router on the client's link is reached directly, not through the tunnel.
TEST_P(TunnelTest, TheHostsOwnLinkStaysReachableWithoutTheKillSwitch) {
  Connect();
  EXPECT_NE(Client("ip route get 10.201.0.2").out.find("dev c0"), std::string::npos);
  EXPECT_NE(Client("ip route get 10.202.0.10").out.find("dev vela0"), std::string::npos);
  EXPECT_NE(Client("ip -6 route get fd00:202::10").out.find("dev vela0"), std::string::npos);
  EXPECT_EQ(Client("ping -c 1 -W 3 10.201.0.2").status, 0);
}

// A desktop with IPv6 switched off: the tunnel carries IPv4, and the kill switch still holds.
TEST_P(TunnelTest, WorksWithIPv6SwitchedOff) {
  ASSERT_EQ(Client("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1").status, 0);
  Connect(true);
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.201.0.1") << daemon->Log();
  EXPECT_NE(Client("ip route get 10.202.0.10").out.find("dev vela0"), std::string::npos);
  EXPECT_EQ(Client("ip -6 addr show dev vela0").out, "");
  EXPECT_EQ(daemon->Stop(SIGKILL), -1);
  EXPECT_NE(Client("curl -sS --max-time 3 http://10.202.0.10:8080/ip").status, 0);
  daemon.emplace(net.client, dir);
  ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok","killSwitchEnabled":true})");
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(TunnelRoutes(net.client), "");
}

// A routing document with a balancer over two outbounds and an observatory that probes them: one
// reaches the remote web server, the other is sent to a closed port. "observatory_status" reports
// what the running core measured, and the tunnel's flows take the live one.
TEST_P(TunnelTest, ObservatoryStatusReportsTheRunningCoresRecords) {
  EXPECT_EQ(Ask(R"({"cmd":"observatory_status"})"), R"({"status":"ok"})") << "nothing observes yet";
  constexpr std::string_view kBalanced = R"({
    "log": {"loglevel": "warning"},
    "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
    "outbounds": [{"protocol": "freedom", "tag": "direct"},
                  {"protocol": "freedom", "tag": "proxy-down", "settings": {"redirect": "10.202.0.11:1"}},
                  {"protocol": "freedom", "tag": "proxy-up"}],
    "observatory": {"subjectSelector": ["proxy"], "probeUrl": "http://10.202.0.10:8080/ok", "probeInterval": "200ms",
                    "enableConcurrency": true},
    "routing": {"balancers": [{"tag": "fastest", "selector": ["proxy"], "strategy": {"type": "leastPing"},
                               "fallbackTag": "direct"}],
                "rules": [{"network": "tcp,udp", "balancerTag": "fastest"}]}
  })";
  Connect(false, kBalanced);
  std::string status;
  for (int i = 0; i < 200; ++i) {
    status = Ask(R"({"cmd":"observatory_status"})");
    if (status.find(R"("outboundTag":"proxy-up","alive":true)") != std::string::npos &&
        status.find(R"("outboundTag":"proxy-down","alive":false)") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status.find(R"("outboundTag":"proxy-up","alive":true)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("outboundTag":"proxy-down","alive":false,"delayMs":99999999,"lastErrorReason":"the outbound proxy-down is dead: GET request failed:)"),
            std::string::npos)
      << status;
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.201.0.1") << daemon->Log();
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(Ask(R"({"cmd":"observatory_status"})"), R"({"status":"ok"})");
}

INSTANTIATE_TEST_SUITE_P(HostDefaultMetric, TunnelTest, ::testing::Values(100, 0),
                         [](const auto& info) { return "Metric" + std::to_string(info.param); });

}  // namespace
}  // namespace kh::daemon
