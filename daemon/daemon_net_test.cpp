// The real keelhaven_daemon in network namespaces: the control protocol, the socket's owner and
// mode, routes, rules and kill switch against the kernel, and the shutdown on signals. Runs as
// root. The documents carry a TUN inbound: the daemon configures only the device its core holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/hostnet.h"
#include "daemon/json_text.h"
#include "daemon/netlink.h"
#include "daemon/server.h"
#include "daemon/test_support.h"

namespace kh::daemon {
namespace {

using test::Client;
using test::DaemonProcess;
using test::NetNs;
using test::TempDir;

// A document whose core creates the TUN device `tun` and carries it to the direct outbound.
std::string TunDocument(std::string_view tun = "vela0", std::string_view extra = "") {
  return fmt::format(R"({{"log":{{"loglevel":"warning"}},"policy":{{"levels":{{"0":{{"connIdle":300}}}}}},{})"
                     R"("inbounds":[{{"protocol":"tun","port":0,"settings":{{"name":"{}","MTU":1500}}}}],)"
                     R"("outbounds":[{{"protocol":"freedom","tag":"direct"}}]}})",
                     extra, tun);
}
const std::string kConfig = TunDocument();

// Whether `s` begins with "dd:dd:dd" (the time of a log line).
bool IsClock(std::string_view s) {
  if (s.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (i % 3 == 2 ? s[i] != ':' : !digit) return false;
  }
  return true;
}

// The first line of the daemon's log without its stamp "YYYY/MM/DD hh:mm:ss ", or nothing when
// the log does not begin with a stamped, complete line.
std::optional<std::string> FirstLogLine(std::string_view log) {
  if (log.size() < 20 || log[4] != '/' || log[7] != '/' || log[10] != ' ' || log[19] != ' ') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (log[i] < '0' || log[i] > '9') return std::nullopt;
  }
  if (!IsClock(log.substr(11))) return std::nullopt;
  size_t end = log.find('\n', 20);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(log.substr(20, end - 20));
}

// Whether the log holds a complete line "... hh:mm:ss <text>".
bool HasClockedLine(std::string_view log, std::string_view text) {
  std::string needle = " " + std::string(text) + "\n";
  for (size_t at = log.find(needle); at != std::string_view::npos; at = log.find(needle, at + 1)) {
    if (at >= 8 && IsClock(log.substr(at - 8))) return true;
  }
  return false;
}

std::string ConnectLine(std::string_view config, std::string_view tun = "", bool killSwitch = false) {
  std::string line = "{\"cmd\":\"connect\",\"config\":";
  AppendJsonString(line, config);
  if (!tun.empty()) {
    line += ",\"tunName\":";
    AppendJsonString(line, tun);
  }
  if (killSwitch) line += ",\"killSwitch\":true";
  return line + "}";
}

// Default routes of `table` in the namespace, both families.
std::vector<netlink::Route> DefaultRoutes(const NetNs& ns, uint32_t table = kRouteTable) {
  return ns.Run([table] {
    std::vector<netlink::Route> out;
    for (int family : {AF_INET, AF_INET6}) {
      auto routes = netlink::RouteList(family);
      EXPECT_TRUE(routes.ok()) << routes.error().String();
      if (!routes.ok()) continue;
      for (auto& r : *routes)
        if (r.DstBits() == 0 && r.Table == table) out.push_back(r);
    }
    return out;
  });
}

// The main table's routes, both families, without those the kernel made for the device `tun`
// from its addresses.
std::string HostRoutes(const NetNs& ns, const std::string& tun) {
  return test::Sh("{ ip -n " + ns.name() + " route show table main; ip -n " + ns.name() +
                  " -6 route show table main; } | grep -v 'dev " + tun + " '")
      .out;
}

// The daemon's rules in the namespace, both families, as "<family> <priority>" texts.
std::vector<std::string> DaemonRules(const NetNs& ns) {
  return ns.Run([] {
    std::vector<std::string> out;
    for (int family : {AF_INET, AF_INET6}) {
      auto rules = netlink::RuleList(family);
      EXPECT_TRUE(rules.ok()) << rules.error().String();
      if (!rules.ok()) continue;
      for (const auto& r : *rules)
        if (r.Priority == kHostRoutesRulePriority || r.Priority == kTunnelRulePriority)
          out.push_back(fmt::format("{} {}", family == AF_INET ? 4 : 6, r.Priority));
    }
    return out;
  });
}

int CountRoutes(const std::vector<netlink::Route>& routes, int family, uint32_t metric, uint8_t type) {
  int n = 0;
  for (const auto& r : routes)
    if (r.Family == family && r.Priority == metric && r.Type == type) ++n;
  return n;
}

int BlackholeRoutes(const NetNs& ns) {
  auto routes = DefaultRoutes(ns);
  return CountRoutes(routes, AF_INET, 2, RTN_BLACKHOLE) + CountRoutes(routes, AF_INET6, 2, RTN_BLACKHOLE);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  void Start(std::optional<gid_t> group = 4242) {
    daemon.emplace(ns, dir, group);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  }
  std::string Ask(std::string_view line) { return test::Ask(daemon->socket(), line); }
  // A persistent TUN device that nobody holds (another program's, or one for the core to adopt).
  void AddTun(const std::string& name = "vela0") { ns.Ip("tuntap add " + name + " mode tun"); }
  void RemoveTun(const std::string& name = "vela0") { ns.Ip("link del " + name); }

  // The daemon runs on the client; c0 is its uplink, the router its default gateway.
  test::ThreeHosts net;
  const NetNs& ns = net.client;
  TempDir dir;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespace goes
};

// Protocol ------------------------------------------------------------------------------------

TEST_F(DaemonTest, AnswersEveryCommandLine) {
  Start();
  const std::pair<std::string, std::string> exact[] = {
      {R"({"cmd":"status"})", R"({"status":"ok"})"},
      {R"({"CMD":"status","extra":[1,{"cmd":2}]})", R"({"status":"ok"})"},
      {R"({"cmd":"STATUS"})", R"({"status":"error","message":"unknown command: STATUS"})"},
      {R"({})", R"({"status":"error","message":"unknown command: "})"},
      {R"({"cmd":"<b>&"})", R"({"status":"error","message":"unknown command: \u003cb\u003e\u0026"})"},
      {R"({"cmd":"disconnect"})", R"({"status":"disconnected"})"},
      {R"({"cmd":"set_kill_switch","enabled":true})", R"({"status":"error","message":"kill switch requires an active connection"})"},
      {R"({"cmd":"set_kill_switch","enabled":false})", R"({"status":"ok"})"},
      {R"({"cmd":"set_kill_switch"})", R"({"status":"ok"})"},
      {R"({"cmd":"observatory_status"})", R"({"status":"ok"})"},
      {R"({"cmd":"connect"})", R"({"status":"error","message":"parse config: unexpected end of JSON input"})"},
      {R"({"cmd":"connect","config":"{\"outbounds\":["})", ""},  // checked by prefix below
  };
  for (const auto& [line, want] : exact) {
    std::string got = Ask(line);
    if (want.empty()) {
      EXPECT_EQ(got.rfind(R"({"status":"error","message":"parse config: )", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, want) << line;
    }
  }
  for (std::string line : {"", "[1]", "null", "\"status\"", "{\"cmd\":5}", "\xFF\xFE garbage \x01", "{\"cmd\":\"status\"} x"}) {
    std::string got = Ask(line);
    EXPECT_EQ(got.rfind(R"({"status":"error","message":"invalid command: )", 0), 0u) << got;
    EXPECT_NO_THROW(boost::json::parse(got)) << got;
  }
  // Nothing has changed the state.
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
}

TEST_F(DaemonTest, OneLinePerConnection) {
  Start();
  {  // A complete object without its line feed, then end of input: no answer.
    Client c(daemon->socket());
    c.Write(R"({"cmd":"status"})");
    c.ShutdownWrite();
    EXPECT_EQ(c.ReadToEnd(), "");
  }
  {  // Only the first line is served.
    Client c(daemon->socket());
    c.Write("{\"cmd\":\"status\"}\n{\"cmd\":\"disconnect\"}\n");
    EXPECT_EQ(c.ReadToEnd(), "{\"status\":\"ok\"}\n");
  }
  {  // A line written a byte at a time.
    Client c(daemon->socket());
    for (char ch : std::string("{\"cmd\":\"disconnect\"}\n")) c.Write(std::string(1, ch));
    EXPECT_EQ(c.ReadToEnd(), "{\"status\":\"disconnected\"}\n");
  }
}

TEST_F(DaemonTest, IdleAndEndlessClientsDisturbNobody) {
  Start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(daemon->socket()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2) idle.back()->Write("{\"cmd\":\"status\",\"pad\":\"" + std::string(10000, 'x'));  // never ended
  }
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_EQ(idle[1]->ReadToEnd(std::chrono::milliseconds(200)), std::nullopt);  // still waiting, unanswered
  idle.clear();  // all leave without a line feed
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");

  // A line beyond the daemon's limit is refused, and the daemon carries on.
  Client huge(daemon->socket());
  huge.Write(std::string(kMaxCommandLine + 1, ' '));
  auto answer = huge.ReadToEnd(std::chrono::seconds(120));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, fmt::format("{{\"status\":\"error\",\"message\":\"invalid command: command line longer than {} bytes\"}}\n", kMaxCommandLine));
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
}

TEST_F(DaemonTest, CarriesAHugeConfiguration) {
  Start();
  std::string config = TunDocument("vela0", R"("padding":")" + std::string(8 << 20, 'p') + "\",");
  EXPECT_EQ(Ask(ConnectLine(config)), R"({"status":"connected","connected":true})");
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
}

