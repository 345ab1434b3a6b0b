// ECH from DNS in the running core: a document's outbound names a DNS server in "echConfigList";
// the core's own DNS client asks that server (dnsmasq) for the real name's HTTPS record, and the
// TLS handshake goes out with the real name encrypted inside the ClientHello.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/app/dns/records.h"
#include "core/common/buf/multi_buffer.h"
#include "core/core/features/routing.h"
#include "core/core/instance.h"
#include "core/main/register.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/crypto.h"
#include "core/transport/internet/tls/testing/mini_server.h"
#include "core/transport/internet/tls/testing/process.h"

namespace kh::tls {
namespace {

namespace asio = boost::asio;

std::string Hex(ByteView b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// HTTPS record data: priority 1, target ".", the "ech" parameter (key 5) holding `list`.
Bytes HttpsRdata(const Bytes& list) {
  Bytes rd = {0, 1, 0, 0, 5, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  rd.insert(rd.end(), list.begin(), list.end());
  return rd;
}

// dnsmasq on loopback answering the HTTPS records given as name → record data.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::pair<std::string, Bytes>>& records) : port_(testing::FreePort()) {
    std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(port_), "--pid-file=", "--user=root", "--group=root",
                                     "--log-facility=-", "--local-ttl=300", "--local=/test/"};
    for (const auto& [name, rdata] : records) argv.push_back("--dns-rr=" + name + ",65," + Hex(rdata));
    process_ = std::make_unique<testing::Process>(argv);
    ready_ = process_->started() && process_->WaitFor("started");
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::unique_ptr<testing::Process> process_;
  bool ready_ = false;
};

// unbound on loopback serving DNS over cleartext HTTP/2 at /dns-query, with the HTTPS records
// given as name → record data (written in the generic form of RFC 3597).
class UnboundH2c {
 public:
  explicit UnboundH2c(const std::vector<std::pair<std::string, Bytes>>& records)
      : dir_(std::filesystem::temp_directory_path() / ("kh_ech_unbound_" + std::to_string(::getpid()))),
        port_(testing::FreePort()) {
    std::filesystem::create_directories(dir_);
    std::ofstream conf(dir_ / "unbound.conf");
    conf << "server:\n  verbosity: 0\n  use-syslog: no\n  logfile: \"\"\n  do-daemonize: no\n  username: \"\"\n"
         << "  chroot: \"\"\n  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n  do-ip6: no\n"
         << "  module-config: \"iterator\"\n  interface: 127.0.0.1@" << port_ << "\n  https-port: " << port_ << "\n"
         << "  http-endpoint: \"/dns-query\"\n  http-notls-downstream: yes\n"
         << "  access-control: 127.0.0.0/8 allow\n  local-zone: \"test.\" static\n";
    for (const auto& [name, rdata] : records)
      conf << "  local-data: \"" << name << ". 300 IN TYPE65 \\# " << rdata.size() << " " << Hex(rdata) << "\"\n";
    conf << "remote-control:\n  control-enable: no\n";
    conf.close();
    process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"unbound", "-d", "-c", (dir_ / "unbound.conf").string()});
    for (int i = 0; i < 200 && process_->started() && !ready_; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~UnboundH2c() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string Url() const { return "h2c://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  std::unique_ptr<testing::Process> process_;
  bool ready_ = false;
};

std::string PemLines(const std::string& pem) {
  boost::json::array lines;
  for (size_t start = 0; start < pem.size();) {
    size_t nl = pem.find('\n', start);
    if (nl == std::string::npos) nl = pem.size();
    lines.emplace_back(pem.substr(start, nl - start));
    start = nl + 1;
  }
  return boost::json::serialize(lines);
}

// The real site: a server for real.test that accepts ECH under a fresh key, and the DNS server
// that publishes that key in real.test's HTTPS record.
struct EchSite {
  testing::TestCert ca = testing::MakeCert({.dns_names = {}, .ca = true, .common_name = "ECH CA"});
  KeyShare ech_key = std::move(*KeyShare::Generate(group::X25519));
  testing::MiniServer server{Options()};
  Dnsmasq dns{{{"real.test", HttpsRdata(testing::MakeEchConfigList(ech_key.public_key(), "public.test"))}}};

  testing::MiniServerOptions Options() const {
    testing::MiniServerOptions o;
    o.cert = testing::MakeCert({.dns_names = {"real.test"}}, &ca);
    o.ech_private_key.assign(ech_key.x25519_private_key().begin(), ech_key.x25519_private_key().end());
    return o;
  }
};

class EchCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterCoreModules().ok()); }
  void SetUp() override {
    if (!testing::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
  }
};

// The whole road: document → instance → dispatcher → freedom with TLS → ECH record from the
// instance's DNS client over UDP → the mini server accepts ECH and sees the real name.
TEST_F(EchCore, EchConfigFromDnsThroughTheInstancesDnsClient) {
  EchSite site;
  auto& dns = site.dns;
  auto& server = site.server;
  auto& ca = site.ca;
  ASSERT_TRUE(dns.ready());

  // Keys in the mixed case documents are written in.
  const std::string doc = R"({"DNS": {"Servers": ["127.0.0.1"]},
    "Outbounds": [{"Tag": "out", "Protocol": "freedom", "StreamSettings": {"Network": "raw", "Security": "tls",
      "TLSSettings": {"ServerName": "real.test", "EchConfigList": "udp://127.0.0.1:)" +
                          std::to_string(dns.port()) + R"(", "Certificates": [{"Certificate": )" +
                          PemLines(ca.cert_pem()) + "}]}}}]}";
  auto instance = core::StartInstance("json", doc);
  ASSERT_TRUE(instance.ok()) << instance.error().String();
  auto dispatcher = (*instance)->GetFeature<core::routing::Dispatcher>();
  ASSERT_TRUE(dispatcher);

  auto link = dispatcher->Dispatch((*instance)->ctx(), net::TCPDestination(net::LocalHostIP, server.port()));
  ASSERT_TRUE(link.ok()) << link.error().String();
  asio::io_context io;
  auto echoed = asio::co_spawn(
      io,
      [&]() -> Task<std::string> {
        buf::MultiBuffer mb;
        buf::MergeBytes(mb, ByteView(reinterpret_cast<const uint8_t*>("mini"), 4));
        (void)co_await link->Writer->WriteMultiBuffer(std::move(mb));
        std::string got;
        while (got.size() < 4) {
          auto r = co_await link->Reader->ReadMultiBuffer();
          if (!r) break;
          got += buf::ToString(*r);
        }
        link->Writer->Interrupt();
        co_return got;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(echoed.get(), "mini");
  auto s = server.Wait();
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.ech_accepted);
  EXPECT_EQ(s.sni, "real.test");
  (void)(*instance)->Close();
}

// "echSockopt" is built and used for the record query's socket: bound to an interface that does
// not exist, the query cannot leave, and the dial fails before any hello is sent. A bad
// "echSockopt" stops the document.
TEST_F(EchCore, EchSockoptGoesToTheQuerySocket) {
  EchSite site;
  auto& dns = site.dns;
  auto& server = site.server;
  ASSERT_TRUE(dns.ready());
  auto document = [&](const std::string& ech_sockopt) {
    return R"({"dns": {"servers": ["127.0.0.1"]}, "outbounds": [{"protocol": "freedom", "streamSettings": {
      "security": "tls", "tlsSettings": {"serverName": "real.test", "echConfigList": "udp://127.0.0.1:)" +
           std::to_string(dns.port()) + R"(", "echSockopt": )" + ech_sockopt + "}}}]}";
  };
  auto bad = core::StartInstance("json", document(R"({"mark": "not a number"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().String().find("Failed to build ech sockopt."), std::string::npos) << bad.error().String();

  auto instance = core::StartInstance("json", document(R"({"Interface": "kh-missing0"})"));
  ASSERT_TRUE(instance.ok()) << instance.error().String();
  auto dispatcher = (*instance)->GetFeature<core::routing::Dispatcher>();
  auto link = dispatcher->Dispatch((*instance)->ctx(), net::TCPDestination(net::LocalHostIP, server.port()));
  ASSERT_TRUE(link.ok());
  asio::io_context io;
  auto ended = asio::co_spawn(
      io,
      [&]() -> Task<bool> {
        auto r = co_await link->Reader->ReadMultiBuffer();
        co_return !r.ok();
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(ended.get());  // the flow ends without a byte
  auto s = server.Wait();
  EXPECT_FALSE(s.ech_accepted);
  EXPECT_EQ(s.sni, "");  // no hello was ever sent
  (void)(*instance)->Close();
}

// One record query for `domain`'s HTTPS record at `server`, checked against `rdata` (TTL 300)
// or, with a non-empty `error`, against a failure that names it.
void ExpectRecord(const std::string& server, const std::string& domain, const Bytes& rdata, const std::string& error) {
  SCOPED_TRACE(server + " " + domain);
  core::dns::RecordQuery q;
  q.server = server;
  q.domain = domain;
  q.type = 65;
  asio::io_context io;
  auto f = asio::co_spawn(io, app::dns::QueryRecordsAt(Context(), q, nullptr), asio::use_future);
  io.run();
  auto r = f.get();
  if (error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().String();
    ASSERT_EQ(r->rdatas.size(), 1u);
    EXPECT_EQ(r->rdatas[0], rdata);
    EXPECT_EQ(r->ttl, 300u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find(error), std::string::npos) << r.error().String();
  }
}

// The record query alone, in the server forms a document writes, and the answers that are no
// answer: a name that does not exist, a server address that does not parse.
TEST_F(EchCore, RecordQueryOverUdp) {
  const Bytes rdata = HttpsRdata({0, 4, 1, 2, 3, 4});
  Dnsmasq dns({{"real.test", rdata}});
  ASSERT_TRUE(dns.ready());
  const std::string port = std::to_string(dns.port());
  ExpectRecord("udp://127.0.0.1:" + port, "real.test", rdata, "");
  ExpectRecord("UDP://127.0.0.1:" + port, "REAL.test", rdata, "");
  ExpectRecord("dns://127.0.0.1:" + port + "/", "real.test.", rdata, "");
  ExpectRecord("udp://127.0.0.1:" + port, "missing.test", rdata, "rcode: 3");
  ExpectRecord("udp://127.0.0.1:notaport", "real.test", rdata, "invalid DNS server address");
}

// The same over DNS over HTTPS (cleartext HTTP/2 to unbound): the POST carries the query, the
// answer's records come back.
TEST_F(EchCore, RecordQueryOverHttp2) {
  if (!testing::HaveProgram("unbound")) GTEST_SKIP() << "unbound not installed";
  const Bytes rdata = HttpsRdata({0, 4, 9, 8, 7, 6});
  UnboundH2c doh({{"real.test", rdata}});
  ASSERT_TRUE(doh.ready());
  ExpectRecord(doh.Url(), "real.test", rdata, "");
  ExpectRecord(doh.Url(), "missing.test", rdata, "rcode: 3");
}

}  // namespace
}  // namespace kh::tls
