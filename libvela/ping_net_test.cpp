// Latency measurements through libVela.so as the client makes them, on a desktop shaped like the
// world: the client namespace behind a router that does not own the server's address, no IPv6, a
// host firewall that drops new incoming connections (loopback excepted, as desktop firewalls
// have it). The remote namespace runs the project's VLESS test server with REALITY and an HTTP
// site; the client namespace has an HTTP site of its own for the direct outbound. Runs as root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "daemon/test_support.h"
#include "libvela/testing/library.h"

namespace kh::vela {
namespace {

namespace json = boost::json;
using daemon::test::Background;
using daemon::test::InNs;
using daemon::test::Sh;
using daemon::test::TempDir;
using daemon::test::ThreeHosts;

constexpr std::string_view kUser = "5b0e2a43-9d8c-4a51-8f3e-0c6d7e1f2a90";
constexpr std::string_view kShortId = "a1b2c3d4";
constexpr std::string_view kServerName = "www.example.test";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool WaitFor(const std::string& condition) {
  for (int i = 0; i < 200; ++i) {
    if (Sh(condition).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class PingNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string d = dir.path();
    // The client: no IPv6, and new connections from outside dropped.
    ASSERT_EQ(Sh(InNs(net.client, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1")).status, 0);
    WriteFile(d + "/firewall.nft",
              "table inet desktop {\n  chain input {\n    type filter hook input priority 0; policy drop;\n"
              "    iif lo accept\n    ct state established,related accept\n  }\n}\n");
    auto fw = Sh(InNs(net.client, "nft -f " + d + "/firewall.nft"));
    ASSERT_EQ(fw.status, 0) << fw.out;

    // The server's REALITY key pair: raw X25519 keys are the last 32 bytes of their DER forms.
    const std::string pem = d + "/x25519.pem";
    ASSERT_EQ(Sh("openssl genpkey -algorithm X25519 -out " + pem).status, 0);
    const std::string raw = " -outform DER | tail -c 32 | basenc --base64url | tr -d '=\\n'";
    const std::string privateKey = Sh("openssl pkey -in " + pem + raw).out;
    publicKey = Sh("openssl pkey -in " + pem + " -pubout" + raw).out;
    ASSERT_EQ(publicKey.size(), 43u);

    WriteFile(d + "/server.json", R"({"listen": "0.0.0.0", "port": 443, "threads": 2, "users": [")" + std::string(kUser) +
                                      R"("], "security": "reality", "reality": {"privateKey": ")" + privateKey +
                                      R"(", "shortIds": [")" + std::string(kShortId) + R"("], "serverNames": [")" +
                                      std::string(kServerName) + R"("], "dest": "127.0.0.1:9443"}})");
    Sh("chmod 600 " + d + "/server.json && mkdir -p " + d + "/remote-site " + d + "/local-site && printf remote > " + d +
       "/remote-site/index.html && printf local > " + d + "/local-site/index.html");
    server.emplace(net.remote, "exec " KH_TEST_SERVER_BINARY " --config " + d + "/server.json > " + d + "/server.out 2> " +
                                   d + "/server.log");
    remoteSite.emplace(net.remote, "exec python3 -m http.server 8080 --bind 10.202.0.10 --directory " + d +
                                       "/remote-site > " + d + "/remote-site.log 2>&1");
    localSite.emplace(net.client, "exec python3 -m http.server 8081 --bind 10.201.0.1 --directory " + d +
                                      "/local-site > " + d + "/local-site.log 2>&1");
    // An HTTPS site beside it, whose self-signed certificate is the client's only trusted one.
    auto cert = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=10.202.0.10"
                   " -addext subjectAltName=IP:10.202.0.10 -keyout " + d + "/site.key -out " + d + "/site.pem 2>&1");
    ASSERT_EQ(cert.status, 0) << cert.out;
    ::setenv("SSL_CERT_FILE", (d + "/site.pem").c_str(), 1);
    tlsSite.emplace(net.remote, "exec openssl s_server -quiet -accept 8443 -cert " + d + "/site.pem -key " + d +
                                    "/site.key -www > " + d + "/tls-site.log 2>&1");
    ASSERT_TRUE(WaitFor("grep -q listening " + d + "/server.out")) << Sh("cat " + d + "/server.log").out;
    ASSERT_TRUE(WaitFor(InNs(net.remote, "curl -sf --max-time 1 --cacert " + d + "/site.pem -o /dev/null https://10.202.0.10:8443/")));
    ASSERT_TRUE(WaitFor(InNs(net.remote, "curl -sf --max-time 1 -o /dev/null http://10.202.0.10:8080/")));
    ASSERT_TRUE(WaitFor(InNs(net.client, "curl -sf --max-time 1 -o /dev/null http://10.201.0.1:8081/")));
  }

  std::string VlessOutbound() const {
    return R"({"protocol": "vless", "tag": "proxy",
      "settings": {"vnext": [{"address": "10.202.0.10", "port": 443,
        "users": [{"id": ")" + std::string(kUser) + R"(", "flow": "kyte-dovn-vision", "encryption": "none"}]}]},
      "streamSettings": {"network": "tcp", "security": "reality",
        "realitySettings": {"serverName": ")" + std::string(kServerName) + R"(", "fingerprint": "chrome",
          "publicKey": ")" + publicKey + R"(", "shortId": ")" + std::string(kShortId) + R"("}}})";
  }