TEST_F(DaemonTest, StatusWaitsForARunningConnectObservatoryStatusDoesNot) {
  Start();
  // The TUN device never appears: the connect holds the daemon lock for about five seconds.
  Client slow(daemon->socket());
  slow.Write(ConnectLine(kConfig, "kh-none", true) + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  EXPECT_EQ(Ask(R"({"cmd":"observatory_status"})"), R"({"status":"ok"})");
  Client status(daemon->socket());
  status.Write("{\"cmd\":\"status\"}\n");
  EXPECT_EQ(slow.ReadToEnd(std::chrono::milliseconds(0)), std::nullopt);  // connect still running

  auto connect_answer = slow.ReadToEnd();
  EXPECT_EQ(connect_answer, "{\"status\":\"error\",\"message\":\"route setup: find tun device kh-none: No such device\"}\n");
  EXPECT_EQ(status.ReadToEnd(), "{\"status\":\"ok\"}\n");  // the connect's outcome: disconnected
  EXPECT_EQ(BlackholeRoutes(ns), 0);  // the kill switch asked for was never installed
}

TEST_F(DaemonTest, StatusGoesAheadOfQueuedCommands) {
  Start();
  // Two connects whose TUN device never appears: each holds the daemon lock for about five
  // seconds, the second queued behind the first.
  Client first(daemon->socket());
  first.Write(ConnectLine(kConfig, "kh-none") + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Client second(daemon->socket());
  second.Write(ConnectLine(kConfig, "kh-none2") + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Client status(daemon->socket());
  status.Write("{\"cmd\":\"status\"}\n");
  // Answered with the outcome of the connect that was running, before the queued one ran.
  EXPECT_EQ(status.ReadToEnd(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(second.ReadToEnd(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(first.ReadToEnd(),
            "{\"status\":\"error\",\"message\":\"route setup: find tun device kh-none: No such device\"}\n");
  EXPECT_EQ(second.ReadToEnd(),
            "{\"status\":\"error\",\"message\":\"route setup: find tun device kh-none2: No such device\"}\n");
}

// With the descriptor limit a service gets by default (1024), 1100 clients that never finish
// their line used to take every descriptor, and no command was read until they left. The daemon
// now closes the oldest unfinished connections beyond its bound, so "status" is answered.
TEST_F(DaemonTest, UnfinishedConnectionsCannotUseUpTheDescriptors) {
  Start();
  rlimit daemon_limit{1024, 1024};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &daemon_limit, nullptr), 0) << std::strerror(errno);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit raised = own;
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 4096));
  ASSERT_GE(raised.rlim_cur, 1200u) << "the test needs 1200 descriptors";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 1100; ++i) {
      clients.push_back(std::make_unique<Client>(daemon->socket()));
      ASSERT_TRUE(clients.back()->connected()) << i;
      clients.back()->Write(R"({"cmd":"status")");  // never ended
    }
    EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
    size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd")) {
      (void)entry;
      ++open;
    }
    EXPECT_LT(open, 1024u / 2) << "descriptors open in the daemon";
    EXPECT_TRUE(clients.back()->ReadToEnd(std::chrono::milliseconds(0)) == std::nullopt);  // the newest still waits
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
}

TEST_F(DaemonTest, AClientLeavingMidCommandChangesNothingForOthers) {
  Start();
  {
    Client c(daemon->socket());
    c.Write(ConnectLine(kConfig, "", true) + "\n");
  }  // gone before the answer
  {
    Client c(daemon->socket());
    c.Write(ConnectLine(kConfig, "kh-none") + "\n");
  }
  // Commands are served in order: the first connect succeeded, the second failed and left the
  // daemon disconnected with the kill switch removed. "status" goes ahead of queued commands, so
  // it may be answered before the first connect has even started, or between the two: it is
  // asked until both have run, which is when the second one's failure has taken the kill switch
  // away again.
  std::string status;
  int blackholes = -1;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    status = Ask(R"({"cmd":"status"})");
    blackholes = BlackholeRoutes(ns);
    if (status == R"({"status":"ok"})" && blackholes == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, R"({"status":"ok"})");
  EXPECT_EQ(blackholes, 0);
  EXPECT_EQ(::kill(daemon->pid(), 0), 0);
}

// Socket --------------------------------------------------------------------------------------

// Connects as user 65534 with the given groups; true when the connection was accepted and served.
bool ReachableAs(const std::string& socket, std::vector<gid_t> groups) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Client c(socket);
    if (!c.connected()) ::_exit(1);
    c.Write("{\"cmd\":\"status\"}\n");
    ::_exit(c.ReadToEnd() == "{\"status\":\"ok\"}\n" ? 0 : 2);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 3) << "could not drop privileges";
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(DaemonTest, SocketBelongsToRootAndTheGroup) {
  ::chmod(dir.path().c_str(), 0755);
  Start(4242);
  struct stat st {};
  ASSERT_EQ(::lstat(daemon->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(ReachableAs(daemon->socket(), {4242}));   // a desktop user in the group
  EXPECT_FALSE(ReachableAs(daemon->socket(), {100}));   // anybody else

  std::string log = daemon->Log();
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  EXPECT_EQ(FirstLogLine(log), "keelhaven_daemon listening on " + daemon->socket() + " (datDir=" + dir.path() + ")")
      << log;
}

TEST_F(DaemonTest, WithoutTheGroupTheSocketIsRootOnly) {
  ::chmod(dir.path().c_str(), 0755);
  Start(std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(daemon->socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);  // group left as created
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(ReachableAs(daemon->socket(), {4242}));
  EXPECT_EQ(FirstLogLine(daemon->Log()),
            "warning: group \"keelhaven\" not found (run install-daemon.sh) \u2014 socket will be root-only")
      << daemon->Log();
}

TEST_F(DaemonTest, ASecondDaemonTakesThePathOver) {
  Start();
  DaemonProcess other(ns, dir);
  ASSERT_TRUE(other.WaitLogged("keelhaven_daemon listening on")) << other.Log();
  // The first daemon ends without removing the file it no longer owns.
  EXPECT_EQ(daemon->Stop(SIGTERM), 0);
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_EQ(other.Stop(SIGTERM), 0) << other.Log();
  EXPECT_NE(::access(other.socket().c_str(), F_OK), 0);
}

TEST_F(DaemonTest, AnUnusablePathEndsTheProcessWithStatusOne) {
  daemon.emplace(ns, dir, 4242, "missing-dir/daemon.sock");
  EXPECT_FALSE(daemon->WaitReady());
  EXPECT_EQ(daemon->exit_status(), 1);
  // "listen unix <address>: bind: ...", whatever the address is written as.
  std::optional<std::string> failed = FirstLogLine(daemon->Log());
  ASSERT_TRUE(failed) << daemon->Log();
  std::string head = "listen on " + dir.path() + "/missing-dir/daemon.sock: listen unix ";
  std::string tail = ": bind: No such file or directory";
  EXPECT_TRUE(failed->size() >= head.size() + tail.size() && failed->starts_with(head) && failed->ends_with(tail))
      << daemon->Log();
}

// Shutdown ------------------------------------------------------------------------------------

TEST_F(DaemonTest, SigtermClosesTheCoreAndLeavesTheKillSwitch) {
  Start();
  ASSERT_EQ(Ask(ConnectLine(kConfig, "", true)), R"({"status":"connected","connected":true,"killSwitchEnabled":true})");
  EXPECT_EQ(daemon->Stop(SIGTERM), 0);
  EXPECT_TRUE(HasClockedLine(daemon->Log(), "shutting down...")) << daemon->Log();
  EXPECT_NE(::access(daemon->socket().c_str(), F_OK), 0);  // socket file removed
  EXPECT_EQ(BlackholeRoutes(ns), 2);                       // kill-switch routes stay
  EXPECT_EQ(DaemonRules(ns), (std::vector<std::string>{"4 5191", "6 5191"}));  // and the rule that leads to them
  EXPECT_EQ(DefaultRoutes(ns).size(), 2u);                 // nothing but the blackholes

  // A daemon started later reports the kill switch in force until it is turned off.
  daemon.emplace(ns, dir);
  ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok","killSwitchEnabled":true})");
  EXPECT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":false})"), R"({"status":"ok"})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_EQ(BlackholeRoutes(ns), 0);
  EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});
}

