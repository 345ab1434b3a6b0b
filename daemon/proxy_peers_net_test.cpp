// The Trojan, SOCKS and Shadowsocks outbounds against real third-party servers, end to end: the
// client namespace runs keelhaven_daemon with the TUN inbound and the outbound under test; the
// remote namespace behind a router (which owns none of the service addresses) runs the server
// from its Debian package, a TCP echo, the HTTP and UDP echo services of the tunnel tests and,
// for Trojan, the fallback site. Traffic goes from ordinary programs in the client namespace
// through the TUN device. Runs as root.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/serialize.hpp>

#include "daemon/test_support.h"
#include "libvela/sharelink.h"

namespace kh::daemon {
namespace {

using test::Background;
using test::ConnectLine;
using test::DaemonProcess;
using test::InNs;
using test::Sh;
using test::TempDir;
using test::ThreeHosts;

constexpr std::string_view kServer = "10.202.0.10";

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

bool Installed(const std::string& binary) { return Sh("command -v " + binary + " >/dev/null").status == 0; }

// Polls a shell condition for up to 10 s.
bool WaitFor(const std::string& condition) {
  for (int i = 0; i < 200; ++i) {
    if (Sh(condition).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The document the client's daemon runs: the TUN inbound and `outbound` (tag "proxy") as the
// default, "direct" beside it.
std::string Document(const std::string& outbound) {
  return R"({"log": {"loglevel": "info"},
    "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
    "outbounds": [)" + outbound + R"(, {"protocol": "freedom", "tag": "direct"}]})";
}

// A test CA and a certificate for trojan.example.test and the server address, signed by it.
void MakePki(const TempDir& dir) {
  const std::string d = dir.path();
  WriteFile(d + "/site.ext", "subjectAltName=DNS:trojan.example.test,IP:10.202.0.10\nextendedKeyUsage=serverAuth\n");
  auto r = Sh("cd " + d +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
              " -subj '/CN=Keelhaven Test CA' -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem 2>&1"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=trojan.example.test"
              " -keyout site.key -out site.csr 2>&1"
              " && openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
              " -extfile site.ext -out site.pem 2>&1 && chmod 600 ca.key site.key");
  ASSERT_EQ(r.status, 0) << r.out;
}

std::string HexSha224(std::string_view s) {
  unsigned char d[28];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha224(), nullptr);
  std::string out;
  for (unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// The outbound a share link converts to, as the client's import would produce it.
std::string FromShareLink(std::string_view link) {
  auto converted = vela::ConvertShareLinks(link);
  EXPECT_TRUE(converted.ok()) << link << ": " << converted.error().String();
  if (!converted.ok()) return "{}";
  return boost::json::serialize(converted->at("outbounds").as_array().at(0));
}

// The namespaces, the services beside the proxy server and the daemon; each test starts its
// server and connects.
class ProxyPeerBase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string d = dir.path();
    services.emplace(net.remote, "exec python3 " KH_TESTDATA_DIR "/remote_services.py > " + d + "/services.log 2>&1");
    peers.emplace(net.remote, "exec python3 " KH_TESTDATA_DIR "/proxy_peers.py " + d + "/fallback.log > " + d +
                                  "/peers.log 2>&1");
    ASSERT_TRUE(WaitFor("grep -q ready " + d + "/services.log"));
    ASSERT_TRUE(WaitFor("grep -q ready " + d + "/peers.log"));
  }
  // After the server: the daemon takes its environment (the test CA as system trust) at start.
  void StartDaemon() {
    daemon.emplace(net.client, dir);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Starts `command` in the remote namespace and waits until something listens on `port`.
  void StartServer(const std::string& command, int port) {
    server.emplace(net.remote, command);
    ASSERT_TRUE(WaitFor(InNs(net.remote, "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q LISTEN")))
        << ServerLog();
  }
  void Connect(const std::string& outbound) {
    ASSERT_EQ(test::Ask(daemon->socket(), ConnectLine(Document(outbound))), R"({"status":"connected","connected":true})")
        << daemon->Log();
  }
  test::CommandOutput Client(const std::string& command) { return Sh(InNs(net.client, command)); }
  std::string ServerLog() const { return Sh("cat " + dir.path() + "/server.log 2>/dev/null").out; }
  std::string Logs() const { return (daemon ? daemon->Log() : std::string()) + "\n--- server:\n" + ServerLog(); }

  // 1 MiB to the echo service and the same bytes back. With `half_close` the client ends its
  // direction after sending, and the service ends its own once it has echoed everything: the
  // half-close must travel through the tunnel and the proxy. (A server that cannot carry a
  // half-close, such as microsocks, is asked without it.)
  void ExpectTcpEcho(bool half_close = true) {
    auto out = Client(std::string(R"(python3 -c '
import socket
data = bytes((i * 31 + i // 977) & 0xFF for i in range(1 << 20))
s = socket.create_connection(("10.202.0.10", 7000), timeout=20)
s.sendall(data)
half_close = )") + (half_close ? "True" : "False") + R"(
if half_close:
    s.shutdown(socket.SHUT_WR)
got = b""
while half_close or len(got) < len(data):
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
print(len(got), got == data)
')");
    EXPECT_EQ(out.out, "1048576 True\n") << out.out << Logs();
  }
  // An HTTP request: the service sees the proxy server's connection, not the client's address.
  void ExpectHttpFromTheServer() {
    EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.202.0.10") << Logs();
  }
  // Two datagrams to two destinations from one socket, each answered by its own address.
  void ExpectUdpEcho() {
    auto out = Client(R"(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for host in ("10.202.0.10", "10.202.0.11"):
    s.sendto(host.encode(), (host, 9000))
print(sorted(s.recvfrom(100) for _ in range(2)))
')");
    EXPECT_NE(out.out.find("(b'echo 10.202.0.10', ('10.202.0.10', 9000)), (b'echo 10.202.0.11', ('10.202.0.11', 9000))"),
              std::string::npos)
        << out.out << Logs();
  }

  ThreeHosts net;
  TempDir dir;
  std::optional<Background> services, peers, server;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespaces go
};

// Debian's trojan server over TLS, with the fallback site for clients it does not recognise.
class TrojanPeerTest : public ProxyPeerBase {
 protected:
  void SetUp() override {
    ProxyPeerBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!Installed("trojan")) GTEST_SKIP() << "trojan is not installed (scripts/install-deps.sh)";
    const std::string d = dir.path();
    MakePki(dir);
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    WriteFile(d + "/trojan.json", R"({"run_type": "server", "local_addr": "10.202.0.10", "local_port": 443,
      "remote_addr": "127.0.0.1", "remote_port": 8081, "password": ["correct horse"], "log_level": 1,
      "ssl": {"cert": ")" + d + R"(/site.pem", "key": ")" + d + R"(/site.key", "key_password": "",
              "prefer_server_cipher": true, "alpn": ["http/1.1"], "reuse_session": true,
              "session_ticket": false, "session_timeout": 600, "plain_http_response": "", "curves": "", "dhparam": ""},
      "tcp": {"prefer_ipv4": false, "no_delay": true, "keep_alive": true, "reuse_port": false,
              "fast_open": false, "fast_open_qlen": 20}})");
    StartServer("exec trojan -c " + d + "/trojan.json > " + d + "/server.log 2>&1", 443);
    StartDaemon();
  }
  static std::string Outbound(std::string_view password) {
    return R"({"protocol": "trojan", "tag": "proxy",
      "settings": {"address": "10.202.0.10", "port": 443, "password": ")" + std::string(password) + R"("},
      "streamSettings": {"network": "tcp", "security": "tls",
                         "tlsSettings": {"serverName": "trojan.example.test", "fingerprint": "chrome"}}})";
  }
};

TEST_F(TrojanPeerTest, CarriesTcpAndUdp) {
  Connect(Outbound("correct horse"));
  ExpectHttpFromTheServer();
  ExpectTcpEcho();
  ExpectUdpEcho();
  EXPECT_NE(ServerLog().find("requested connection to 10.202.0.10:7000"), std::string::npos) << ServerLog();
}

// A client with the wrong password is handed to the fallback site: it gets that site's answer,
// and the server proxies nothing for it.
TEST_F(TrojanPeerTest, WrongPasswordGetsTheFallbackSite) {
  Connect(Outbound("wrong"));
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "fallback site") << Logs();
  EXPECT_TRUE(WaitFor("grep -q " + HexSha224("wrong") + " " + dir.path() + "/fallback.log")) << Logs();
  EXPECT_EQ(ServerLog().find("requested connection to"), std::string::npos) << ServerLog();
}

// Debian's dante-server, without authentication and with a user checked against a passwd and
// shadow file of the test's own (bound over the system's in the server's mount namespace only).
// The hardened desktop has no IPv6 and a host firewall that rejects new incoming traffic: the
// relay's datagrams must still come back.
struct DanteCase {
  std::string name;
  bool with_user;
  bool hardened = false;
};

class DantePeerTest : public ProxyPeerBase, public ::testing::WithParamInterface<DanteCase> {
 protected:
  void SetUp() override {
    ProxyPeerBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!Installed("danted")) GTEST_SKIP() << "dante-server is not installed (scripts/install-deps.sh)";
    const std::string d = dir.path();
    WriteFile(d + "/danted.conf", "logoutput: " + d + "/server.log\ndebug: 1\n"
              "internal: 10.202.0.10 port = 1080\nexternal: 10.202.0.10\n"
              "socksmethod: " + std::string(GetParam().with_user ? "username" : "none") + "\n"
              "clientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
              "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
              "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
    std::string start = "exec danted -f " + d + "/danted.conf -p " + d + "/danted.pid";
    if (GetParam().with_user) {
      auto hash = Sh("openssl passwd -6 -salt khtestsalt sesame");
      ASSERT_EQ(hash.status, 0);
      hash.out.erase(hash.out.find_last_not_of('\n') + 1);
      ASSERT_EQ(Sh("cp /etc/passwd " + d + "/passwd && echo 'alice:x:4243:4243::/nonexistent:/usr/sbin/nologin' >> " + d +
                   "/passwd && (cat /etc/shadow 2>/dev/null; echo 'alice:" + hash.out + ":19000:0:99999:7:::') > " + d +
                   "/shadow && chmod 600 " + d + "/shadow").status, 0);
      start = "exec unshare -m sh -c 'mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
              "/shadow /etc/shadow && " + start + "'";
    }
    StartServer(start + " > " + d + "/danted.out 2>&1", 1080);
    if (GetParam().hardened) {
      std::ofstream(d + "/client.nft") << "table inet desktop {\n  chain input {\n"
                                          "    type filter hook input priority 10; policy accept;\n"
                                          "    ct state established,related accept\n    iifname \"lo\" accept\n"
                                          "    reject with icmpx admin-prohibited\n  }\n}\n";
      auto r = Client("sh -c 'sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"
                      " && nft -f " + d + "/client.nft'");
      ASSERT_EQ(r.status, 0) << r.out;
    }
    StartDaemon();
  }
  std::string Outbound(std::string_view user = "alice", std::string_view pass = "sesame") const {
    std::string settings = R"("address": "10.202.0.10", "port": 1080)";
    if (GetParam().with_user) settings += R"(, "user": ")" + std::string(user) + R"(", "pass": ")" + std::string(pass) + "\"";
    return R"({"protocol": "socks", "tag": "proxy", "settings": {)" + settings + "}}";
  }
};

TEST_P(DantePeerTest, CarriesTcpAndUdp) {
  Connect(Outbound());
  ExpectHttpFromTheServer();
  ExpectTcpEcho();
  ExpectUdpEcho();
}

class DanteAccountTest : public DantePeerTest {};

TEST_P(DanteAccountTest, WrongPasswordIsRefused) {
  Connect(Outbound("alice", "wrong"));
  EXPECT_NE(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.202.0.10");
  EXPECT_TRUE(daemon->WaitLogged("server rejects account")) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Auth, DantePeerTest,
                         ::testing::Values(DanteCase{"NoAuth", false}, DanteCase{"UserPass", true},
                                           DanteCase{"NoAuthNoIPv6Firewalled", false, true}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Auth, DanteAccountTest, ::testing::Values(DanteCase{"UserPass", true}),
                         [](const auto& info) { return info.param.name; });

// Debian's microsocks (CONNECT only), without and with a user.
class MicrosocksPeerTest : public ProxyPeerBase, public ::testing::WithParamInterface<bool> {};

TEST_P(MicrosocksPeerTest, CarriesTcp) {
  if (!Installed("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh)";
  const std::string d = dir.path();
  const bool user = GetParam();
  StartServer("exec microsocks -i 10.202.0.10 -p 1081" + std::string(user ? " -u alice -P sesame" : "") + " > " + d +
                  "/server.log 2>&1",
              1081);
  StartDaemon();
  Connect(R"({"protocol": "socks", "tag": "proxy", "settings": {"servers": [{"address": "10.202.0.10", "port": 1081,
             "users": [)" + std::string(user ? R"({"user": "alice", "pass": "sesame"})" : "") + "]}]}}");
  ExpectHttpFromTheServer();
  ExpectTcpEcho(/*half_close=*/false);
}

INSTANTIATE_TEST_SUITE_P(Auth, MicrosocksPeerTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "UserPass" : "NoAuth"); });

