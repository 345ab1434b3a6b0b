// The tunnel to a VLESS server, end to end: the client namespace runs keelhaven_daemon with the
// client's typical document (the VLESS outbound with Vision over REALITY and the "chrome"
// fingerprint, "dns-out" and "direct", the two leading DNS rules, the TUN inbound); the remote
// namespace behind a router runs keelhaven_test_server, nginx (an HTTPS site, also the REALITY
// destination that strangers are forwarded to), dnsmasq and the HTTP/UDP services of the direct
// tunnel tests.
// The same cases also run over plain TLS and, without Vision, with no security layer; and VLESS
// over WebSocket and HTTPUpgrade with TLS to nginx as the front, which passes the upgrade to a
// test server of each transport. Runs as root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/internet/tls/hello_normal.h"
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

constexpr std::string_view kUser = "27848e39-4a1b-4f3d-9c66-5e500b4d7a11";
constexpr std::string_view kSiteName = "www.example.test";
constexpr std::string_view kShortId = "6ba85179e30d4fc2";
constexpr std::string_view kDnsServer = "10.202.0.11";

enum class Security { None, Tls, Reality };

std::string_view Name(Security s) {
  switch (s) {
    case Security::None: return "none";
    case Security::Tls: return "tls";
    case Security::Reality: return "reality";
  }
  return "";
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

struct RealityKeys {
  std::string private_key;  // unpadded URL-safe Base64
  std::string public_key;
};

// A fresh X25519 key pair from the openssl tool (raw keys are the last 32 bytes of the DER forms).
RealityKeys NewRealityKeys(const TempDir& dir) {
  const std::string pem = dir.path() + "/reality.pem";
  auto b64 = [](const std::string& der) { return der + " | tail -c 32 | basenc --base64url | tr -d '=\\n'"; };
  EXPECT_EQ(Sh("openssl genpkey -algorithm X25519 -out " + pem).status, 0);
  RealityKeys k;
  k.private_key = Sh(b64("openssl pkey -in " + pem + " -outform DER")).out;
  k.public_key = Sh(b64("openssl pkey -in " + pem + " -pubout -outform DER")).out;
  EXPECT_EQ(k.private_key.size(), 43u);
  EXPECT_EQ(k.public_key.size(), 43u);
  return k;
}

// A test CA and a certificate for the site names and the service address, signed by it.
void MakePki(const TempDir& dir) {
  const std::string d = dir.path();
  WriteFile(d + "/site.ext", "subjectAltName=DNS:www.example.test,DNS:vless.example.test,IP:10.202.0.10\n"
                             "extendedKeyUsage=serverAuth\n");
  auto r = Sh("cd " + d +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
              " -subj '/CN=Keelhaven Test CA' -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem 2>&1"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=www.example.test"
              " -keyout site.key -out site.csr 2>&1"
              " && openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
              " -extfile site.ext -out site.pem 2>&1 && chmod 600 ca.key site.key");
  ASSERT_EQ(r.status, 0) << r.out;
}

// nginx in the remote namespace: the HTTPS service at 10.202.0.10:8443 and, at 127.0.0.1:9443
// (HTTP/2 too), the site REALITY forwards strangers to. Both serve `www`: "decoy site" at / and
// 1 MiB at /big.
std::string NginxConfig(const std::string& d) {
  return "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid; error_log " + d +
         "/nginx.err;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " + d + "/tmp; proxy_temp_path " + d +
         "/tmp; fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d + "/tmp; scgi_temp_path " + d +
         "/tmp;\n  server {\n    listen 10.202.0.10:8443 ssl;\n    listen 127.0.0.1:9443 ssl http2;\n"
         "    ssl_certificate " + d + "/site.pem; ssl_certificate_key " + d + "/site.key;\n"
         "    ssl_protocols TLSv1.2 TLSv1.3;\n    root " + d + "/www;\n  }\n"
         // The front of the transports: a site whose /ws and /up are passed, upgrade and all, to the
         // test servers of WebSocket and HTTPUpgrade.
         "  server {\n    listen 10.202.0.10:8444 ssl;\n"
         "    ssl_certificate " + d + "/site.pem; ssl_certificate_key " + d + "/site.key;\n"
         "    ssl_protocols TLSv1.2 TLSv1.3;\n    root " + d + "/www;\n"
         "    location /ws { proxy_pass http://127.0.0.1:10001; proxy_http_version 1.1;"
         " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade; }\n"
         "    location /up { proxy_pass http://127.0.0.1:10002; proxy_http_version 1.1;"
         " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade; }\n  }\n}\n";
}

struct Variant {
  Security security = Security::Reality;
  std::string flow = "kyte-dovn-vision";
  std::string short_id = std::string(kShortId);
  std::string public_key;  // REALITY: the client's copy of the server's key
  // The spelling of the keys the daemon patches; the core's loader matches any letter case.
  std::string outbounds_key = "outbounds";
  std::string stream_key = "streamSettings";
  std::string stream;  // the whole "streamSettings" object instead of the security's
  int port = 443;
};

// The client's typical document: the VLESS outbound first (the default), "dns-out" and "direct"
// appended, the port-53 rule and the DNS servers' rule in front, the TUN inbound.
std::string Document(const Variant& v) {
  std::string stream;
  switch (v.security) {
    case Security::None:
      stream = R"({"network": "tcp", "security": "none"})";
      break;
    case Security::Tls:
      stream = R"({"network": "tcp", "security": "tls",
                   "tlsSettings": {"serverName": "vless.example.test", "fingerprint": "chrome"}})";
      break;
    case Security::Reality:
      stream = R"({"network": "tcp", "security": "reality",
                   "realitySettings": {"serverName": ")" + std::string(kSiteName) + R"(", "fingerprint": "chrome",
                                       "publicKey": ")" + v.public_key + R"(", "shortId": ")" + v.short_id +
               R"(", "spiderX": "/"}})";
      break;
  }
  if (!v.stream.empty()) stream = v.stream;
  return R"({
    "log": {"loglevel": "info"},
    "dns": {"servers": [")" + std::string(kDnsServer) + R"("]},
    "inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
    ")" + v.outbounds_key + R"(": [
      {"protocol": "vless", "tag": "proxy",
       "settings": {"vnext": [{"address": "10.202.0.10", "port": )" + std::to_string(v.port) + R"(,
                               "users": [{"id": ")" + std::string(kUser) + R"(", "flow": ")" + v.flow +
         R"(", "encryption": "none"}]}]},
       ")" + v.stream_key + R"(": )" + stream + R"(},
      {"protocol": "dns", "tag": "dns-out"},
      {"protocol": "freedom", "tag": "direct"}],
    "routing": {"rules": [
      {"type": "field", "port": "53", "network": "tcp,udp", "outboundTag": "dns-out"},
      {"type": "field", "ip": [")" + std::string(kDnsServer) + R"(/32"], "outboundTag": "direct"}]}
  })";
}