// After SIGKILL the kernel keeps what the daemon had installed. The next daemon reports the kill
// switch, makes it whole when a piece of it went missing, and removes the rest of the dead run's
// tunnel; without a kill switch it removes everything.
TEST_F(DaemonTest, ARestartedDaemonReportsWhatAKilledOneLeft) {
  const struct {
    bool killSwitch;
    const char* damage;  // applied while no daemon runs
    std::string status;
  } cases[] = {
      {true, "", R"({"status":"ok","killSwitchEnabled":true})"},
      {true, "-6 route del blackhole default table 19272 metric 2", R"({"status":"ok","killSwitchEnabled":true})"},
      {false, "", R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.damage) + (c.killSwitch ? " with kill switch" : " without kill switch"));
    Start();
    ASSERT_EQ(Ask(ConnectLine(kConfig, "", c.killSwitch)),
              c.killSwitch ? R"({"status":"connected","connected":true,"killSwitchEnabled":true})"
                           : R"({"status":"connected","connected":true})");
    ASSERT_EQ(daemon->Stop(SIGKILL), -1);
    if (*c.damage) ns.Ip(c.damage);
    Start();
    EXPECT_EQ(Ask(R"({"cmd":"status"})"), c.status);
    EXPECT_EQ(BlackholeRoutes(ns), c.killSwitch ? 2 : 0);
    EXPECT_EQ(DefaultRoutes(ns).size(), c.killSwitch ? 2u : 0u);  // no TUN route: the device died with the core
    EXPECT_EQ(DaemonRules(ns), c.killSwitch ? (std::vector<std::string>{"4 5191", "6 5191"}) : std::vector<std::string>{});
    EXPECT_EQ(c.killSwitch, daemon->Log().find("kill switch left by an earlier run is in force") != std::string::npos)
        << daemon->Log();
    EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
    EXPECT_EQ(BlackholeRoutes(ns), 0);
    EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});
    daemon.reset();
  }
}

