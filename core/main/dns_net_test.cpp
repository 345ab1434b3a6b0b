// The core's DNS client and router from a document, with their servers one router away (the
// remote namespace of ThreeHosts, reached through the client's default route): DNS over TLS
// answering a lookup, and many flows under "IPIfNonMatch" that all need a slow name server while
// the core has a single event-loop thread. Runs as root.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/common/buf/multi_buffer.h"
#include "core/common/task/task.h"
#include "core/core/features/dns.h"
#include "core/core/features/routing.h"
#include "core/core/instance.h"
#include "core/main/register.h"
#include "core/main/testing/lookup.h"
#include "daemon/test_support.h"

namespace kh {
namespace {

using daemon::test::Background;
using daemon::test::InNs;
using daemon::test::Sh;
using daemon::test::TempDir;
using daemon::test::ThreeHosts;

class DnsNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(RegisterCoreModules().ok());
  }
  // Waits until something in the remote namespace listens on TCP `port`.
  bool Listening(int port) {
    for (int i = 0; i < 200; ++i) {
      if (!Sh(InNs(net.remote, "ss -Hltn sport = :" + std::to_string(port))).out.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ThreeHosts net;
  TempDir dir;
};

// A document with a "tls://" server: the query is a flow through the direct outbound to port 853
// (the default), the server's certificate is issued by a test CA that the process trusts as a
// system root (SSL_CERT_FILE) for the server's address.
TEST_F(DnsNetTest, DnsOverTlsAnswersALookupFromADocument) {
  const std::string d = dir.path() + "/";
  const std::string pki =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + d + "ca.key -out " + d +
      "ca.pem -subj /CN=dns-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "dot.key -out " + d +
      "dot.csr -subj /CN=dns-test && printf 'subjectAltName=IP:10.202.0.10\\nextendedKeyUsage=serverAuth\\n' > " + d +
      "dot.ext && openssl x509 -req -in " + d + "dot.csr -CA " + d + "ca.pem -CAkey " + d +
      "ca.key -CAcreateserial -days 2 -extfile " + d + "dot.ext -out " + d + "dot.pem";
  ASSERT_EQ(Sh(pki).status, 0);
  ASSERT_EQ(Sh("printf 'server:\\n  verbosity: 0\\n  use-syslog: no\\n  logfile: \"\"\\n  do-daemonize: no\\n"
               "  username: \"\"\\n  chroot: \"\"\\n  directory: \"" + d + "\"\\n  pidfile: \"\"\\n  do-ip6: no\\n"
               "  module-config: \"iterator\"\\n  interface: 10.202.0.10@853\\n  tls-port: 853\\n"
               "  tls-service-key: \"" + d + "dot.key\"\\n  tls-service-pem: \"" + d + "dot.pem\"\\n"
               "  access-control: 10.0.0.0/8 allow\\n  local-zone: \"test.\" static\\n"
               "  local-data: \"svc.test. 300 IN A 10.202.0.10\"\\n"
               "remote-control:\\n  control-enable: no\\n' > " + d + "unbound.conf").status, 0);
  Background unbound(net.remote, "exec /usr/sbin/unbound -d -c " + d + "unbound.conf > " + d + "unbound.log 2>&1");
  ASSERT_TRUE(Listening(853)) << Sh("cat " + d + "unbound.log").out;
  ::setenv("SSL_CERT_FILE", (d + "ca.pem").c_str(), 1);

  auto answer = net.client.Run([] {
    return testing::LookupWithDocument(R"({
      "dns": {"Servers": ["tls://10.202.0.10"]},
      "outbounds": [{"protocol": "freedom", "tag": "direct"}]})", "svc.test");
  });
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(answer.ok()) << answer.error().String();
  EXPECT_EQ(*answer, std::vector<net::Address>{net::ParseAddress("10.202.0.10")});
}

// Every flow to a domain goes through an "IPIfNonMatch" lookup at a name server that answers
// after half a second; the default outbound blocks, so a flow reaches the service only when its
// lookup succeeded. The core runs one event-loop thread (its starting thread is pinned to one
// CPU), which the lookups' own queries need while the picks wait for them.
TEST_F(DnsNetTest, ResolvingStrategyUnderLoadOnOneThread) {
  Background services(net.remote, "exec /usr/bin/python3 " KH_DAEMON_TESTDATA "/remote_services.py > " + dir.path() +
                                      "/services.log 2>&1");
  Background slow(net.remote, "exec /usr/bin/python3 " KH_DNS_TESTDATA "/scripted_server.py 10.202.0.11 53 > " +
                                  dir.path() + "/dns.log 2>&1");
  ASSERT_TRUE(Listening(8080)) << Sh("cat " + dir.path() + "/services.log").out;
  ASSERT_TRUE(Listening(53)) << Sh("cat " + dir.path() + "/dns.log").out;

  constexpr int kFlows = 32;
  auto results = net.client.Run([]() -> Result<std::vector<std::string>> {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return Error::New("test", "cannot pin the thread");
    auto instance = core::StartInstance("json", R"({
      "dns": {"servers": ["10.202.0.11"]},
      "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
        {"ip": ["10.202.0.0/24"], "outboundTag": "direct"}]},
      "outbounds": [{"protocol": "blackhole", "tag": "block"},
                    {"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIPv4"}}]})");
    if (!instance.ok()) return instance.error();
    auto dispatcher = (*instance)->GetFeature<core::routing::Dispatcher>();
    Context ctx = (*instance)->ctx();
    auto fetch = [dispatcher, ctx]() -> Task<std::string> {
      auto link = dispatcher->Dispatch(ctx, net::TCPDestination(net::Address::Domain("slowremote.test"), 8080));
      if (!link.ok()) co_return "dispatch: " + link.error().String();
      buf::MultiBuffer request;
      const std::string_view text = "GET /ip HTTP/1.1\r\nHost: svc.test\r\nConnection: close\r\n\r\n";
      buf::MergeBytes(request, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (auto w = co_await link->Writer->WriteMultiBuffer(std::move(request)); !w.ok()) co_return "write: " + w.error().String();
      std::string got;
      for (;;) {
        auto mb = co_await link->Reader->ReadMultiBuffer();
        if (!mb.ok()) break;
        for (const auto& b : *mb) got.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
      }
      co_return got;
    };
    std::vector<std::future<std::string>> flows;
    for (int i = 0; i < kFlows; ++i) flows.push_back(boost::asio::co_spawn((*instance)->IoContext(), fetch(), boost::asio::use_future));
    std::vector<std::string> out;
    for (auto& f : flows) out.push_back(f.get());
    (void)(*instance)->Close();
    return out;
  });
  ASSERT_TRUE(results.ok()) << results.error().String();
  ASSERT_EQ(results->size(), static_cast<size_t>(kFlows));
  int answered = 0;
  for (const auto& r : *results) {
    if (r.rfind("HTTP/1.", 0) == 0 && r.ends_with("\r\n\r\n10.201.0.1")) ++answered;
  }
  EXPECT_EQ(answered, kFlows) << (*results)[0];
}

}  // namespace
}  // namespace kh
