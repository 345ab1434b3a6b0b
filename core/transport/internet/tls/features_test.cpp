// Certificate compression, ALPS and ECH against the mini server (no Debian server offers them),
// and the ECH-from-DNS cache with a resolver stand-in.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/client_security.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/ech_dns.h"
#include "core/transport/internet/tls/shapes.h"
#include "core/transport/internet/tls/testing/mini_server.h"

namespace kh::tls {
namespace {

namespace asio = boost::asio;
using testing::MiniServer;
using testing::MiniServerOptions;

// Members are initialised in declaration order, so ca has to stay first: both leaves are signed
// with it and roots is built from its PEM. The two leaves differ only in their name, which lets a
// test tell the real site from the public one.
struct Fixture {
  testing::TestCert ca = testing::MakeCert({.dns_names = {}, .ca = true, .common_name = "Mini CA"});
  testing::TestCert leaf = testing::MakeCert({.dns_names = {"real.test"}}, &ca);
  testing::TestCert public_leaf = testing::MakeCert({.dns_names = {"public.test"}}, &ca);
  std::shared_ptr<const TrustStore> roots = *TrustStore::FromPem({ca.cert_pem()}, false);
};
// Built on first use and shared by the tests, so certificates signed in one test still chain to
// the roots that Connect uses.
const Fixture& fx() {
  static Fixture f;
  return f;
}

// What the client side saw. An empty error means the handshake succeeded; the server's own view
// comes from MiniServer::Wait().
struct Run {
  std::string error;
  bool compressed = false;
  bool ech_accepted = false;
  std::string alpn;
  std::string echoed;
};

// Makes one TCP connection to the loopback port, runs the handshake for real.test and echoes four
// bytes through it. An empty ech leaves the configuration list empty. A failed handshake returns
// early, so compressed, alpn and echoed keep their defaults.
Run Connect(uint16_t port, ShapePtr shape, Bytes ech = {}) {
  auto cfg = std::make_shared<ClientConfig>();
  cfg->shape = std::move(shape);
  cfg->server_name = "real.test";
  cfg->roots = fx().roots;
  cfg->ech_config_list = std::move(ech);
  return kh::testing::RunTask([&]() -> Task<Run> {
    Run out;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    stream::StreamPtr tcp = std::make_unique<stream::TcpStream>(std::move(s));
    Client c(std::move(tcp), cfg);
    auto h = co_await c.Handshake();
    // Read before the error check, so that a refused handshake reports it too.
    out.ech_accepted = c.ech_accepted();
    if (!h) {
      out.error = h.error().String();
      co_return out;
    }
    out.compressed = c.certificate_was_compressed();
    out.alpn = c.negotiated_protocol();
    (void)co_await c.write(asio::buffer(std::string("mini")));
    // Sized to four bytes in advance because ReadFull fills the whole buffer, here the echo of
    // "mini".
    std::string got(4, '\0');
    auto r = co_await stream::ReadFull(c, asio::buffer(got));
    // A read error lands in echoed, so a comparison with "mini" fails and shows the cause.
    out.echoed = r ? got : r.error().String();
    c.close();
    co_return out;
  }());
}

TEST(MiniServerTest, CompressedCertificateEveryAlgorithm) {
  // Pairs an algorithm with a shape that offers it; the refusal at the end of the test relies on
  // ChromeShape not offering Zlib.
  struct Case {
    uint16_t alg;
    ShapePtr shape;
  };
  for (const auto& c : {Case{cert_compression::Brotli, ChromeShape()}, Case{cert_compression::Zlib, FirefoxShape()},
                        Case{cert_compression::Zstd, FirefoxShape()}}) {
    MiniServerOptions o;
    o.cert = fx().leaf;
    o.compress_with = c.alg;
    MiniServer server(o);
    auto r = Connect(server.port(), c.shape);
    EXPECT_EQ(r.error, "") << c.alg;
    EXPECT_TRUE(r.compressed) << c.alg;
    EXPECT_EQ(r.echoed, "mini");
    EXPECT_EQ(server.Wait().error, "");
  }
  // A server using an algorithm the shape did not offer is refused.
  MiniServerOptions o;
  o.cert = fx().leaf;
  o.compress_with = cert_compression::Zlib;
  MiniServer server(o);
  auto r = Connect(server.port(), ChromeShape());
  EXPECT_EQ(r.error, "transport/internet/tls: tls: server used an unoffered certificate compression");
}

// Checks both ends: the client must settle on h2, and the server must report the client's ALPS
// message and still receive the application data that follows it.
TEST(MiniServerTest, AlpsAnsweredWithClientEncryptedExtensions) {
  MiniServerOptions o;
  o.cert = fx().leaf;
  o.alps = true;
  MiniServer server(o);
  auto r = Connect(server.port(), ChromeShape());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.alpn, "h2");
  auto s = server.Wait();
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.client_alps_seen);
  EXPECT_EQ(s.echoed, "mini");
}