TEST_F(DaemonTest, SigintEndsAnIdleDaemon) {
  Start();
  EXPECT_EQ(daemon->Stop(SIGINT), 0);
  EXPECT_NE(daemon->Log().find("shutting down..."), std::string::npos);
  EXPECT_NE(::access(daemon->socket().c_str(), F_OK), 0);
}

// Routes and kill switch ----------------------------------------------------------------------

TEST_F(DaemonTest, ConnectSetsUpTheTunnelAndDisconnectTakesItDown) {
  Start();
  const std::string main_before = HostRoutes(ns, "vela0");
  ASSERT_EQ(Ask(ConnectLine(kConfig, "", true)), R"({"status":"connected","connected":true,"killSwitchEnabled":true})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok","connected":true,"killSwitchEnabled":true})");

  auto link = ns.Run([] { return netlink::LinkByName("vela0"); });
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->Flags & IFF_UP);
  std::string addrs = ns.Ip("addr show dev vela0");
  EXPECT_NE(addrs.find("inet 198.18.0.1/15"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fc00::1/64"), std::string::npos) << addrs;

  auto routes = DefaultRoutes(ns);
  auto tun_route = [&](int family, std::string_view gw) {
    for (const auto& r : routes) {
      if (r.Family == family && r.Priority == 1 && r.Type == RTN_UNICAST && r.LinkIndex == link->Index &&
          r.Protocol == RTPROT_BOOT && r.Gw && r.Gw->String() == gw)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(tun_route(AF_INET, "198.18.0.2"));
  EXPECT_TRUE(tun_route(AF_INET6, "fc00::2"));
  EXPECT_EQ(CountRoutes(routes, AF_INET, 2, RTN_BLACKHOLE), 1);
  EXPECT_EQ(CountRoutes(routes, AF_INET6, 2, RTN_BLACKHOLE), 1);
  // With the kill switch only the tunnel rule: the host's own routes are not consulted first.
  EXPECT_EQ(DaemonRules(ns), (std::vector<std::string>{"4 5191", "6 5191"}));
  // The host's table is untouched.
  EXPECT_EQ(HostRoutes(ns, "vela0"), main_before);

  // Enabling twice succeeds both times; the routes exist once.
  EXPECT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":true})"), R"({"status":"ok","connected":true,"killSwitchEnabled":true})");
  EXPECT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":true})"), R"({"status":"ok","connected":true,"killSwitchEnabled":true})");
  EXPECT_EQ(BlackholeRoutes(ns), 2);
  // Disabling removes them and lets the host's specific routes back in front; disabling again,
  // with nothing left to remove, succeeds.
  EXPECT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":false})"), R"({"status":"ok","connected":true})");
  EXPECT_EQ(BlackholeRoutes(ns), 0);
  EXPECT_EQ(DaemonRules(ns), (std::vector<std::string>{"4 5190", "4 5191", "6 5190", "6 5191"}));
  EXPECT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":false})"), R"({"status":"ok","connected":true})");
  EXPECT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":true})"), R"({"status":"ok","connected":true,"killSwitchEnabled":true})");

  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_FALSE(ns.Run([] { return netlink::LinkByName("vela0"); }).ok()) << "the TUN device outlived the core";
  for (uint32_t table : {kRouteTable, uint32_t{RT_TABLE_MAIN}}) {
    routes = DefaultRoutes(ns, table);
    for (int family : {AF_INET, AF_INET6}) {
      for (uint32_t metric : {1u, 2u}) {
        for (uint8_t type : {uint8_t{RTN_UNICAST}, uint8_t{RTN_BLACKHOLE}}) {
          EXPECT_EQ(CountRoutes(routes, family, metric, type), 0) << family << " metric " << metric;
        }
      }
    }
  }
  EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});
  EXPECT_EQ(HostRoutes(ns, "vela0"), main_before);
}

