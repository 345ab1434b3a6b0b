// Name resolution inside the running tunnel: the client namespace's resolver asks an address that
// does not exist; the port-53 rule sends the query to "dns-out", which answers it from the core's
// DNS client, whose own queries go out through "dns-out" to a dnsmasq in the remote namespace.
// With a fake-DNS server the answer is a fake address that the core maps back to the name.
// Runs as root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "daemon/json_text.h"
#include "daemon/test_support.h"

namespace kh::daemon {
namespace {

using test::Background;
using test::DaemonProcess;
using test::Sh;
using test::TempDir;
using test::ThreeHosts;

// The resolver the client namespace's programs use: "ip netns exec" mounts the files of
// /etc/netns/<name>/ over /etc. The address answers nothing; only the tunnel can.
constexpr std::string_view kResolver = "10.202.0.99";

class NetnsResolvConf {
 public:
  explicit NetnsResolvConf(const test::NetNs& ns) : dir_("/etc/netns/" + ns.name()) {
    ::mkdir("/etc/netns", 0755);
    ::mkdir(dir_.c_str(), 0755);
    Sh("printf 'nameserver " + std::string(kResolver) + "\\noptions timeout:3 attempts:1\\n' > " + dir_ + "/resolv.conf");
  }
  ~NetnsResolvConf() { Sh("rm -rf " + dir_); }

 private:
  std::string dir_;
};

// The document the client builds: "dns-out" with the port-53 rule first, the DNS client's servers
// in the "dns" section.
std::string Document(std::string_view servers, bool fake) {
  std::string doc = R"({
    "log": {"loglevel": "warning"},
    "dns": {"servers": [)" + std::string(servers) + R"(]},)";
  if (fake) doc += R"("fakeDns": [{"ipPool": "198.18.0.0/15", "poolSize": 1024}],)";
  doc += R"(
    "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500})";
  if (fake) doc += R"(, "sniffing": {"enabled": true, "destOverride": ["fakedns"]})";
  doc += R"(}],
    "outbounds": [{"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIPv4"}},
                  {"protocol": "dns", "tag": "dns-out"}],
    "routing": {"rules": [
      {"type": "field", "port": "53", "network": "tcp,udp", "outboundTag": "dns-out"}
    ]}
  })";
  return doc;
}

class TunnelDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    services.emplace(net.remote, "exec python3 " KH_TESTDATA_DIR "/remote_services.py > " + dir.path() +
                                     "/services.log 2>&1");
    dnsmasq.emplace(net.remote,
                    "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
                    "--listen-address=10.202.0.10 --bind-interfaces --port=53 --pid-file= --user=root --group=root "
                    "--local=/test/ --host-record=svc.test,10.202.0.10 --txt-record=svc.test,remote > " +
                        dir.path() + "/dnsmasq.log 2>&1");
    for (int i = 0; i < 100 && Sh("grep -q ready " + dir.path() + "/services.log").status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 100 && Sh(InNs("dig +short +time=1 +tries=1 @10.202.0.10 svc.test", net.remote)).out.empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resolv.emplace(net.client);
    daemon.emplace(net.client, dir);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  }

  static std::string InNs(const std::string& command, const test::NetNs& ns) {
    return "ip netns exec " + ns.name() + " " + command;
  }
  void Connect(const std::string& document) {
    std::string line = "{\"cmd\":\"connect\",\"config\":";
    AppendJsonString(line, document);
    line += "}";
    ASSERT_EQ(test::Ask(daemon->socket(), line), R"({"status":"connected","connected":true})") << daemon->Log();
  }
  test::CommandOutput Client(const std::string& command) { return Sh(InNs(command, net.client)); }

  ThreeHosts net;
  TempDir dir;
  std::optional<Background> services;
  std::optional<Background> dnsmasq;
  std::optional<NetnsResolvConf> resolv;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespaces go
};

TEST_F(TunnelDnsTest, QueriesAreAnsweredByTheCoreThroughDnsOut) {
  Connect(Document(R"("10.202.0.10")", false));
  const std::string dig = "dig +time=3 +tries=1 @" + std::string(kResolver) + " ";
  EXPECT_EQ(Client(dig + "+short svc.test").out, "10.202.0.10\n") << daemon->Log();
  EXPECT_EQ(Client(dig + "+short +tcp svc.test").out, "10.202.0.10\n") << daemon->Log();
  EXPECT_EQ(Client("getent hosts svc.test").out, "10.202.0.10     svc.test\n") << daemon->Log();
  // The answer is the core's own: authoritative, with recursion available.
  auto full = Client(dig + "svc.test");
  EXPECT_NE(full.out.find("flags: qr aa rd ra"), std::string::npos) << full.out;
  // Other types are answered with success and no records, without asking the server.
  auto txt = Client(dig + "TXT svc.test");
  EXPECT_NE(txt.out.find("status: NOERROR"), std::string::npos) << txt.out;
  EXPECT_NE(txt.out.find("ANSWER: 0"), std::string::npos) << txt.out;
  // A name the server does not know: its answer code reaches the querier.
  auto missing = Client(dig + "missing.test");
  EXPECT_NE(missing.out.find("status: NXDOMAIN"), std::string::npos) << missing.out << daemon->Log();
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

// Without a name server of its own (the client's document when none is enabled, or "localhost")
// the core asks the system resolver. The host's name server sits one router away, so with the
// tunnel's default routes up its queries would enter the tunnel, reach "dns-out" and come back to
// the system resolver; they must leave by the physical interface instead.
TEST_F(TunnelDnsTest, SystemResolverQueriesLeaveByThePhysicalInterface) {
  std::string host_resolv = dir.path() + "/host-resolv.conf";
  ASSERT_EQ(Sh("printf 'nameserver 10.202.0.10\\noptions timeout:2 attempts:1\\n' > " + host_resolv).status, 0);
  daemon.reset();
  daemon.emplace(net.client, dir, 4242, "daemon-sys.sock", host_resolv);
  ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  std::string without_section = Document("", false);
  const std::string section = R"("dns": {"servers": []},)";
  without_section.replace(without_section.find(section), section.size(), "");
  for (const std::string& doc : {Document("", false), Document(R"("localhost")", false), without_section}) {
    SCOPED_TRACE(doc.substr(0, 120));
    Connect(doc);
    EXPECT_EQ(Client("getent hosts svc.test").out, "10.202.0.10     svc.test\n") << daemon->Log();
    // The direct outbound resolves the name the same way.
    EXPECT_EQ(Client("curl -sS --max-time 10 http://svc.test:8080/ip").out, "10.201.0.1") << daemon->Log();
  }
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

TEST_F(TunnelDnsTest, FakeAddressesLeadToTheNamedService) {
  Connect(Document(R"("fakedns", "10.202.0.10")", true));
  auto answer = Client("dig +short +time=3 +tries=1 @" + std::string(kResolver) + " svc.test");
  // An address of the fake pool 198.18.0.0/15.
  ASSERT_TRUE(answer.out.rfind("198.18.", 0) == 0 || answer.out.rfind("198.19.", 0) == 0) << answer.out << daemon->Log();
  // The connection goes to the fake address; sniffing gives back the name, the direct outbound
  // resolves it through the DNS client's real server and reaches the service.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://svc.test:8080/ip").out, "10.201.0.1") << daemon->Log();
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  daemon.reset();
}

}  // namespace
}  // namespace kh::daemon