// The configuration list carries the public half of the key whose private half the server holds,
// so the server can open the inner hello. It then reports real.test, although the outer hello
// names public.test.
TEST(MiniServerTest, EchAcceptedCarriesTheRealName) {
  auto ech_key = KeyShare::Generate(group::X25519);
  Bytes sk(ech_key->x25519_private_key().begin(), ech_key->x25519_private_key().end());
  MiniServerOptions o;
  o.cert = fx().leaf;
  o.ech_private_key = sk;
  MiniServer server(o);
  auto r = Connect(server.port(), ChromeShape(), testing::MakeEchConfigList(ech_key->public_key(), "public.test"));
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.ech_accepted);
  EXPECT_EQ(r.echoed, "mini");
  auto s = server.Wait();
  EXPECT_TRUE(s.ech_accepted);
  EXPECT_EQ(s.sni, "real.test");
}

TEST(MiniServerTest, EchRefusedFailsAfterAuthenticatingThePublicName) {
  // The server cannot open the hello (another key): it answers as the public name.
  auto ech_key = KeyShare::Generate(group::X25519);
  // The client seals to ech_key while the server holds only this unrelated key, so decryption must
  // fail.
  auto other = KeyShare::Generate(group::X25519);
  MiniServerOptions o;
  o.cert = fx().leaf;
  o.ech_public_name_cert = fx().public_leaf;
  o.ech_private_key.assign(other->x25519_private_key().begin(), other->x25519_private_key().end());
  MiniServer server(o);
  auto r = Connect(server.port(), ChromeShape(), testing::MakeEchConfigList(ech_key->public_key(), "public.test"));
  // The exact text matters: a certificate failure would also end the handshake, but with a
  // different error.
  EXPECT_EQ(r.error, "transport/internet/tls: tls: server rejected ECH");
  EXPECT_FALSE(r.ech_accepted);
  auto s = server.Wait();
  EXPECT_FALSE(s.ech_accepted);
  EXPECT_EQ(s.sni, "public.test");  // the real name never went out in the clear
}

// --- ECH from DNS -------------------------------------------------------------------------------

Bytes HttpsRdata(const Bytes& ech) {
  Bytes rd = {0, 1, 0};  // priority 1, target "."
  if (!ech.empty()) {
    // Parameter key 5, then the list's length in two bytes, high byte first. A 6-byte list gives 0
    // 5 0 6 before its bytes, 13 bytes of record in all; an empty list leaves just the three bytes
    // above.
    rd.insert(rd.end(), {0, 5, static_cast<uint8_t>(ech.size() >> 8), static_cast<uint8_t>(ech.size())});
    rd.insert(rd.end(), ech.begin(), ech.end());
  }
  return rd;
}

// Runs one lookup to its end under a default Context. The dereference removes only the optional,
// so the caller still gets the Result and can check either outcome.
Result<Bytes> RunLookup(EchDnsQuery q, EchDnsResolver resolver) {
  auto r = kh::testing::RunTask([q, resolver]() -> Task<std::optional<Result<Bytes>>> {
    co_return co_await LookupEchConfig(Context(), q, resolver);
  }());
  return std::move(*r);
}