// The daemon owns the directories that keep what a document names, and a document naming its log
// files elsewhere gets them there. The daemon's /run and /var/log are private tmpfs mounts, seen
// from here through /proc/<pid>/root.
TEST_F(DaemonTest, DocumentLogFilesStayInTheDaemonsLogDirectory) {
  Start();
  const std::string root = "/proc/" + std::to_string(daemon->pid()) + "/root";
  for (const char* d : {"/var/log/keelhaven", "/run/keelhaven/webhook"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  const std::string etc = "/etc/kh-daemon-" + std::to_string(::getpid()) + ".log";
  const std::string config = R"({"log":{"loglevel":"warning","access":")" + etc +
                             R"(","error":"../../kh-error.log"},"policy":{},)"
                             R"("inbounds":[{"protocol":"tun","port":0,"settings":{"name":"vela0"}}]})";
  ASSERT_EQ(Ask(ConnectLine(config)), R"({"status":"connected","connected":true})");
  for (const std::string& name : {etc.substr(5), std::string("kh-error.log")}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/var/log/keelhaven/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(etc));
  ::unlink(etc.c_str());  // in case confinement failed
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
}

TEST_F(DaemonTest, ConnectWhileConnectedReplacesTheTunnel) {
  Start();
  ASSERT_EQ(Ask(ConnectLine(TunDocument("tun-a"), "tun-a")), R"({"status":"connected","connected":true})");
  ASSERT_EQ(Ask(ConnectLine(TunDocument("tun-b"), "tun-b", true)),
            R"({"status":"connected","connected":true,"killSwitchEnabled":true})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok","connected":true,"killSwitchEnabled":true})");
  EXPECT_FALSE(ns.Run([] { return netlink::LinkByName("tun-a"); }).ok());
  auto b = ns.Run([] { return netlink::LinkByName("tun-b"); });
  ASSERT_TRUE(b.ok());
  for (const auto& r : DefaultRoutes(ns)) {
    if (r.Type == RTN_UNICAST) EXPECT_EQ(r.LinkIndex, b->Index);  // no route of the old tunnel is left
  }
  EXPECT_EQ(DefaultRoutes(ns).size(), 4u);
}

