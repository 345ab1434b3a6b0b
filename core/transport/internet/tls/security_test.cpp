// "tlsSettings" from JSON to a secured connection: configuration messages, the verification
// table on a PKI made by the openssl command line, the plain client and the HTTP/1.1-only
// handshake.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/common/session/session.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/client_security.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/plain_client.h"
#include "core/transport/internet/tls/shapes.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "core/transport/internet/tls/testing/test_server.h"

namespace kh::tls {
namespace {

namespace asio = boost::asio;
using testing::TestServer;

Result<std::shared_ptr<const Config>> Build(std::string_view json) {
  auto settings = ParseTlsSettings(boost::json::parse(json));
  if (!settings) return settings.error();
  return settings->Build();
}

// Gives "<built>" on success, so a configuration that is wrongly accepted shows up as a readable
// mismatch.
std::string BuildError(std::string_view json) {
  auto c = Build(json);
  return c ? std::string("<built>") : c.error().String();
}

// Compares whole messages, prefixes included, so rewording an error in the configuration code
// means changing it here too.
TEST(TlsSettingsTest, Messages) {
  EXPECT_EQ(BuildError(R"({"allowInsecure": true})"),
            "infra/conf: The feature \"allowInsecure\" has been removed and migrated to \"pinnedPeerCertSha256\"(pcs) and "
            "\"verifyPeerCertByName\"(vcn). Please update your config(s) according to release note and documentation.");
  EXPECT_EQ(BuildError(R"({"fingerprint": "netscape"})"), "infra/conf: unknown \"fingerprint\": netscape");
  EXPECT_EQ(BuildError(R"({"alpn": ["fromMitm", "h2"]})"),
            "infra/conf: only one element is allowed in \"alpn\" when using \"fromMitm\" in it");
  // "abcd" is valid hex but decodes to 2 bytes where a SHA-256 pin needs 32. The "zz" case below
  // fails earlier, at the decoding.
  EXPECT_EQ(BuildError(R"({"pinnedPeerCertSha256": "abcd"})"), "infra/conf: incorrect pinnedPeerCertSha256 length: abcd");
  EXPECT_EQ(BuildError(R"({"pinnedPeerCertSha256": "zz"})"), "infra/conf: encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(BuildError(R"({"echConfigList": "a+b+https://x"})"),
            "transport/internet/tls: Invalid ECH DNS server format: a+b+https://x");
  // An IP address gives no name to look the ECH record up under, hence the hint at the form that
  // puts a name before the server.
  EXPECT_EQ(BuildError(R"({"echConfigList": "https://dns.test/q", "serverName": "192.0.2.1"})"),
            "transport/internet/tls: Using DNS for ECH Config needs serverName or use Server format "
            "example.com+https://1.1.1.1/dns-query");
  // The plain client has no ECH: its hello would carry the real name in the clear.
  for (const char* list : {"AEX+DQBB", "https://dns.test/q"})
    EXPECT_EQ(BuildError(std::string(R"({"fingerprint": "Unsafe", "echConfigList": ")") + list + "\"}"),
              "transport/internet/tls: \"echConfigList\" needs a browser \"fingerprint\": the plain client of "
              "\"unsafe\" cannot encrypt its ClientHello");
  EXPECT_EQ(BuildError(R"({"echConfigList": "!!!!"})"),
            "transport/internet/tls: Failed to unmarshal ECHConfigList: illegal base64 data at input byte 0");
  EXPECT_EQ(BuildError(R"({"disableSystemRoot": true, "certificates": [{"certificate": ["not a pem"]}]})"),
            "transport/internet/tls: failed to append cert");
}

TEST(TlsSettingsTest, KeysIgnoreCaseAndUnknownKeys) {
  // One document for several tolerances: keys in any case, a fingerprint in mixed case, ALPN as a
  // comma-separated string, an unknown key, and lists with stray spaces and empty items.
  auto c = Build(R"({"ServerName": "a.test", "FINGERPRINT": "Chrome", "alpn": "h2,http/1.1", "whatever": 1,
                     "pinnedPeerCertSha256": " AB:cd:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01 , ,",
                     "verifyPeerCertByName": " x.test, ,y.test ", "curvePreferences": ["X25519", "CurveP256", "nope"],
                     "minVersion": "1.3", "maxVersion": "2.0"})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->ServerName, "a.test");
  EXPECT_EQ((*c)->Fingerprint, "chrome");
  EXPECT_TRUE((*c)->shape);
  EXPECT_EQ((*c)->NextProtocol, (std::vector<std::string>{"h2", "http/1.1"}));
  // The blank items after the commas are dropped, leaving one pin; its colons and upper-case
  // digits are accepted.
  ASSERT_EQ((*c)->PinnedPeerCertSha256.size(), 1u);
  EXPECT_EQ((*c)->PinnedPeerCertSha256[0][0], 0xab);
  EXPECT_EQ((*c)->PinnedPeerCertSha256[0][31], 0x01);
  EXPECT_EQ((*c)->VerifyPeerCertByName, (std::vector<std::string>{"x.test", "y.test"}));
  // 29 is X25519 and 23 is P-256, in the order configured; "nope" is dropped without an error.
  EXPECT_EQ((*c)->curve_ids, (std::vector<uint16_t>{29, 23}));
  EXPECT_EQ((*c)->min_version, 0x0304);
  EXPECT_EQ((*c)->max_version, 0);  // unknown versions are ignored
  auto omitted = Build("{}");
  ASSERT_TRUE(omitted);
  // Leaving out the fingerprint must give the very shape that "chrome" does.
  EXPECT_EQ((*omitted)->shape, LookupFingerprint("chrome").shape);
  auto unsafe = Build(R"({"fingerprint": "unsafe"})");
  ASSERT_TRUE(unsafe);
  // A missing shape goes with the plain libssl client, which has no browser hello to imitate.
  EXPECT_FALSE((*unsafe)->shape);
}

const testing::ScriptPki& pki() { return testing::ScriptPki::Get(); }

// Opens a plain TCP connection to the loopback server; the name being dialed plays no part until
// SecureClient gets its destination.
Task<Result<stream::StreamPtr>> Dial(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  // as_tuple returns the error code as a value, so a refused connection becomes a Result and not
  // an exception.
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return FromSystem(ec);
  co_return stream::StreamPtr(std::make_unique<stream::TcpStream>(std::move(s)));
}

struct DialResult {
  std::string error;  // empty on success
  std::string alpn;
  uint16_t version = 0;
  bool reused = false;
};

// Runs a whole session: connect, secure, echo four bytes, close. The lambda can capture by
// reference because the arguments outlive the full expression that runs it. dest_name goes into
// the destination and is not resolved; the socket always goes to loopback.
DialResult DialWith(uint16_t port, std::shared_ptr<const Config> config, std::string dest_name = "leaf.test",
                    Context ctx = Context()) {
  return kh::testing::RunTask([&]() -> Task<DialResult> {
    DialResult out;
    auto s = co_await Dial(port);
    // The first member is the error, so this form fills it and leaves the rest at their defaults.
    if (!s) co_return DialResult{s.error().String()};
    auto secured = co_await SecureClient(std::move(*s), config, ctx,
                                         net::TCPDestination(net::ParseAddress(dest_name), port));
    if (!secured) co_return DialResult{secured.error().String()};
    out.alpn = (*secured)->negotiated_protocol();
    out.version = (*secured)->version();
    // Resumption is visible on the plain client alone; for the browser engine reused stays false.
    if (auto* plain = dynamic_cast<PlainClient*>(secured->get())) out.reused = plain->session_reused();
    (void)co_await (*secured)->write(asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    // The read does more than check the echo: TLS 1.3 tickets come after the handshake, and the
    // plain client processes them while reading. Without it the resumption test could find an
    // empty cache.
    auto r = co_await stream::ReadFull(**secured, asio::buffer(got));
    if (!r || got != "ping") out.error = "echo failed";
    (void)co_await (*secured)->shutdown_write();
    (*secured)->close();
    co_return out;
  }());
}

// The server presents the given leaf and, unless told otherwise, the intermediate. It knows both
// h2 and http/1.1, so the agreed protocol depends on what the client offers.
testing::ServerOptions ServerFor(const std::string& leaf, bool with_intermediate = true) {
  testing::ServerOptions o;
  o.cert = pki().Cert(leaf);
  if (with_intermediate) o.chain = {pki().Cert("inter")};
  o.alpn = {"h2", "http/1.1"};
  return o;
}

// Gives one element of the "certificates" array as JSON text; callers supply the brackets.
std::string RootCert() {
  return R"({"certificateFile": ")" + pki().Path("root.pem") + R"("})";
}

// One row of the verification table. want_error is compared in full for the browser engine, while
// libssl's own checks need only fail.
struct VerifyCase {
  const char* name;
  std::string leaf;
  bool send_intermediate;
  std::string json;  // tlsSettings
  std::string dest;
  std::string want_error;  // empty: success
};

// The parameter is an index into Cases() because the rows need certificate paths and hashes that
// exist only at run time.
class VerifyTableTest : public ::testing::TestWithParam<int> {};

// Covers three ways to trust a peer: pins, a list of accepted names, and root stores. A pinned
// leaf passes under any name, whereas a pinned intermediate still requires a matching name.
std::vector<VerifyCase> Cases() {
  const std::string root = RootCert();
  return {
      {"PinnedLeafAnyName", "self", false,
       R"({"pinnedPeerCertSha256": ")" + pki().Sha256Hex("self") + R"(", "serverName": "anything.test"})", "x.test", ""},
      {"PinnedLeafWithColons", "self", false,
       [&] {
         std::string h = pki().Sha256Hex("self"), c;
         // Puts a colon between byte pairs, so "abcd" becomes "ab:cd". The pin is also second in
         // its list, which shows that later entries count.
         for (size_t i = 0; i < h.size(); i += 2) c += (i ? ":" : "") + h.substr(i, 2);
         return R"({"pinnedPeerCertSha256": ")" + std::string(64, '0') + ", " + c + R"("})";
       }(),
       "x.test", ""},
      {"PinnedIntermediateWithName", "leaf", true,
       R"({"pinnedPeerCertSha256": ")" + pki().Sha256Hex("inter") + R"(", "verifyPeerCertByName": "leaf.test"})", "x.test",
       ""},
      {"PinnedIntermediateServerName", "leaf", true, R"({"pinnedPeerCertSha256": ")" + pki().Sha256Hex("inter") + R"("})",
       "leaf.test", ""},
      {"PinnedIntermediateWrongServerName", "leaf", true,
       R"({"pinnedPeerCertSha256": ")" + pki().Sha256Hex("inter") + R"(", "serverName": "other.test"})", "leaf.test",
       "transport/internet/tls: peer cert is invalid (against pinned CA and serverName)"},
      {"PinnedNothingMatches", "leaf", true, R"({"pinnedPeerCertSha256": ")" + pki().Sha256Hex("self") + R"("})",
       "leaf.test", "transport/internet/tls: peer cert is unrecognized (against pinnedPeerCertSha256)"},
      {"NamesList", "leaf", true,
       R"({"certificates": [)" + root + R"(], "verifyPeerCertByName": "nope.test,leaf.test", "serverName": "x.test"})",
       "x.test", ""},
      {"NamesListNoMatch", "leaf", true, R"({"certificates": [)" + root + R"(], "verifyPeerCertByName": "nope.test"})",
       "leaf.test", "transport/internet/tls: peer cert is invalid (against root CAs and verifyPeerCertByName)"},
      {"ConfiguredRoot", "leaf", true, R"({"certificates": [)" + root + R"(]})", "leaf.test", ""},
      {"WrongName", "leaf", true, R"({"certificates": [)" + root + R"(], "serverName": "other.test"})", "leaf.test",
       "transport/internet/tls: x509: certificate is not valid for other.test"},
      {"Expired", "expired", true, R"({"certificates": [)" + root + R"(]})", "leaf.test",
       "transport/internet/tls: x509: certificate has expired"},
      {"DisableSystemRootWithRoot", "leaf", true, R"({"disableSystemRoot": true, "certificates": [)" + root + R"(]})",
       "leaf.test", ""},
      {"DisableSystemRootOtherCert", "leaf", true,
       R"({"disableSystemRoot": true, "certificates": [{"certificateFile": ")" + pki().Path("self.pem") + R"("}]})",
       "leaf.test", "transport/internet/tls: x509: unable to get local issuer certificate"},
      {"SystemRootsDoNotKnowTheTestRoot", "leaf", true, "{}", "leaf.test",
       "transport/internet/tls: x509: unable to get local issuer certificate"},
  };
}

TEST_P(VerifyTableTest, Case) {
  ASSERT_TRUE(pki().ok());
  auto c = Cases()[static_cast<size_t>(GetParam())];
  // Both clients go through the same rows, since they verify with different code and must agree on
  // which peers to accept.
  for (const char* fp : {"chrome", "unsafe"}) {
    SCOPED_TRACE(std::string(c.name) + " with " + fp);
    std::string json = c.json;
    // Inserts right after the opening brace. "{}" has size 2 and takes no comma; a longer object
    // needs one before its first key.
    json.insert(1, std::string(R"("fingerprint": ")") + fp + "\"" + (json.size() > 2 ? ", " : ""));
    auto config = Build(json);
    ASSERT_TRUE(config) << config.error().String();
    // Each fingerprint gets a fresh server, so a failed handshake cannot affect the next dial.
    TestServer server(ServerFor(c.leaf, c.send_intermediate), testing::EchoSession);
    auto r = DialWith(server.port(), *config, c.dest);
    if (c.want_error.empty()) {
      EXPECT_EQ(r.error, "");
    } else if (std::string(fp) == "chrome") {
      EXPECT_EQ(r.error, c.want_error);
    } else {
      // libssl reports its own text for its own checks; the replacement checks are ours.
      EXPECT_FALSE(r.error.empty());
      // Messages with "peer cert" come from the replacement verifier and must survive libssl's
      // failure path word for word.
      if (c.want_error.find("peer cert") != std::string::npos) EXPECT_EQ(r.error, c.want_error);
    }
  }
}

// Range(0, 14) gives the indices 0 to 13, one per row. A row added to Cases() does not run until
// the bound is raised.
INSTANTIATE_TEST_SUITE_P(Table, VerifyTableTest, ::testing::Range(0, 14),
                         [](const auto& info) { return std::string(Cases()[static_cast<size_t>(info.param)].name); });

TEST(SecureClientTest, UnsafeHonoursMinVersion) {
  auto opts = ServerFor("leaf");
  // The server stops at TLS 1.2, so the first dial settles on 0x0303 and a client that demands 1.3
  // finds no common version.
  opts.max_version = 0x0303;
  TestServer server(opts, testing::EchoSession, 2);
  // The object is left open so that each dial can append its own ending.
  const std::string base = R"({"fingerprint": "unsafe", "certificates": [)" + RootCert() + "]";
  auto ok = DialWith(server.port(), *Build(base + "}"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.version, 0x0303);
  auto refused = DialWith(server.port(), *Build(base + R"(, "minVersion": "1.3"})"));
  EXPECT_NE(refused.error, "");
}

TEST(SecureClientTest, SharedSessionCacheResumesPlainClient) {
  // The cache is shared by the whole process, so sessions left by earlier tests must go before the
  // first dial can count as a full handshake.
  ClearSessionCache();
  TestServer server(ServerFor("leaf"), testing::EchoSession, 3);
  // Both resuming dials use this one configuration and the same destination, so the second looks
  // for what the first stored.
  auto config = *Build(R"({"fingerprint": "unsafe", "enableSessionResumption": true, "certificates": [)" + RootCert() + "]}");
  auto first = DialWith(server.port(), config);
  ASSERT_EQ(first.error, "");
  EXPECT_FALSE(first.reused);
  // At least one, not an exact count, as the assertion needs only proof that the callback stored
  // something.
  EXPECT_GE(SessionCacheSize(), 1u);
  auto second = DialWith(server.port(), config);
  ASSERT_EQ(second.error, "");
  EXPECT_TRUE(second.reused);
  // Without resumption nothing is cached or reused.
  ClearSessionCache();
  auto off = DialWith(server.port(), *Build(R"({"fingerprint": "unsafe", "certificates": [)" + RootCert() + "]}"));
  EXPECT_FALSE(off.reused);
  // The cache was emptied just before this dial, so zero shows that the connection stored nothing.
  EXPECT_EQ(SessionCacheSize(), 0u);
}

TEST(SecureClientTest, AlpnDefaultsAndHttp11Only) {
  TestServer server(ServerFor("leaf"), testing::EchoSession, 3);
  const std::string roots = R"("certificates": [)" + RootCert() + "]";
  // With no "alpn" configured, the default fingerprint's own list is offered and the server
  // settles on h2.
  EXPECT_EQ(DialWith(server.port(), *Build("{" + roots + "}")).alpn, "h2");
  // "http/1.1" alone: the shape's ALPN list is replaced, so the server cannot pick h2.
  EXPECT_EQ(DialWith(server.port(), *Build("{" + roots + R"(, "alpn": ["http/1.1"]})")).alpn, "http/1.1");
  // Even with a fingerprint that is named for having no ALPN, the configured protocol must be
  // offered and agreed.
  EXPECT_EQ(DialWith(server.port(), *Build("{" + roots + R"(, "fingerprint": "randomizednoalpn", "alpn": ["http/1.1"]})")).alpn,
            "http/1.1");
}

TEST(SecureClientTest, FromMitmNamesAndAlpn) {
  TestServer server(ServerFor("leaf"), testing::EchoSession, 2);
  // Only the server name is put into the context, no protocol, so "fromMitm" in "alpn" has no
  // session value to use, and h2 is still expected below.
  Context ctx = session::ContextWithMitmServerName(Context(), "a.leaf.test");
  // The session's name and its suffixes: leaf.test verifies.
  auto ok = DialWith(server.port(), *Build(R"({"certificates": [)" + RootCert() +
                                           R"(], "verifyPeerCertByName": "fromMitm", "alpn": ["fromMitm"]})"),
                     "leaf.test", ctx);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.alpn, "h2");
  // Neither x.other.test nor its suffixes fit the leaf's name, so verification must fail although
  // the root is configured.
  auto bad = DialWith(server.port(), *Build(R"({"certificates": [)" + RootCert() + R"(], "verifyPeerCertByName": "fromMitm"})"),
                      "leaf.test", session::ContextWithMitmServerName(Context(), "x.other.test"));
  // rfind with position 0 can match only at the start, making this a prefix check; the text after
  // it is left open.
  EXPECT_EQ(bad.error.rfind("transport/internet/tls: MITM freedom RAW TLS: failed to verify Domain Fronting certificate from ", 0), 0u)
      << bad.error;
}

}  // namespace
}  // namespace kh::tls