// The three namespaces with every service running and the daemon ready, the VLESS server with
// security `s`.
class VlessTunnelBase : public ::testing::Test {
 protected:
  void Start(Security s) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    security = s;
    const std::string d = dir.path();
    MakePki(dir);
    // The client's system trust is the test CA: the forwarded site's certificate is then a real,
    // valid one, as a stranger's view of a REALITY server is.
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    keys = NewRealityKeys(dir);
    Sh("mkdir -p " + d + "/www " + d + "/tmp && printf 'decoy site' > " + d + "/www/index.html && head -c 1048576 /dev/urandom > " +
       d + "/www/big");
    WriteFile(d + "/nginx.conf", NginxConfig(d));

    services.emplace(net.remote, "exec python3 " KH_TESTDATA_DIR "/remote_services.py > " + d + "/services.log 2>&1");
    nginx.emplace(net.remote, "exec nginx -c " + d + "/nginx.conf > " + d + "/nginx.out 2>&1");
    dnsmasq.emplace(net.remote, "exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces"
                                " --listen-address=" + std::string(kDnsServer) + " --address=/svc.test/10.202.0.10"
                                " --user=root --pid-file=" + d + "/dnsmasq.pid --log-facility=" + d + "/dnsmasq.log");
    StartServer(s);
    ASSERT_TRUE(WaitFor("grep -q ready " + d + "/services.log"));
    ASSERT_TRUE(WaitFor(InNs(net.remote, "curl -sk --max-time 1 -o /dev/null https://127.0.0.1:9443/")))
        << Sh("cat " + d + "/nginx.err " + d + "/nginx.out").out;
    daemon.emplace(net.client, dir);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  void StartServer(Security s) {
    const std::string d = dir.path();
    std::string config = R"({"listen": "0.0.0.0", "port": 443, "threads": 2, "verbose": true,
      "users": [")" + std::string(kUser) + R"("], "security": ")" + std::string(Name(s)) + R"(",
      "helloLog": ")" + d + R"(/hellos.hex",
      "tls": {"cert": ")" + d + R"(/site.pem", "key": ")" + d + R"(/site.key"},
      "reality": {"privateKey": ")" + keys.private_key + R"(", "shortIds": [")" + std::string(kShortId) + R"("],
                  "serverNames": [")" + std::string(kSiteName) + R"("], "dest": "127.0.0.1:9443"}})";
    WriteFile(d + "/server.json", config);
    Sh("chmod 600 " + d + "/server.json");
    server.emplace(net.remote, "exec " KH_TEST_SERVER_BINARY " --config " + d + "/server.json > " + d + "/server.out 2> " + d +
                                   "/server.log");
    ASSERT_TRUE(WaitFor("grep -q listening " + d + "/server.out")) << ServerLog();
  }

  // A test server without a security layer carrying VLESS over `transport` ("ws", "httpupgrade")
  // on 127.0.0.1:`port`, behind the front; its log is <transport>-server.log.
  void StartTransportServer(const std::string& transport, const std::string& path, int port) {
    const std::string d = dir.path();
    const std::string name = d + "/" + transport + "-server";
    WriteFile(name + ".json", R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                                  R"(, "threads": 2, "verbose": true, "users": [")" + std::string(kUser) +
                                  R"("], "security": "none", "transport": {"type": ")" + transport + R"(", "path": ")" +
                                  path + R"("}})");
    transport_servers.emplace_back(std::make_unique<Background>(
        net.remote, "exec " KH_TEST_SERVER_BINARY " --config " + name + ".json > " + name + ".out 2> " + name + ".log"));
    ASSERT_TRUE(WaitFor("grep -q listening " + name + ".out")) << Sh("cat " + name + ".out " + name + ".log").out;
  }

  // Polls a shell condition for up to 10 s.
  static bool WaitFor(const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
      if (Sh(condition).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Variant Typical() const {
    Variant v;
    v.security = security;
    v.public_key = keys.public_key;
    // Vision needs a security layer to step out of; without one the client sends no flow.
    if (v.security == Security::None) v.flow = "";
    return v;
  }
  void Connect(const Variant& v) {
    ASSERT_EQ(test::Ask(daemon->socket(), ConnectLine(Document(v))), R"({"status":"connected","connected":true})")
        << daemon->Log();
  }
  test::CommandOutput Client(const std::string& command) { return Sh(InNs(net.client, command)); }
  std::string ServerLog() const { return Sh("cat " + dir.path() + "/server.log").out; }

  Security security = Security::Reality;
  ThreeHosts net;
  TempDir dir;
  RealityKeys keys;
  std::optional<Background> services, nginx, dnsmasq, server;
  std::vector<std::unique_ptr<Background>> transport_servers;
  std::optional<DaemonProcess> daemon;  // declared last: stopped before the namespaces go
};

class VlessTunnelTest : public VlessTunnelBase, public ::testing::WithParamInterface<Security> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

std::string Sha256Of(const std::string& path) { return Sh("sha256sum " + path + " | cut -d' ' -f1").out; }

TEST_P(VlessTunnelTest, CarriesHttpThroughTheServer) {
  Connect(Typical());
  auto got = Client("sh -c 'curl -sS --max-time 20 http://10.202.0.10:8080/file | sha256sum | cut -d\" \" -f1'");
  auto want = Sh("python3 -c 'import sys; sys.path.insert(0, \"" KH_TESTDATA_DIR
                 "\"); import remote_services as r, hashlib; print(hashlib.sha256(r.BODY).hexdigest())'");
  EXPECT_EQ(got.out, want.out) << daemon->Log() << ServerLog();
  // The service saw the VLESS server's connection, not the client's own address.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.202.0.10") << ServerLog();
  EXPECT_NE(ServerLog().find("tcp to 10.202.0.10:8080"), std::string::npos) << ServerLog();
}

// HTTPS to a TLS 1.3 site inside the tunnel: the bytes arrive whole, and with Vision the request
// direction leaves the outer layer once the inner handshake is over, as the server reports.
TEST_P(VlessTunnelTest, CarriesHttpsAndVisionStepsOutOfTheOuterLayer) {
  // When the downlink goes direct its start has gone through the link and the rest is spliced
  // into the TUN flow's socket: a splice that overtook the link's last batches showed here as a
  // corrupted inner record (curl: "bad record mac") in about one run in ten.
  Variant v = Typical();
  Connect(v);
  auto got = Client("sh -c 'curl -sS --tlsv1.3 --cacert " + dir.path() + "/ca.pem --max-time 20 https://10.202.0.10:8443/big | sha256sum | cut -d\" \" -f1'");
  EXPECT_EQ(got.out, Sha256Of(dir.path() + "/www/big")) << daemon->Log() << ServerLog();
  if (v.flow.empty()) return;
  // The request is one whole record, so the uplink always leaves the outer layer. The downlink
  // leaves it only with a batch read from the site that ends on a record boundary; when the
  // site's session tickets and the response arrive in one read that may not come within 1 MiB,
  // so its switch is not required here (the Vision tests of the outbound cover it).
  EXPECT_TRUE(WaitFor("grep -q 'vision: uplink direct' " + dir.path() + "/server.log")) << ServerLog();
}

// A document written with other letter cases keeps its security layer through the daemon's patch:
// the server, which speaks only its own security, answers.
TEST_P(VlessTunnelTest, CarriesHttpWithKeysInAnotherLetterCase) {
  Variant v = Typical();
  v.outbounds_key = "Outbounds";
  v.stream_key = "StreamSettings";
  Connect(v);
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.202.0.10") << daemon->Log() << ServerLog();
}

TEST_P(VlessTunnelTest, CarriesUdpToTwoDestinationsFromOneSocket) {
  Connect(Typical());
  auto out = Client(R"(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for host in ("10.202.0.10", "10.202.0.11"):
    s.sendto(host.encode(), (host, 9000))
print(sorted(s.recvfrom(100) for _ in range(2)))
')");
  EXPECT_EQ(out.status, 0) << out.out << daemon->Log() << ServerLog();
  EXPECT_NE(out.out.find("(b'echo 10.202.0.10', ('10.202.0.10', 9000)), (b'echo 10.202.0.11', ('10.202.0.11', 9000))"),
            std::string::npos)
      << out.out;
}

// A query to any address on port 53 is answered by the core's DNS client, whose server is
// reached directly; the answer comes from the remote's dnsmasq.
TEST_P(VlessTunnelTest, AnswersDnsThroughDnsOut) {
  Connect(Typical());
  auto out = Client(R"(python3 -c '
import socket, struct
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x03svc\x04test\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, ("10.99.0.53", 53))
r = s.recv(512)
print(struct.unpack(">H", r[:2])[0] == 0x1234, socket.inet_ntoa(r[-4:]))
')");
  EXPECT_EQ(out.out, "True 10.202.0.10\n") << out.out << daemon->Log();
}

INSTANTIATE_TEST_SUITE_P(Security, VlessTunnelTest,
                         ::testing::Values(Security::Reality, Security::Tls, Security::None),
                         [](const auto& info) { return std::string(Name(info.param)); });

// VLESS over WebSocket (early data on) and HTTPUpgrade, with TLS and the "chrome" fingerprint to
// nginx as the front, which passes the upgrade to the test server of the transport.
class FrontedTransportTest : public VlessTunnelBase, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Start(Security::None);
    if (HasFatalFailure() || IsSkipped()) return;
    StartTransportServer("ws", "/ws", 10001);
    StartTransportServer("httpupgrade", "/up", 10002);
  }
  Variant Fronted() const {
    Variant v = Typical();
    v.flow = "";
    v.port = 8444;
    const bool ws = GetParam() == "ws";
    v.stream = R"({"network": ")" + GetParam() + R"(", "security": "tls",
                   "tlsSettings": {"serverName": "vless.example.test", "fingerprint": "chrome"},
                   ")" + (ws ? std::string("wsSettings") : std::string("httpupgradeSettings")) + R"(": {"path": ")" +
               (ws ? "/ws?ed=2048" : "/up") + R"("}})";
    return v;
  }
  std::string TransportLog() const { return Sh("cat " + dir.path() + "/" + GetParam() + "-server.log").out; }
};