// A persistent TUN device that the core adopts keeps existing after the core closes it: the
// daemon takes back what it gave it, and leaves alone what it did not give.
TEST_F(DaemonTest, AnAdoptedDeviceLosesOnlyWhatTheDaemonGaveIt) {
  Start();
  AddTun();
  ns.Ip("addr add 10.88.0.1/24 dev vela0");
  ASSERT_EQ(Ask(ConnectLine(kConfig)), R"({"status":"connected","connected":true})");
  EXPECT_NE(ns.Ip("addr show dev vela0").find("198.18.0.1/15"), std::string::npos);
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
  std::string addrs = ns.Ip("addr show dev vela0");
  EXPECT_EQ(addrs.find("198.18.0.1"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fc00::1"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("10.88.0.1/24"), std::string::npos) << addrs;
  EXPECT_EQ(DefaultRoutes(ns).size(), 0u);
  EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});
  RemoveTun();
}

// "tunName" may name any link; the daemon configures only the TUN device its own core holds, and
// a refused connect leaves every link, route and rule as it found them.
TEST_F(DaemonTest, TunNameNamesOnlyTheCoresOwnDevice) {
  Start();
  AddTun("other0");  // another program's TUN device
  const struct {
    std::string tun;
    std::string config;
    std::string message;
  } cases[] = {
      {"c0", "{}", "route setup: find tun device c0: c0 is not a TUN device"},
      {"lo", "{}", "route setup: find tun device lo: lo is not a TUN device"},
      {"c0", kConfig, "route setup: find tun device c0: c0 is not a TUN device"},
      {"other0", kConfig, "route setup: find tun device other0: other0 is not held by the core"},
  };
  // Link-local addresses come out of duplicate detection meanwhile: left out.
  auto state = [&] {
    return test::Sh("{ ip -n " + ns.name() + " -o addr show; ip -n " + ns.name() + " route show table all; ip -n " + ns.name() +
                    " -6 route show table all; ip -n " + ns.name() + " rule show; ip -n " + ns.name() +
                    " -6 rule show; } | grep -v fe80")
        .out;
  };
  const std::string before = state();
  for (const auto& c : cases) {
    for (bool killSwitch : {false, true}) {
      SCOPED_TRACE(c.tun + " " + c.config + (killSwitch ? " with kill switch" : ""));
      EXPECT_EQ(Ask(ConnectLine(c.config, c.tun, killSwitch)), R"({"status":"error","message":")" + c.message + R"("})");
      EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
      EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
      EXPECT_EQ(state(), before);
    }
  }
}

