// The REALITY client against the project's REALITY test server on loopback.
#include "core/transport/internet/reality/reality.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/common/buf/multi_buffer.h"
#include "core/common/crypto/testing/mldsa65_sign.h"
#include "core/common/log/log.h"
#include "core/infra/conf/registry.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tcp/config.h"
#include "core/transport/internet/reality/test_util.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/constants.h"
#include "core/transport/internet/tls/hello_normal.h"
#include "core/transport/internet/tls/testing/pki.h"

namespace kh::reality {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using tls::testing::ScriptPki;

const tls::testing::ScriptPki& pki() { return ScriptPki::Get(); }

std::shared_ptr<const tls::TrustStore> PkiRoots() {
  std::ifstream in(pki().Path("root.pem"));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto store = tls::TrustStore::FromPem({pem}, false);
  EXPECT_TRUE(store.ok());
  return store ? *store : nullptr;
}

struct Fixture {
  testing::ServerKey key = testing::NewServerKey();
  std::shared_ptr<peers::RealityServer> server;
  uint16_t dest_port = 1;  // where unauthorised clients go

  std::shared_ptr<peers::RealityServer> Server(std::vector<std::array<uint8_t, 8>> ids = {{0xab}},
                                               std::vector<uint8_t> mldsa65_seed = {}) {
    peers::RealityServerOptions o;
    o.mldsa65_seed = std::move(mldsa65_seed);
    o.private_key = key.private_key;
    o.short_ids = std::move(ids);
    o.server_names = {"leaf.test"};
    o.dest_host = "127.0.0.1";
    o.dest_port = dest_port;
    o.max_time_diff_ms = 60000;
    return *peers::NewRealityServer(o);
  }
  std::shared_ptr<const Config> Settings(const std::string& extra = "", std::string public_key = "") {
    if (public_key.empty()) public_key = key.public_b64;
    auto c = testing::BuildSettings(R"({"publicKey":")" + public_key +
                                    R"(","serverName":"leaf.test","shortId":"ab")" + extra + "}");
    EXPECT_TRUE(c.ok()) << c.error().String();
    // The ordinary certificate check trusts only the test PKI, which did not issue the REALITY
    // certificate: a verified handshake cannot have come from a chain check.
    return testing::WithRoots(*c, PkiRoots());
  }
};

TEST(RealityTestServer, RefusesAnMldsa65SeedOfTheWrongLength) {
  peers::RealityServerOptions o;
  o.mldsa65_seed.assign(31, 1);
  auto s = peers::NewRealityServer(o);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().String(), HasSubstr("ML-DSA-65 seed must be 32 bytes"));
}