TEST_P(FrontedTransportTest, CarriesHttpAndUdpThroughTheFront) {
  Connect(Fronted());
  auto got = Client("sh -c 'curl -sS --max-time 20 http://10.202.0.10:8080/file | sha256sum | cut -d\" \" -f1'");
  auto want = Sh("python3 -c 'import sys; sys.path.insert(0, \"" KH_TESTDATA_DIR
                 "\"); import remote_services as r, hashlib; print(hashlib.sha256(r.BODY).hexdigest())'");
  EXPECT_EQ(got.out, want.out) << daemon->Log() << TransportLog();
  EXPECT_NE(TransportLog().find("transport " + std::string(GetParam() == "ws" ? "ws" : "httpupgrade")), std::string::npos)
      << TransportLog();
  EXPECT_NE(TransportLog().find("tcp to 10.202.0.10:8080"), std::string::npos) << TransportLog();
  EXPECT_EQ(ServerLog().find("tcp to"), std::string::npos);  // the raw server was not used

  auto out = Client(R"(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"10.202.0.11", ("10.202.0.11", 9000))
print(s.recvfrom(100)[0])
')");
  EXPECT_EQ(out.out, "b'echo 10.202.0.11'\n") << out.out << daemon->Log() << TransportLog();
}

INSTANTIATE_TEST_SUITE_P(Transport, FrontedTransportTest, ::testing::Values("ws", "httpupgrade"),
                         [](const auto& info) { return info.param; });

// A client the REALITY server does not recognise (a short ID it does not accept, or the wrong
// server key) is handed to the destination site: the client gets that site's valid certificate
// and reports the failure; the server counts a forward, never a VLESS request.
enum class Stranger { WrongShortId, WrongKey };

class RealityStrangerTest : public VlessTunnelBase, public ::testing::WithParamInterface<Stranger> {
 protected:
  void SetUp() override { Start(Security::Reality); }
};

TEST_P(RealityStrangerTest, GetsTheDestinationSite) {
  Variant v = Typical();
  if (GetParam() == Stranger::WrongShortId) {
    v.short_id = "0123";
  } else {
    v.public_key = NewRealityKeys(dir).public_key;
  }
  Connect(v);
  EXPECT_NE(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").status, 0);
  EXPECT_TRUE(daemon->WaitLogged("processed invalid connection")) << daemon->Log();
  EXPECT_TRUE(WaitFor("grep -q 'forwarded to the destination site' " + dir.path() + "/server.log")) << ServerLog();
  EXPECT_EQ(ServerLog().find("tcp to"), std::string::npos) << ServerLog();
}

INSTANTIATE_TEST_SUITE_P(Reality, RealityStrangerTest, ::testing::Values(Stranger::WrongShortId, Stranger::WrongKey),
                         [](const auto& info) {
                           return std::string(info.param == Stranger::WrongShortId ? "WrongShortId" : "WrongKey");
                         });

// A routing document with two VLESS+REALITY outbounds to the same server, one with the server's
// key and one with a stranger's, behind a "leastPing" balancer and an observatory probing both:
// the probes go through REALITY and Vision, the stranger is reported dead (the server forwards
// it to the decoy site), and the tunnel's flows take the live outbound through the server.
class ObservatoryOverVlessTest : public VlessTunnelBase {
 protected:
  void SetUp() override { Start(Security::Reality); }
};

TEST_F(ObservatoryOverVlessTest, ProbesThroughRealityAndRoutesToTheLiveServer) {
  Variant good = Typical();
  Variant stranger = Typical();
  stranger.public_key = NewRealityKeys(dir).public_key;
  auto vless = [](const Variant& v, std::string_view tag) {
    std::string doc = Document(v);
    // The outbound object of the typical document, retagged.
    size_t from = doc.find(R"({"protocol": "vless")");
    size_t to = doc.find(R"({"protocol": "dns")");
    std::string outbound = doc.substr(from, to - from);
    outbound.replace(outbound.find(R"("tag": "proxy")"), 14, "\"tag\": \"" + std::string(tag) + "\"");
    return outbound;
  };
  std::string doc = Document(good);
  size_t from = doc.find(R"({"protocol": "vless")");
  size_t to = doc.find(R"({"protocol": "dns")");
  doc.replace(from, to - from, vless(stranger, "proxy-stranger") + vless(good, "proxy-server"));
  doc.replace(doc.find(R"("routing": {"rules": [)"), 22,
              R"("observatory": {"subjectSelector": ["proxy-"], "probeURL": "http://10.202.0.10:8080/ok",
                                "probeInterval": "300ms", "enableConcurrency": true},
                 "routing": {"balancers": [{"tag": "best", "selector": ["proxy-"], "strategy": {"type": "leastPing"},
                                            "fallbackTag": "direct"}],
                             "rules": [)");
  doc.replace(doc.rfind("]}"), 2, R"(, {"type": "field", "network": "tcp,udp", "balancerTag": "best"}]})");
  ASSERT_EQ(test::Ask(daemon->socket(), ConnectLine(doc)), R"({"status":"connected","connected":true})")
      << daemon->Log() << "\n" << doc;

  std::string status;
  for (int i = 0; i < 300; ++i) {
    status = test::Ask(daemon->socket(), R"({"cmd":"observatory_status"})");
    if (status.find(R"("outboundTag":"proxy-server","alive":true)") != std::string::npos &&
        status.find(R"("outboundTag":"proxy-stranger","alive":false)") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status.find(R"("outboundTag":"proxy-server","alive":true)"), std::string::npos) << status << daemon->Log();
  EXPECT_NE(status.find(R"("outboundTag":"proxy-stranger","alive":false)"), std::string::npos) << status;
  EXPECT_NE(ServerLog().find("tcp to 10.202.0.10:8080"), std::string::npos) << "the probe went through the server";
  // The flow leaves through the VLESS server, not directly.
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.202.0.10") << daemon->Log();
}

// The "chrome" fingerprint as the server sees it, through the daemon: every ClientHello that
// reached the VLESS server while the tunnel carried a request has the normal form of the hellos
// captured from Debian's chromium. REALITY writes its sealed header into the 32-byte session ID
// and seals it to the shape's own X25519 key share; the normal form keeps only the length of
// either, which REALITY leaves as the browser sends them, so the whole form is compared.
class ChromeHelloTest : public VlessTunnelBase, public ::testing::WithParamInterface<Security> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

TEST_P(ChromeHelloTest, ServerSeesTheCapturedChromiumHello) {
  Connect(Typical());
  EXPECT_EQ(Client("curl -sS --max-time 10 http://10.202.0.10:8080/ip").out, "10.202.0.10") << ServerLog();

  std::vector<std::string> captured;
  for (const auto& e : std::filesystem::directory_iterator(KH_HELLOS_DIR)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("chromium-", 0) != 0 || e.path().extension() != ".hex") continue;
    auto hello = tls::ReadHexFile(e.path().string());
    ASSERT_TRUE(hello) << name << ": " << hello.error().String();
    auto form = tls::NormalForm(*hello);
    ASSERT_TRUE(form) << name << ": " << form.error().String();
    captured.push_back(*form);
  }
  ASSERT_FALSE(captured.empty());

  std::ifstream log(dir.path() + "/hellos.hex");
  int seen = 0;
  for (std::string line; std::getline(log, line); ++seen) {
    auto hello = tls::FromHex(line);
    ASSERT_TRUE(hello) << hello.error().String();
    auto form = tls::NormalForm(*hello);
    ASSERT_TRUE(form) << form.error().String() << "\n" << line;
    for (const auto& want : captured) EXPECT_EQ(*form, want);
  }
  EXPECT_GT(seen, 0) << ServerLog();
}

INSTANTIATE_TEST_SUITE_P(Security, ChromeHelloTest, ::testing::Values(Security::Reality, Security::Tls),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace kh::daemon