TEST_F(DaemonTest, AFailedConnectLeavesTheDaemonDisconnectedWithoutKillSwitch) {
  Start();
  ASSERT_EQ(Ask(ConnectLine(kConfig, "", true)), R"({"status":"connected","connected":true,"killSwitchEnabled":true})");
  ASSERT_EQ(BlackholeRoutes(ns), 2);
  std::string got = Ask(ConnectLine("{\"outbounds\":"));
  EXPECT_EQ(got.rfind(R"({"status":"error","message":"parse config: )", 0), 0u) << got;
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_EQ(BlackholeRoutes(ns), 0);

  EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});

  // A TUN link whose addresses are already taken (a persistent device the core adopts) fails
  // route setup, with the same outcome; the address the daemon did not add stays.
  AddTun();
  ns.Ip("addr add 198.18.0.1/15 dev vela0");
  ASSERT_EQ(Ask(R"({"cmd":"set_kill_switch","enabled":false})"), R"({"status":"ok"})");
  got = Ask(ConnectLine(kConfig, "", true));
  EXPECT_EQ(got, R"({"status":"error","message":"route setup: add address 198.18.0.1/15 to vela0: File exists"})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
  EXPECT_EQ(BlackholeRoutes(ns), 0);
  EXPECT_EQ(DefaultRoutes(ns).size(), 0u);
  EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});
  EXPECT_NE(ns.Ip("addr show dev vela0").find("198.18.0.1/15"), std::string::npos);
  RemoveTun();
}

TEST_F(DaemonTest, ADocumentTheCoreRejectsFailsTheConnect) {
  Start();
  EXPECT_EQ(Ask(ConnectLine(R"({"log":{},"reverse":{}})")),
            R"({"status":"error","message":"start vela: infra/conf: failed to parse json config \u003e infra/conf: )"
            R"(The feature \"legacy reverse\" has been removed and migrated to \"VLESS Reverse Proxy\". Please update )"
            R"(your config(s) according to release note and documentation."})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
}

// A complete configuration exported by another tool carries sections this client does not use;
// it connects, and the daemon's log says once what is left unused.
TEST_F(DaemonTest, AnExportedConfigurationWithApiAndStatsConnects) {
  Start();
  constexpr std::string_view config = R"({"log":{"loglevel":"warning"},
      "API":{"tag":"api","services":["HandlerService","StatsService"]},"Stats":{},"metrics":{"tag":"metrics"},
      "policy":{"levels":{"0":{"connIdle":300,"statsUserUplink":true}}},
      "inbounds":[{"protocol":"tun","port":0,"settings":{"name":"vela0","MTU":1500}}],
      "outbounds":[{"protocol":"freedom","tag":"direct","mux":{"enabled":true,"concurrency":8}}]})";
  ASSERT_EQ(Ask(ConnectLine(config)), R"({"status":"connected","connected":true})");
  for (std::string_view name : {"api", "stats", "metrics"}) {
    EXPECT_TRUE(daemon->WaitLogged(fmt::format("section \"{}\" is not used by this client, ignoring it", name)))
        << daemon->Log();
  }
  EXPECT_TRUE(daemon->WaitLogged("outbound \"direct\": mux is not used by this client")) << daemon->Log();
  EXPECT_EQ(Ask(R"({"cmd":"disconnect"})"), R"({"status":"disconnected"})");
}

TEST_F(DaemonTest, NoRouteToTheProbeFailsEgressDetection) {
  ns.Ip("route del default");
  Start();
  EXPECT_EQ(Ask(ConnectLine(R"({"outbounds":[{"settings":{"address":"proxy.example"}}]})")),
            R"({"status":"error","message":"detect default interface: Network is unreachable"})");
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"status":"ok"})");
}

// In-process, in a namespace ------------------------------------------------------------------

TEST_F(DaemonTest, EgressInterfaceFollowsTheFirstOutboundsLiteralAddress) {
  ns.Ip("link add side0 type veth peer name side1");
  ns.Ip("link set side0 up");
  ns.Ip("link set side1 up");
  ns.Ip("addr add 10.77.0.1/24 dev side0");
  ns.Ip("-6 addr add fd77::1/64 dev side0 nodad");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outbounds":[{"settings":{"address":"10.77.0.9"}}]})", "side0"},
      {R"({"outbounds":[{"settings":{"address":"fd77::9"}}]})", "side0"},
      {R"({"outbounds":[{"settings":{"address":"::ffff:10.77.0.9"}}]})", "side0"},
      {R"({"outbounds":[{"settings":{"address":"[fd77::9]"}}]})", "c0"},  // not a literal: probe 1.1.1.1
      {R"({"outbounds":[{"settings":{"address":"proxy.example"}}]})", "c0"},
      {R"({"outbounds":[{"protocol":"freedom"},{"settings":{"address":"10.77.0.9"}}]})", "c0"},
      {R"({"outbounds":[{"settings":{"address":7}}]})", "c0"},
      {R"({"outbounds":[]})", "c0"},
      {R"({})", "c0"},
      {R"(null)", "c0"},
  };
  for (auto [doc, want] : cases) {
    auto tree = boost::json::parse(doc);
    auto got = ns.Run([&] { return defaultInterface(tree); });
    ASSERT_TRUE(got.ok()) << doc << ": " << got.error().String();
    EXPECT_EQ(*got, want) << doc;
  }
}