// The steps share one cache and run in order. The resolver captures the locals by reference, so
// changing fail or list between lookups changes its next answer, and queries counts how often it
// was really asked.
TEST(EchDnsTest, CacheAndFailures) {
  ClearEchCache();
  int queries = 0;
  Bytes list = {0, 4, 1, 2, 3, 4};
  uint32_t ttl = 300;
  bool fail = false;
  EchDnsResolver resolver = [&](Context, EchDnsQuery) -> Task<Result<HttpsAnswer>> {
    ++queries;
    if (fail) co_return Error::New("test", "no answer");
    HttpsAnswer a;
    a.rdatas.push_back(HttpsRdata(list));
    a.ttl = ttl;
    co_return a;
  };
  EchDnsQuery q{"https://dns.test/q", "real.test", ""};
  auto first = RunLookup(q, resolver);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, list);
  auto second = RunLookup(q, resolver);
  // The TTL of 300 keeps the first answer fresh, so the second lookup returns without calling the
  // resolver and the count stays at 1.
  EXPECT_EQ(queries, 1);  // cache hit
  // Another name is another entry; a failure names the domain and the server.
  fail = true;
  EchDnsQuery other{"https://dns.test/q", "other.test", ""};
  // This name has no entry yet, so the lookup has to reach the failing resolver; for real.test the
  // cached list would have hidden the failure.
  auto err = RunLookup(other, resolver);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().String(),
            "transport/internet/tls: Failed to query ECH DNS record for domain: other.test at server: https://dns.test/q > "
            "test: no answer");
  // A record without the "ech" parameter gives the list no configuration parses.
  fail = false;
  // With the list empty, HttpsRdata writes a record that has no parameters at all.
  list.clear();
  EchDnsQuery none{"udp://192.0.2.53", "none.test", ""};
  auto empty = RunLookup(none, resolver);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{1, 1, 4, 5, 1, 4}));
  // Without a resolver nothing is asked and the lookup fails.
  EchDnsQuery uncached{"udp://192.0.2.53", "uncached.test", ""};
  // The name must be one not looked up before: a cached entry is returned before the resolver is
  // checked, and the lookup would then succeed.
  auto none_asked = RunLookup(uncached, nullptr);
  ASSERT_FALSE(none_asked);
  EXPECT_NE(none_asked.error().String().find("no DNS resolver for ECH"), std::string::npos);
}

// "echConfigList" from DNS: a failed lookup fails the dial; nothing is sent without ECH.
TEST(EchDnsTest, FailedLookupFailsTheDial) {
  // The test above caches a list for this same server and name; left in place, it could answer the
  // lookup and the failing resolver would not be called.
  ClearEchCache();
  EchDnsResolver resolver = [](Context, EchDnsQuery) -> Task<Result<HttpsAnswer>> {
    co_return Error::New("test", "timeout");
  };
  auto settings = ParseTlsSettings(boost::json::parse(R"({"serverName": "real.test", "echConfigList": "https://dns.test/q"})"));
  auto config = settings->Build();
  ASSERT_TRUE(config);
  testing::MiniServer server(MiniServerOptions{.cert = fx().leaf});
  auto err = kh::testing::RunTask([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    co_await s.async_connect({asio::ip::address_v4::loopback(), server.port()}, asio::use_awaitable);
    stream::StreamPtr tcp = std::make_unique<stream::TcpStream>(std::move(s));
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), server.port());
    // The TCP connection is already open here, so the server has a peer; what the failed lookup
    // must prevent is the ClientHello.
    auto r = co_await SecureClient(std::move(tcp), *config, Context(), dest, false, resolver);
    // A dial that wrongly succeeds yields "dialed", which cannot match the error expected below.
    co_return r ? std::string("dialed") : r.error().String();
  }());
  EXPECT_EQ(err, "transport/internet/tls: Failed to query ECH DNS record for domain: real.test at server: https://dns.test/q > "
                 "test: timeout");
  auto s = server.Wait();
  EXPECT_EQ(s.sni, "");  // no hello was ever sent
}

}  // namespace
}  // namespace kh::tls