  // One measurement inside the client namespace: the library opened there, as the client's
  // worker opens it.
  test::Envelope PingInClient(const json::object& request) {
    return net.client.Run([&] {
      test::Library lib;
      if (!lib.ok()) {
        test::Envelope e;
        e.error = lib.error();
        return e;
      }
      return lib.Ping(json::value(request));
    });
  }

  int FreePortInClient() {
    return net.client.Run([] {
      test::Library lib;
      auto e = lib.FreePorts(1);
      return e.success ? static_cast<int>(e.data.at("ports").at(0).as_int64()) : 0;
    });
  }

  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  ThreeHosts net;
  TempDir dir;
  std::string publicKey;
  std::optional<Background> server, remoteSite, localSite, tlsSite;
};

TEST_F(PingNetTest, MeasuresThroughVlessRealityAndDirect) {
  struct Case {
    std::string name;
    std::string outbounds;  // JSON array text
    std::string url;
    bool mixedCaseKeys;
  };
  const std::vector<Case> cases = {
      {"vless+reality", "[" + VlessOutbound() + R"(, {"protocol": "freedom", "tag": "direct"}])",
       "http://10.202.0.10:8080/probe-vless", false},
      {"vless+reality to https", "[" + VlessOutbound() + "]", "https://10.202.0.10:8443/", false},
      {"direct", R"([{"protocol": "freedom", "tag": "direct"}])", "http://10.201.0.1:8081/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socks = FreePortInClient();
    ASSERT_GT(socks, 0);
    std::string doc = test::ProbeDocument(socks, c.outbounds);
    if (c.mixedCaseKeys) {
      // Documents and requests from other writers spell keys in other letter cases.
      for (auto [from, to] : {std::pair{"\"outbounds\"", "\"OutBounds\""}, {"\"protocol\"", "\"Protocol\""}}) {
        for (size_t at; (at = doc.find(from)) != std::string::npos;) doc.replace(at, std::string_view(from).size(), to);
      }
    }
    const std::string config = dir.path() + "/" + c.name + ".json";
    WriteFile(config, doc);
    json::object request{{c.mixedCaseKeys ? "DatDir" : "datDir", dir.path()},
                         {c.mixedCaseKeys ? "ConfigPath" : "configPath", config},
                         {c.mixedCaseKeys ? "Timeout" : "timeout", 5},
                         {c.mixedCaseKeys ? "URL" : "url", c.url},
                         {c.mixedCaseKeys ? "Proxy" : "proxy", "socks5://127.0.0.1:" + std::to_string(socks)}};
    auto e = PingInClient(request);
    ASSERT_TRUE(e.success) << e.raw;
    ASSERT_TRUE(e.data.is_int64()) << e.raw;
    EXPECT_GE(e.data.get_int64(), 1) << e.raw << Sh("cat " + dir.path() + "/server.log").out;
  }
  // The measurement through the server reached the remote site from the server, not from the
  // client (the site logs its peer's address and the request).
  EXPECT_NE(Sh("cat " + dir.path() + "/remote-site.log").out.find("10.202.0.10 - - "), std::string::npos);
  EXPECT_NE(Sh("grep 'GET /probe-vless' " + dir.path() + "/remote-site.log").out.find("10.202.0.10"), std::string::npos);
}

// TLS to something that does not speak it, and a site whose certificate names another of its
// addresses, are failed measurements with the reason.
TEST_F(PingNetTest, TlsFailuresAreFailedMeasurements) {
  const int socks = FreePortInClient();
  const std::string config = dir.path() + "/tls.json";
  WriteFile(config, test::ProbeDocument(socks, "[" + VlessOutbound() + "]"));
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://10.202.0.10:8080/", "TLS"},
      {"https://10.202.0.11:8443/", "certificate"},
  };
  for (const auto& c : cases) {
    json::object request{{"configPath", config},
                         {"timeout", 5},
                         {"url", c.url},
                         {"proxy", "socks5://127.0.0.1:" + std::to_string(socks)}};
    auto e = PingInClient(request);
    EXPECT_TRUE(e.success) << c.url << ": " << e.raw;
    EXPECT_EQ(e.data, -1) << c.url << ": " << e.raw;
    EXPECT_NE(e.error.find(c.error), std::string::npos) << c.url << ": " << e.raw;
  }
}

// A server that refuses the client (a wrong short ID) is a failed measurement with a reason,
// within the timeout.
TEST_F(PingNetTest, RefusedByTheServerIsAFailedMeasurement) {
  const int socks = FreePortInClient();
  std::string outbound = VlessOutbound();
  outbound.replace(outbound.find(kShortId), kShortId.size(), "0f0f0f0f");
  const std::string config = dir.path() + "/refused.json";
  WriteFile(config, test::ProbeDocument(socks, "[" + outbound + "]"));
  json::object request{{"datDir", dir.path()},
                       {"configPath", config},
                       {"timeout", 3},
                       {"url", "http://10.202.0.10:8080/probe-refused"},
                       {"proxy", "socks5://127.0.0.1:" + std::to_string(socks)}};
  auto e = PingInClient(request);
  EXPECT_TRUE(e.success) << e.raw;
  EXPECT_EQ(e.data, -1) << e.raw;
  EXPECT_FALSE(e.error.empty()) << e.raw;
  // Nothing of the request reached the site.
  EXPECT_EQ(Sh("cat " + dir.path() + "/remote-site.log").out.find("/probe-refused"), std::string::npos);
}

}  // namespace
}  // namespace kh::vela