TEST_F(DaemonTest, KillSwitchRoutesAreIdempotent) {
  for (bool enable : {true, true, false, false}) {
    auto r = ns.Run([enable] { return setKillSwitchRoute(enable, false); });
    EXPECT_TRUE(r.ok()) << enable << ": " << r.error().String();
    EXPECT_EQ(BlackholeRoutes(ns), enable ? 2 : 0);
  }
  // Deletion tries both routes even when the first is missing.
  ns.Ip("-6 route add blackhole ::/0 metric 2 proto boot table " + std::to_string(kRouteTable));
  EXPECT_TRUE(ns.Run([] { return setKillSwitchRoute(false, false); }).ok());
  EXPECT_EQ(BlackholeRoutes(ns), 0);
  EXPECT_EQ(DaemonRules(ns), std::vector<std::string>{});
}

// A TUN device held by this test process, as the core holds its own; closed on destruction.
class HeldTun {
 public:
  HeldTun(const NetNs& ns, const std::string& name) {
    fd_ = ns.Run([&] {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq r{};
      std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
      r.ifr_flags = IFF_TUN | IFF_NO_PI;
      if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &r) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    });
    EXPECT_GE(fd_, 0) << name;
  }
  ~HeldTun() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

TEST_F(DaemonTest, RouteSetupReportsEachStage) {
  {
    HeldTun kh0(ns, "kh0");
    EXPECT_TRUE(ns.Run([] { return setupRoute("kh0"); }).ok());
    auto again = ns.Run([] { return setupRoute("kh0"); });
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().String(), "add address 198.18.0.1/15 to kh0: File exists");
    // The failed setup added nothing, so it took nothing away from the first one.
    EXPECT_EQ(DefaultRoutes(ns).size(), 2u);
    EXPECT_NE(ns.Ip("addr show dev kh0").find("fc00::1/64"), std::string::npos);
  }
  EXPECT_EQ(DefaultRoutes(ns).size(), 0u);  // gone with the device

  // The host's default routes of any metric neither refuse the TUN's nor are changed.
  ns.Ip("route add default via 10.201.0.2 metric 1");
  ns.Ip("-6 route add default via fd00:201::2 metric 1");
  const std::string main_before = HostRoutes(ns, "kh1");
  {
    HeldTun kh1(ns, "kh1");
    auto link = ns.Run([] { return setupRoute("kh1"); });
    EXPECT_TRUE(link.ok()) << link.error().String();
    EXPECT_EQ(HostRoutes(ns, "kh1"), main_before);
  }

  // A route of the same metric already in the daemon's table refuses the TUN's; what the failed
  // setup had added is taken back.
  const std::string table = " table " + std::to_string(kRouteTable);
  const struct {
    std::string route;
    std::string message;
    std::string left;  // an address of the device that must not remain
  } refused[] = {
      {"route add default via 10.201.0.2 metric 1" + table, "add IPv4 default route via kh2: File exists", "198.18.0.1"},
      {"-6 route add default via fd00:201::2 metric 1" + table, "add IPv6 default route via kh2: File exists", "fc00::1"},
  };
  for (const auto& c : refused) {
    ns.Ip(c.route);
    HeldTun kh2(ns, "kh2");
    auto r = ns.Run([] { return setupRoute("kh2"); });
    ASSERT_FALSE(r.ok()) << c.route;
    EXPECT_EQ(r.error().String(), c.message);
    std::string addrs = ns.Ip("addr show dev kh2");
    EXPECT_EQ(addrs.find(c.left), std::string::npos) << addrs;
    EXPECT_EQ(DefaultRoutes(ns).size(), 1u);  // only the route that was there before
    ns.Ip("route flush table " + std::to_string(kRouteTable));
    ns.Ip("-6 route flush table " + std::to_string(kRouteTable));
  }

  HeldTun kh0(ns, "kh0");
  auto link = ns.Run([] { return netlink::LinkByName("kh0"); });
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->Kind, "tun");
  auto bad = ns.Run([&] { return addTunAddress(*link, "198.18.0.1"); });
  EXPECT_EQ(bad.error().String(), "invalid tun address \"198.18.0.1\": invalid CIDR address: 198.18.0.1");
}

}  // namespace
}  // namespace kh::daemon