TEST(RealityCrypto, SessionIdPlaintextLayout) {
  auto p = SessionIdPlaintext(0x01020304, {0xab, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(p, (std::array<uint8_t, 16>{26, 6, 27, 0, 1, 2, 3, 4, 0xab, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RealityCrypto, SealedSessionIdOpensOnlyWithTheSameHello) {
  Bytes key(32, 9), random(32), hello(120, 0x42);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i);
  auto plain = SessionIdPlaintext(1, {1, 2, 3, 4, 5, 6, 7, 8});
  auto sealed = SealSessionId(key, random, plain, hello);
  ASSERT_TRUE(sealed.ok());
  auto opened = OpenSessionId(key, random, *sealed, hello);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);
  hello[50] ^= 1;
  EXPECT_FALSE(OpenSessionId(key, random, *sealed, hello).ok());
}

class RealityHandshake : public ::testing::TestWithParam<std::string> {};

// A full handshake with the browser shape: verified by the HMAC certificate alone, data both ways.
TEST_P(RealityHandshake, VerifiedAndCarriesData) {
  ASSERT_TRUE(pki().ok());
  Fixture f;
  std::string server_got, client_got;
  auto out = testing::DialOnce(
      f.Server(), f.Settings(R"(,"fingerprint":")" + GetParam() + "\""),
      [&](UConn& c) -> Task<void> {
        EXPECT_TRUE(c.is_reality());
        EXPECT_EQ(c.version(), 0x0304);
        (void)co_await c.write(asio::buffer(std::string("hello from client")));
        std::string buf(17, '\0');
        if (co_await stream::ReadFull(c, asio::buffer(buf))) client_got = buf;
      },
      [&](tls::SecureStream& s) -> Task<void> {
        EXPECT_TRUE(s.is_reality());
        std::string buf(17, '\0');
        if (co_await stream::ReadFull(s, asio::buffer(buf))) server_got = buf;
        (void)co_await s.write(asio::buffer(std::string("hello from server")));
      });
  ASSERT_TRUE(out.client.ok()) << out.client.error().String();
  ASSERT_TRUE(out.server.ok()) << out.server.error().String();
  EXPECT_TRUE(out.server_stream);
  EXPECT_TRUE(out.verified);
  EXPECT_EQ(server_got, "hello from client");
  EXPECT_EQ(client_got, "hello from server");
}

INSTANTIATE_TEST_SUITE_P(Reality, RealityHandshake, ::testing::Values("chrome", "firefox"));

// The session ID is sealed to the key share a REALITY server reads: the x25519 share when the
// hello has one, wherever it stands (Chrome's hybrid share comes first and carries an X25519 key
// of its own), the X25519 half of the X25519MLKEM768 share only in a hello without one.
struct SealCase {
  const char* name;
  const char* fingerprint;
  bool hybrid_only;  // the shape's key shares reduced to X25519MLKEM768
};

void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

class RealitySeal : public ::testing::TestWithParam<SealCase> {};

TEST_P(RealitySeal, SessionIdOpensWithTheShareTheServerReads) {
  ASSERT_TRUE(pki().ok());
  const SealCase& c = GetParam();
  Fixture f;
  std::mutex mu;
  Bytes hello;
  peers::RealityServerOptions o;
  o.private_key = f.key.private_key;
  o.short_ids = {{0xab}};
  o.server_names = {"leaf.test"};
  o.dest_host = "127.0.0.1";
  o.dest_port = 1;
  o.on_client_hello = [&](std::span<const uint8_t> m) {
    std::lock_guard lock(mu);
    hello.assign(m.begin(), m.end());
  };
  auto server = *peers::NewRealityServer(o);
  auto settings = f.Settings(std::string(R"(,"fingerprint":")") + c.fingerprint + "\"");
  if (c.hybrid_only) {
    auto shape = std::make_shared<tls::Shape>(*settings->shape);
    for (auto& e : shape->extensions)
      if (e.kind == tls::ExtKind::KeyShare) e.values = {tls::kGrease, tls::group::X25519MlKem768};
    auto copy = std::make_shared<Config>(*settings);
    copy->shape = shape;
    settings = copy;
  }
  auto out = testing::DialOnce(server, settings);
  // The test server answers only hellos with an x25519 share; the others it forwards.
  if (!c.hybrid_only) {
    ASSERT_TRUE(out.client.ok()) << out.client.error().String();
    EXPECT_TRUE(out.verified);
  }

  std::lock_guard lock(mu);
  auto parsed = tls::ParseClientHello(hello);
  ASSERT_TRUE(parsed.ok());
  Bytes x25519, hybrid_x25519;
  tls::Reader r(parsed->Find(tls::ext::KeyShare)->body), list;
  ASSERT_TRUE(r.vec16(list));
  while (!list.empty()) {
    uint16_t g = 0;
    ByteView k;
    ASSERT_TRUE(list.u16(g) && list.vec16(k));
    if (g == tls::group::X25519) x25519.assign(k.begin(), k.end());
    if (g == tls::group::X25519MlKem768) hybrid_x25519.assign(k.end() - 32, k.end());
  }
  ASSERT_FALSE(hybrid_x25519.empty());
  EXPECT_EQ(x25519.empty(), c.hybrid_only);
  Bytes zeroed = hello;
  std::fill(zeroed.begin() + kSessionIdOffset, zeroed.begin() + kSessionIdOffset + 32, 0);
  auto opens = [&](const Bytes& client_public) {
    auto shared = X25519(ByteView(f.key.private_key.data(), 32), client_public);
    if (!shared) return false;
    auto key = DeriveAuthKey(*shared, parsed->random);
    return OpenSessionId(key, parsed->random, parsed->session_id, zeroed).ok();
  };
  EXPECT_TRUE(opens(c.hybrid_only ? hybrid_x25519 : x25519));
  // Chrome draws an independent key for its hybrid share: sealing to that one would send the
  // client to the decoy site. Firefox reuses one key for both shares.
  if (!c.hybrid_only) {
    EXPECT_EQ(hybrid_x25519 == x25519, std::string_view(c.fingerprint) == "firefox");
    EXPECT_EQ(opens(hybrid_x25519), hybrid_x25519 == x25519);
  }
}

INSTANTIATE_TEST_SUITE_P(Reality, RealitySeal,
                         ::testing::Values(SealCase{"ChromeHybridAndIndependentX25519", "chrome", false},
                                           SealCase{"FirefoxOneKeyForBoth", "firefox", false},
                                           SealCase{"HybridShareOnly", "chrome", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// "show" prints the handshake's diagnostics to standard output, but never key material or the
// session ID's plaintext.
TEST(RealityHandshake, ShowPrintsDiagnosticsWithoutSecrets) {
  ASSERT_TRUE(pki().ok());
  Fixture f;
  ::testing::internal::CaptureStdout();
  auto out = testing::DialOnce(f.Server(), f.Settings(R"(,"show":true)"));
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.client.ok()) << out.client.error().String();
  EXPECT_THAT(printed, HasSubstr("REALITY localAddr: 127.0.0.1:"));
  EXPECT_THAT(printed, HasSubstr("\thello.SessionId[:16]: [redacted]\n"));
  EXPECT_THAT(printed, HasSubstr("\tuConn.AuthKey[:16]: [redacted]\n"));
  EXPECT_THAT(printed, HasSubstr("\tis using ML-DSA-65 for cert's extra verification: false\n"));
  EXPECT_THAT(printed, HasSubstr("\tuConn.Verified: true\n"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("26 6 27")));
}

TEST(RealityHandshake, TwoDialsSendDifferentSessionIds) {
  ASSERT_TRUE(pki().ok());
  Fixture f;
  auto server = f.Server();
  auto settings = f.Settings();
  auto a = testing::DialOnce(server, settings);
  auto b = testing::DialOnce(server, settings);
  ASSERT_TRUE(a.client.ok() && b.client.ok());
  EXPECT_NE(a.session_id, b.session_id);
}

// After the handshake both sides can leave the TLS layer mid-stream: what was decrypted but not
// read and what was received but not decrypted add up to exactly what the peer sent.
TEST(RealityHandshake, SwitchToRawSocketLosesNoByte) {
  ASSERT_TRUE(pki().ok());
  Fixture f;
  const std::string record = "record-payload", raw = "raw bytes after the switch";
  std::string client_seen, server_seen;
  auto drain = [&](tls::SecureStream& s, size_t first, std::string& seen) -> Task<void> {
    std::string head(first, '\0');
    if (!co_await stream::ReadFull(s, asio::buffer(head))) co_return;
    seen = head + buf::ToString(s.take_plaintext()) + "|" + buf::ToString(s.take_raw_input());
    const size_t want = record.size() + 1 + raw.size();
    while (seen.size() < want) {
      char tmp[256];
      auto n = co_await s.lower()->read_some(asio::buffer(tmp));
      if (!n) break;
      seen.append(tmp, *n);
    }
  };
  auto send = [&](tls::SecureStream& s) -> Task<void> {
    (void)co_await s.write(asio::buffer(record));
    (void)co_await s.lower()->write(asio::buffer(raw));
  };
  // The client leaves the layer.
  auto a = testing::DialOnce(
      f.Server(), f.Settings(), [&](UConn& c) -> Task<void> { co_await drain(c, 3, client_seen); },
      [&](tls::SecureStream& s) -> Task<void> { co_await send(s); });
  ASSERT_TRUE(a.client.ok()) << a.client.error().String();
  EXPECT_EQ(client_seen, record + "|" + raw);
  // The server leaves the layer.
  auto b = testing::DialOnce(
      f.Server(), f.Settings(), [&](UConn& c) -> Task<void> { co_await send(c); },
      [&](tls::SecureStream& s) -> Task<void> { co_await drain(s, 3, server_seen); });
  ASSERT_TRUE(b.client.ok()) << b.client.error().String();
  EXPECT_EQ(server_seen, record + "|" + raw);
}

// A log handler that keeps the texts of general messages.
class Capture : public log::Handler {
 public:
  void Handle(std::unique_ptr<log::Message> msg) override {
    std::lock_guard lock(mu);
    lines.push_back(msg->String());
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A real TLS website (libssl with the test PKI's leaf certificate) that the REALITY server
// forwards unauthorised clients to; runs on its own thread.
class Website {
 public:
  Website() {
    peers::TlsServerOptions o;
    o.cert_file = pki().Path("chain.pem");
    o.key_file = pki().Path("leaf.key");
    server_ = *peers::NewTlsServer(o);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      asio::co_spawn(io_, Serve(), asio::detached);
      io_.run();
    });
  }
  ~Website() {
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_; }

 private:
  Task<void> Serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto s = co_await peers::AcceptTls(server_, std::make_unique<stream::TcpStream>(std::move(sock)));
      if (!s) continue;
      ++handshakes_;
      // Whatever the client asks (the spider's HTTP/2 preface), the site closes the connection.
      char tmp[1024];
      (void)co_await (*s)->read_some(asio::buffer(tmp));
      (*s)->close();
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<peers::TlsServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> handshakes_{0};
};

struct ForwardCase {
  const char* name;
  bool wrong_short_id;
  bool wrong_key;
};

class RealityForward : public ::testing::TestWithParam<ForwardCase> {};

// Not recognised: the server forwards to the real website, whose valid certificate the client
// accepts as a certificate but not as REALITY; the dial fails after the configured delay, and the
// Error log line comes first.
TEST_P(RealityForward, FailsAfterDelayWithLogLine) {
  ASSERT_TRUE(pki().ok());
  Website site;
  Fixture f;
  f.dest_port = site.port();
  auto server = f.Server(GetParam().wrong_short_id ? std::vector<std::array<uint8_t, 8>>{{0xcd}}
                                                   : std::vector<std::array<uint8_t, 8>>{{0xab}});
  std::string public_key = GetParam().wrong_key ? testing::NewServerKey().public_b64 : "";
  auto settings = f.Settings(R"(,"spiderX":"/?r=300-301")", public_key);
  auto capture = std::make_shared<Capture>();
  log::RegisterHandler(capture);
  const auto start = std::chrono::steady_clock::now();
  auto out = testing::DialOnce(server, settings);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  capture->Handle(std::make_unique<log::GeneralMessage>(Severity::Info, Error::New("test", "dial returned")));
  log::UnregisterHandler(capture.get());

  ASSERT_FALSE(out.client.ok());
  EXPECT_THAT(out.client.error().String(), HasSubstr("REALITY: processed invalid connection"));
  EXPECT_EQ(out.client.error().severity(), Severity::Warning);
  EXPECT_FALSE(out.server_stream);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_EQ(site.handshakes(), 1);
  auto lines = capture->Lines();
  auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("REALITY: received real certificate (potential MITM or redirection)") != std::string::npos;
  });
  ASSERT_NE(logged, lines.end());
  EXPECT_LT(logged - lines.begin(), static_cast<std::ptrdiff_t>(lines.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(Reality, RealityForward,
                         ::testing::Values(ForwardCase{"WrongShortId", true, false},
                                           ForwardCase{"WrongPublicKey", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A forwarded handshake to a website whose certificate is not valid for the server name fails
// with the chain check's error, without the spider.
TEST(RealityForward, InvalidRealCertificateFailsTheHandshake) {
  ASSERT_TRUE(pki().ok());
  Website site;
  Fixture f;
  f.dest_port = site.port();
  auto server = f.Server({{0xcd}});
  auto settings = testing::WithRoots(f.Settings(), nullptr);  // the system roots do not know the test PKI
  auto out = testing::DialOnce(server, settings);
  ASSERT_FALSE(out.client.ok());
  EXPECT_THAT(out.client.error().String(), ::testing::Not(HasSubstr("processed invalid connection")));
}

// The ML-DSA-65 check on top of the HMAC certificate. The server signs when it has a seed; a
// client with "mldsa65Verify" accepts only a signature by that key. A certificate that fails the
// check is not REALITY's, so the client falls back to the ordinary certificate check, which
// refuses it (the test PKI did not issue it).
struct Mldsa65Case {
  const char* name;
  uint8_t server_seed;  // every byte of the server's ML-DSA-65 seed; 0: no seed
  uint8_t client_seed;  // every byte of the seed of the client's "mldsa65Verify" key; 0: none
  bool accepted;
};

void PrintTo(const Mldsa65Case& c, std::ostream* os) { *os << c.name; }

class RealityMldsa65 : public ::testing::TestWithParam<Mldsa65Case> {};

TEST_P(RealityMldsa65, OnlyTheConfiguredKeysSignatureIsAccepted) {
  ASSERT_TRUE(pki().ok());
  const Mldsa65Case& c = GetParam();
  Fixture f;
  std::string extra;
  if (c.client_seed != 0) {
    std::array<uint8_t, crypto::testing::kMlDsa65SeedSize> seed;
    seed.fill(c.client_seed);
    extra = R"(,"mldsa65Verify":")" +
            testing::EncodeBase64RawUrl(crypto::testing::MlDsa65KeyFromSeed(seed).public_key) + "\"";
  }
  std::vector<uint8_t> server_seed;
  if (c.server_seed != 0) server_seed.assign(crypto::testing::kMlDsa65SeedSize, c.server_seed);
  std::string server_got, client_got;
  auto out = testing::DialOnce(
      f.Server({{0xab}}, server_seed), f.Settings(extra),
      [&](UConn& conn) -> Task<void> {
        (void)co_await conn.write(asio::buffer(std::string("ping")));
        std::string buf(4, '\0');
        if (co_await stream::ReadFull(conn, asio::buffer(buf))) client_got = buf;
      },
      [&](tls::SecureStream& s) -> Task<void> {
        std::string buf(4, '\0');
        if (co_await stream::ReadFull(s, asio::buffer(buf))) server_got = buf;
        (void)co_await s.write(asio::buffer(std::string("pong")));
      });
  if (c.accepted) {
    ASSERT_TRUE(out.client.ok()) << out.client.error().String();
    EXPECT_TRUE(out.verified);
    EXPECT_EQ(server_got, "ping");
    EXPECT_EQ(client_got, "pong");
  } else {
    ASSERT_FALSE(out.client.ok());
    EXPECT_THAT(out.client.error().String(), HasSubstr("x509: self-signed certificate"));
    EXPECT_EQ(server_got, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Reality, RealityMldsa65,
                         ::testing::Values(Mldsa65Case{"MatchingKey", 1, 1, true},
                                           Mldsa65Case{"OtherKey", 1, 2, false},
                                           Mldsa65Case{"ServerWithoutSeed", 0, 1, false},
                                           // The extension does not disturb a client that does
                                           // not ask for it.
                                           Mldsa65Case{"ClientWithoutKey", 1, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// End to end: "streamSettings" with "network": "raw" and "security": "reality" built from the
// document and dialed through the transport dialer: one TCP connection with the REALITY handshake
// on it, then data inside.
TEST(RealityDial, DocumentRawTcpWithReality) {
  namespace internet = transport::internet;
  ASSERT_TRUE(internet::RegisterTransport().ok());
  ASSERT_TRUE(internet::RegisterStreamSettingsConfig().ok());
  ASSERT_TRUE(RegisterRealitySecurity().ok());
  ASSERT_TRUE(tcp::RegisterTcpTransport().ok());
  Fixture f;
  auto rec = conf::NewStreamSettings();
  ASSERT_TRUE(rec.ok());
  conf::Decoder d;
  auto doc = boost::json::parse(R"({"network":"raw","security":"reality","realitySettings":{"publicKey":")" +
                                f.key.public_b64 + R"(","serverName":"leaf.test","shortId":"ab"}})");
  ASSERT_TRUE((*rec)->Decode(d, doc).ok());
  auto built = (*rec)->Build();
  ASSERT_TRUE(built.ok()) << built.error().String();
  auto settings = internet::ToMemoryStreamConfig(*built);
  ASSERT_TRUE(settings.ok());
  ASSERT_EQ((*settings)->SecurityType, "reality");

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int accepted = 0;
  std::string server_got, reply;
  auto server = f.Server();
  auto serve = [&]() -> Task<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++accepted;
    acceptor.close();
    auto s = co_await peers::AcceptReality(server, std::make_unique<stream::TcpStream>(std::move(sock)));
    if (!s || !*s) co_return;
    std::string buf(9, '\0');
    if (co_await stream::ReadFull(**s, asio::buffer(buf))) server_got = buf;
    (void)co_await (*s)->write(asio::buffer(std::string("ok")));
    (*s)->close();
  };
  auto dial = [&]() -> Task<void> {
    auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), acceptor.local_endpoint().port());
    auto conn = co_await internet::Dial(Context(), dest, *settings);
    if (!conn) {
      reply = conn.error().String();
      co_return;
    }
    auto* secure = dynamic_cast<tls::SecureStream*>(conn->get());
    if (!secure || !secure->is_reality()) {
      reply = "not a REALITY stream";
      co_return;
    }
    (void)co_await (*conn)->write(asio::buffer(std::string("keelhaven")));
    std::string buf(2, '\0');
    auto r = co_await stream::ReadFull(**conn, asio::buffer(buf));
    reply = r ? buf : r.error().String();
    (*conn)->close();
  };
  asio::co_spawn(io, serve, asio::detached);
  asio::co_spawn(io, dial, asio::detached);
  io.run();
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(server_got, "keelhaven");
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace kh::reality