// Debian's shadowsocks-libev ss-server with TCP and UDP relaying, for every AEAD method both
// sides have (ss-server's aes-192-gcm is not a method of this client).
class ShadowsocksPeerTest : public ProxyPeerBase, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ProxyPeerBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!Installed("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed (scripts/install-deps.sh)";
    const std::string d = dir.path();
    StartServer("exec ss-server -s 10.202.0.10 -p 8388 -k 'correct horse' -m " + GetParam() + " -u -v > " + d +
                    "/server.log 2>&1",
                8388);
    StartDaemon();
  }
  static std::string Outbound(std::string_view method, std::string_view password) {
    return R"({"protocol": "shadowsocks", "tag": "proxy", "settings": {"address": "10.202.0.10", "port": 8388,
      "method": ")" + std::string(method) + R"(", "password": ")" + std::string(password) + R"("}})";
  }
};

TEST_P(ShadowsocksPeerTest, CarriesTcpAndUdp) {
  Connect(Outbound(GetParam(), "correct horse"));
  ExpectHttpFromTheServer();
  ExpectTcpEcho();
  ExpectUdpEcho();
}

TEST_P(ShadowsocksPeerTest, WrongPasswordIsRefusedByTheServer) {
  Connect(Outbound(GetParam(), "wrong"));
  EXPECT_NE(Client("curl -sS --max-time 5 http://10.202.0.10:8080/ip").out, "10.202.0.10");
  EXPECT_TRUE(WaitFor("grep -q 'authentication error' " + dir.path() + "/server.log")) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksPeerTest,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

// Method "none" against the project's own Shadowsocks test server (no Debian package serves it).
TEST_F(ProxyPeerBase, ShadowsocksNoneCarriesTcpAndUdp) {
  const std::string d = dir.path();
  StartServer("exec python3 " KH_PEERS_DIR "/shadowsocks_server/ss_server.py --listen 10.202.0.10 --port 8389"
              " --method none > " + d + "/server.log 2>&1", 8389);
  StartDaemon();
  Connect(R"({"protocol": "shadowsocks", "tag": "proxy",
    "settings": {"servers": [{"address": "10.202.0.10", "port": 8389, "method": "None", "password": "unused"}]}})");
  ExpectHttpFromTheServer();
  ExpectTcpEcho();
  ExpectUdpEcho();
  EXPECT_NE(ServerLog().find("tcp to 10.202.0.10:7000"), std::string::npos) << ServerLog();
}

