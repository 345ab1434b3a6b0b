// TCP through the tunnel on a host whose firewall drops new incoming connections. The TUN stack
// hands every TCP connection to the core's listener as a new connection coming in on the TUN
// device, so without an opening in the host firewall no TCP through the tunnel completes. Each
// case puts a real firewall into the client namespace (hand-written nftables, iptables-legacy,
// the real ufw), connects, fetches over HTTP through the tunnel, and checks that disconnect,
// SIGTERM, and SIGKILL followed by a new start all leave the ruleset as it was found. Runs as
// root.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "daemon/firewall.h"
#include "daemon/test_support.h"

namespace kh::daemon {
namespace {

using test::Background;
using test::ConnectLine;
using test::DaemonProcess;
using test::InNs;
using test::NetNs;
using test::Sh;
using test::TempDir;
using test::ThreeHosts;

// A TUN inbound and the direct outbound, with keys in the mixed case that documents come with
// (the core matches keys without regard to case). "outbounds" stays lower case: the daemon binds
// the outbounds it finds under that exact key to the physical interface.
constexpr std::string_view kDirectDocument = R"({
  "Log": {"LogLevel": "warning"},
  "Inbounds": [{"Port": 0, "Protocol": "tun", "Settings": {"Name": "vela0", "mtu": 1500}}],
  "outbounds": [{"Protocol": "freedom", "Tag": "direct"}]
})";

// The shape of ufw's defaults: policy drop, accepting established and related packets, loopback
// and ICMP. The second table drops from a chain of its own at a later priority: an accept in the
// first chain does not get a packet past the second. The third is shaped like firewalld's: policy
// accept, but a reject at the end of the chain.
constexpr std::string_view kNftables = R"(
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
    meta l4proto { icmp, ipv6-icmp } accept
  }
}
table ip extra {
  chain gate {
    type filter hook input priority 10; policy drop;
    ct state established,related accept
    iifname "lo" accept
    ip protocol icmp accept
  }
}
table inet like_firewalld {
  chain filter_INPUT {
    type filter hook input priority 10; policy accept;
    ct state established,related accept
    iifname "lo" accept
    meta l4proto { icmp, ipv6-icmp } accept
    ct state invalid drop
    reject with icmpx admin-prohibited
  }
}
)";

// One host firewall: how to put it in place, and the text of its ruleset that has to come back
// unchanged (packet counters left out, since traffic moves them).
struct FirewallCase {
  const char* name;
  const char* (*install)(const TempDir& dir);  // a shell script run inside the namespace
  const char* ruleset;  // a shell command run inside the namespace
  bool drops = true;    // the firewall drops new incoming connections
};

const char* NoFirewall(const TempDir&) { return ""; }

const char* HandWrittenNftables(const TempDir& dir) {
  std::ofstream(dir.path() + "/ruleset.nft") << kNftables;
  return "nft -f ruleset.nft";
}

const char* IptablesLegacy(const TempDir&) {
  return R"(set -e
for family in 4 6; do
  if [ $family = 4 ]; then tool=iptables-legacy icmp=icmp; else tool=ip6tables-legacy icmp=ipv6-icmp; fi
  $tool -P INPUT DROP
  $tool -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  $tool -A INPUT -i lo -j ACCEPT
  $tool -A INPUT -p $icmp -j ACCEPT
done)";
}

// The real ufw with the package's default configuration, copied so that enabling it writes to
// the copy and not to the host's /etc/ufw; /run is private too (ufw's lock file).
const char* Ufw(const TempDir&) {
  return R"(set -e
cp -a /etc/ufw ufw
unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mount --bind ufw /etc/ufw && ufw --force enable')";
}

// Runs the install script of `c` inside `ns`, from `dir`: every command of the script runs in the
// namespace, none on the host.
test::CommandOutput Install(const FirewallCase& c, const NetNs& ns, const TempDir& dir) {
  std::string script = c.install(dir);
  if (script.empty()) return {0, ""};
  std::ofstream(dir.path() + "/install.sh") << script << "\n";
  return Sh(InNs(ns, "sh -c 'cd " + dir.path() + " && sh install.sh'"));
}

constexpr const char* kNftRuleset = "nft list ruleset";
constexpr const char* kIptablesSave =
    "sh -c 'for t in iptables-save ip6tables-save iptables-legacy-save ip6tables-legacy-save; do $t; done 2>&1 "
    "| sed -E \"/^#/d; s/ \\[[0-9]+:[0-9]+\\]$//\"; cat /proc/net/ip_tables_names /proc/net/ip6_tables_names "
    "2>/dev/null; nft list tables'";

const FirewallCase kCases[] = {
    {"None", NoFirewall, "sh -c 'nft list ruleset; cat /proc/net/ip_tables_names /proc/net/ip6_tables_names 2>/dev/null'",
     false},
    {"Nftables", HandWrittenNftables, kNftRuleset},
    {"IptablesLegacy", IptablesLegacy, kIptablesSave},
    {"Ufw", Ufw, kIptablesSave},
};