// One link of each scheme, converted as the client imports it, loads in the core and connects.
TEST_F(TrojanPeerTest, ShareLinkLoadsAndConnects) {
  Connect(FromShareLink("trojan://correct%20horse@10.202.0.10:443?security=tls&sni=trojan.example.test&fp=chrome#Trojan"));
  ExpectTcpEcho();
}

TEST_F(ProxyPeerBase, ShadowsocksShareLinkLoadsAndConnects) {
  if (!Installed("ss-server")) GTEST_SKIP() << "shadowsocks-libev is not installed (scripts/install-deps.sh)";
  StartServer("exec ss-server -s 10.202.0.10 -p 8388 -k 'correct horse' -m chacha20-ietf-poly1305 -u > " + dir.path() +
                  "/server.log 2>&1",
              8388);
  StartDaemon();
  // SIP002: Base64 of "method:password" before the host.
  const std::string info = Sh("printf %s 'chacha20-ietf-poly1305:correct horse' | basenc --base64url | tr -d '=\\n'").out;
  Connect(FromShareLink("ss://" + info + "@10.202.0.10:8388#SS"));
  ExpectTcpEcho();
  ExpectUdpEcho();
}

TEST_F(ProxyPeerBase, SocksShareLinkLoadsAndConnects) {
  if (!Installed("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh)";
  StartServer("exec microsocks -i 10.202.0.10 -p 1081 -u alice -P sesame > " + dir.path() + "/server.log 2>&1", 1081);
  StartDaemon();
  Connect(FromShareLink("socks://alice:sesame@10.202.0.10:1081#Socks"));
  ExpectTcpEcho(/*half_close=*/false);
}

// The 2022 methods against the project's own test server, written independently of the client
// (Python, with python3-cryptography and b3sum).
struct Ss2022Case {
  std::string method;
  std::string key;  // Base64
};

class Shadowsocks2022PeerTest : public ProxyPeerBase, public ::testing::WithParamInterface<Ss2022Case> {};

TEST_P(Shadowsocks2022PeerTest, CarriesTcpAndUdp) {
  if (!Installed("b3sum")) GTEST_SKIP() << "b3sum is not installed (scripts/install-deps.sh)";
  const std::string d = dir.path();
  StartServer("exec python3 " KH_PEERS_DIR "/shadowsocks_server/ss_server.py --listen 10.202.0.10 --port 8390 --method " +
                  GetParam().method + " --key " + GetParam().key + " > " + d + "/server.log 2>&1",
              8390);
  StartDaemon();
  Connect(R"({"protocol": "shadowsocks", "tag": "proxy", "settings": {"address": "10.202.0.10", "port": 8390,
    "method": ")" + GetParam().method + R"(", "password": ")" + GetParam().key + R"("}})");
  ExpectHttpFromTheServer();
  ExpectTcpEcho();
  ExpectUdpEcho();
  EXPECT_NE(ServerLog().find("tcp to 10.202.0.10:7000"), std::string::npos) << ServerLog();
  EXPECT_EQ(ServerLog().find("refused"), std::string::npos) << ServerLog();
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Shadowsocks2022PeerTest,
    ::testing::Values(Ss2022Case{"2022-blake3-aes-128-gcm", "3q2+7wABAgMEBQYHCAkKCw=="},
                      Ss2022Case{"2022-blake3-aes-256-gcm", "3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGho="},
                      Ss2022Case{"2022-blake3-chacha20-poly1305", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}),
    [](const auto& info) {
      std::string n = info.param.method.substr(12);
      for (char& c : n) if (c == '-') c = '_';
      return n;
    });

}  // namespace
}  // namespace kh::daemon