class FirewallTest : public ::testing::TestWithParam<FirewallCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool : {"nft", "iptables-legacy", "ufw", "unshare"})
      if (Sh(std::string("command -v ") + tool).status != 0) GTEST_SKIP() << tool << " is not installed";
    services.emplace(net.remote, "exec python3 " KH_TESTDATA_DIR "/remote_services.py > " + dir.path() +
                                     "/services.log 2>&1");
    for (int i = 0; i < 100 && Sh("grep -q ready " + dir.path() + "/services.log").status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = Install(GetParam(), net.client, dir);
    ASSERT_EQ(r.status, 0) << r.out;
    before = Ruleset();
  }

  void StartDaemon() {
    daemon.emplace(net.client, dir);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  }
  void Connect() {
    ASSERT_EQ(test::Ask(daemon->socket(), ConnectLine(kDirectDocument)), R"({"status":"connected","connected":true})")
        << daemon->Log();
  }
  test::CommandOutput Client(const std::string& command) { return Sh(InNs(net.client, command)); }
  std::string Ruleset() { return Client(GetParam().ruleset).out; }

  // HTTP through the tunnel over both families; the server sees the client's physical address.
  void ExpectTcpThroughTheTunnel() {
    EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.201.0.1") << daemon->Log();
    EXPECT_EQ(Client("curl -sS --max-time 10 http://[fd00:202::10]:8080/ip").out, "fd00:201::1") << daemon->Log();
  }
  // A new connection from a neighbour on the client's link (the router) to the client: with a
  // dropping firewall the SYN is dropped (curl's time-out, 28) rather than refused by the closed
  // port (7). A host beyond the router would not do: while the tunnel is up the client's answer
  // to it goes into the tunnel, and the connection times out whatever the firewall does.
  int ConnectFromNeighbour() {
    return Sh(InNs(net.router, "curl -sS --connect-timeout 2 http://10.201.0.1:9/")).status;
  }

  ThreeHosts net;
  TempDir dir;
  std::optional<Background> services;
  std::string before;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespaces go
};

TEST_P(FirewallTest, TcpPassesAndTheRulesetComesBackOnEveryExit) {
  const bool drops = GetParam().drops;
  // The fixture really drops what comes in new: without that this test would prove nothing.
  EXPECT_EQ(ConnectFromNeighbour(), drops ? 28 : 7);

  // Connected: TCP passes, and the opening lets in nothing but the tunnel's own connections.
  StartDaemon();
  Connect();
  ExpectTcpThroughTheTunnel();
  EXPECT_EQ(ConnectFromNeighbour(), drops ? 28 : 7);
  if (drops) {
    EXPECT_NE(Ruleset(), before);
  }
  EXPECT_EQ(test::Ask(daemon->socket(), R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(Ruleset(), before) << "after disconnect";

  // A second connect opens it again; SIGTERM closes it.
  Connect();
  ExpectTcpThroughTheTunnel();
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  EXPECT_EQ(Ruleset(), before) << "after SIGTERM";

  // A daemon killed while connected leaves its rules; the next start removes them.
  StartDaemon();
  Connect();
  daemon->Stop(SIGKILL);
  if (drops) {
    EXPECT_NE(Ruleset(), before) << "SIGKILL left nothing to clean up";
  }
  StartDaemon();
  EXPECT_EQ(Ruleset(), before) << "after SIGKILL and a new start";
  Connect();
  ExpectTcpThroughTheTunnel();
  EXPECT_EQ(test::Ask(daemon->socket(), R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(Ruleset(), before) << "after the last disconnect";
}

INSTANTIATE_TEST_SUITE_P(HostFirewalls, FirewallTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A table that another process owns (nftables' owner flag) refuses rules from anyone else: the
// tunnel cannot carry TCP there, so connect fails and says why, and leaves nothing behind.
TEST(FirewallOwnedTable, ConnectFailsAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (Sh("command -v nft").status != 0) GTEST_SKIP() << "nft is not installed";
  ThreeHosts net;
  TempDir dir;
  Background owner(net.client,
                   "(echo 'add table inet owned { flags owner; }'; "
                   "echo 'add chain inet owned input { type filter hook input priority 0; policy drop; }'; "
                   "sleep 600) | nft -i > /dev/null");
  for (int i = 0; i < 100 && Sh(InNs(net.client, "nft list chain inet owned input")).status != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string before = Sh(InNs(net.client, "nft list ruleset")).out;
  ASSERT_NE(before.find("flags owner"), std::string::npos) << before;

  DaemonProcess daemon(net.client, dir);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  std::string answer = test::Ask(daemon.socket(), ConnectLine(kDirectDocument));
  EXPECT_EQ(answer.rfind(R"({"status":"error","message":"firewall setup: )", 0), 0u) << answer;
  EXPECT_NE(answer.find("Operation not permitted"), std::string::npos) << answer;
  EXPECT_EQ(test::Ask(daemon.socket(), R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_NE(Sh(InNs(net.client, "ip link show vela0")).status, 0) << "the core outlived the failed connect";
  EXPECT_EQ(Sh(InNs(net.client, "nft list ruleset")).out, before);
}

// Enabling ufw inside the namespace leaves the host's ufw configuration and state alone.
TEST(UfwInNamespace, LeavesTheHostAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (Sh("command -v ufw").status != 0) GTEST_SKIP() << "ufw is not installed";
  const std::string hostState = "sh -c 'cd /etc/ufw && find . -type f | sort | xargs sha256sum; ls -l /run/ufw.lock 2>&1'";
  std::string hostBefore = Sh(hostState).out;
  {
    NetNs ns;
    TempDir dir;
    auto r = Install({"Ufw", Ufw, ""}, ns, dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(Sh(InNs(ns, "iptables-save")).out.find(":INPUT DROP"), std::string::npos);
  }
  EXPECT_EQ(Sh(hostState).out, hostBefore);
}

}  // namespace
}  // namespace kh::daemon
