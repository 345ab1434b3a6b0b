/*
 * Runs the TLS client engine, and in one test the libssl PlainClient, against OpenSSL servers or
 * scripted peers on loopback. Pki supplies one test CA, whose leaves the servers present and whose
 * certificate the client configs trust. Tests that need only a handshake and an echo go through
 * RunEcho, which dials, handshakes, sends a message and records what was negotiated. The others
 * drive a Client by hand to reach key updates, callbacks, or the point where reading moves from
 * TLS to the raw socket. Server sessions run beside the client, so tests join the server before
 * they read its failure count or error list.
 */
#include "core/transport/internet/tls/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>

#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tls/plain_client.h"
#include "core/transport/internet/tls/shapes.h"
#include "core/transport/internet/tls/testing/test_server.h"

namespace kh::tls {
namespace {

namespace asio = boost::asio;
using testing::CertOptions;
using testing::KeyType;
using testing::MakeCert;
using testing::ServerOptions;
using testing::TestCert;
using testing::TestServer;

// A stream that hands out at most `max` bytes per read: drives every record and message split.
class TrickleStream final : public stream::Stream {
 public:
  // `max` must not be 0, or the reads would ask for no bytes; Dial adds this wrapper only for a
  // nonzero value.
  TrickleStream(stream::StreamPtr inner, size_t max) : inner_(std::move(inner)), max_(max) {}
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    // Only the first buffer is filled, which is allowed because read_some may return less than was
    // asked for. The buffer sequence must not be empty.
    asio::mutable_buffer b = buffers[0];
    co_return co_await inner_->read_some(asio::buffer(b.data(), std::min(b.size(), max_)));
  }
  Task<Result<void>> write(stream::ConstBuffers buffers) override { co_return co_await inner_->write(buffers); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  Stream* lower() override { return inner_.get(); }

 private:
  stream::StreamPtr inner_;
  size_t max_;
};

// The CA and the trust store made from it. `ca` has to stay declared before `roots`, because
// members are initialised in declaration order and `roots` reads the CA's PEM.
struct Pki {
  TestCert ca = MakeCert({.key = KeyType::EcP256, .dns_names = {}, .ca = true, .common_name = "Test CA"});
  std::shared_ptr<const TrustStore> roots = *TrustStore::FromPem({ca.cert_pem()}, false);
  // Issues a leaf signed directly by the CA, with no intermediate, so a server holding it needs to
  // send just one certificate.
  TestCert Leaf(KeyType k, std::vector<std::string> names = {"example.test"}) const {
    return MakeCert({.key = k, .dns_names = std::move(names)}, &ca);
  }
};

const Pki& pki() {
  // Built once and shared, so that leaves made in one call chain to the roots that Config takes in
  // another. A new Pki per call would make a new CA and break that trust.
  static Pki p;
  return p;
}

// Returns a new object on each call, so a test may change its config (key log, verification)
// without affecting others. The default name matches the default name of Pki::Leaf.
std::shared_ptr<ClientConfig> Config(ShapePtr shape = ChromeShape(), std::string name = "example.test") {
  auto c = std::make_shared<ClientConfig>();
  c->shape = std::move(shape);
  c->server_name = std::move(name);
  c->roots = pki().roots;
  return c;
}

Task<Result<stream::StreamPtr>> Dial(uint16_t port, size_t trickle = 0) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  // as_tuple turns a failed connect into an error code instead of an exception, so it can be
  // returned as a Result.
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return FromSystem(ec);
  stream::StreamPtr out = std::make_unique<stream::TcpStream>(std::move(s));
  if (trickle) out = std::make_unique<TrickleStream>(std::move(out), trickle);
  co_return out;
}

// Handshake, send `message`, read it back (the server echoes).
struct EchoResult {
  Error error;
  std::string echoed;
  uint16_t version = 0;
  uint16_t suite = 0;
  uint16_t group = 0;
  std::string alpn;
  bool hrr = false;
  size_t tickets = 0;
  Bytes ocsp;
  int64_t areas_after_echo = 0;  // pooled areas the engine still held once the echo was read
};

EchoResult RunEcho(uint16_t port, std::shared_ptr<ClientConfig> cfg, std::string message = "ping", size_t trickle = 0) {
  // The coroutine captures the parameters by reference. That works because RunTask returns the
  // finished result, so the coroutine is done before this function's parameters go away.
  return kh::testing::RunTask([&]() -> Task<EchoResult> {
    EchoResult out;
    // Taken before the dial, so the later difference counts only what this connection still holds.
    const int64_t areas_before = buf::OutstandingAreas();
    auto s = co_await Dial(port, trickle);
    if (!s) {
      out.error = s.error();
      co_return out;
    }
    Client c(std::move(*s), cfg);
    auto h = co_await c.Handshake();
    if (!h) {
      out.error = h.error();
      co_return out;
    }
    out.version = c.version();
    out.suite = c.cipher_suite();
    out.group = c.server_key_share_group();
    out.alpn = c.negotiated_protocol();
    out.hrr = c.did_hello_retry();
    out.ocsp.assign(c.ocsp_response().begin(), c.ocsp_response().end());
    auto w = co_await c.write(asio::buffer(message));
    if (!w) {
      out.error = w.error();
      co_return out;
    }
    // Sized to the message because ReadFull fills the whole buffer. If the server closes early,
    // the read fails and `error` is set.
    std::string got(message.size(), '\0');
    auto r = co_await stream::ReadFull(c, asio::buffer(got));
    if (!r) out.error = r.error();
    out.echoed = got;
    out.areas_after_echo = buf::OutstandingAreas() - areas_before;
    // Counted only after the echo: in TLS 1.3 tickets arrive after the handshake, so the client
    // meets them while it reads application data.
    out.tickets = c.session_tickets().size();
    (void)co_await c.shutdown_write();
    c.close();
    co_return out;
  }());
}

ServerOptions Server(TestCert cert) {
  ServerOptions o;
  o.cert = std::move(cert);
  return o;
}

TEST(ClientTest, Tls13WithChromeShape) {
  auto opts = Server(pki().Leaf(KeyType::EcP256));
  opts.alpn = {"h2", "http/1.1"};
  TestServer server(opts, testing::EchoSession);
  auto r = RunEcho(server.port(), Config());
  ASSERT_FALSE(r.error) << r.error.String();
  EXPECT_EQ(r.echoed, "ping");
  EXPECT_EQ(r.version, kVersionTLS13);
  EXPECT_EQ(r.alpn, "h2");
  EXPECT_EQ(r.group, group::X25519);  // OpenSSL 3.0 has no ML-KEM: it takes the x25519 share
  server.Join();
  EXPECT_EQ(server.failures(), 0);
}

TEST(ClientTest, Tls13WithFirefoxShape) {
  TestServer server(Server(pki().Leaf(KeyType::EcP256)), testing::EchoSession);
  // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
  // records in each direction.
  auto r = RunEcho(server.port(), Config(FirefoxShape()), std::string(100000, 'x'));
  ASSERT_FALSE(r.error) << r.error.String();
  EXPECT_EQ(r.echoed, std::string(100000, 'x'));
  EXPECT_EQ(r.version, kVersionTLS13);
}

struct SuiteCase {
  const char* name;
  int version;
  KeyType key;
  const char* suites;  // TLS 1.3 suite or TLS 1.2 cipher list
  // Empty leaves the server's signature algorithms at their default; otherwise the server is
  // limited to this list.
  const char* sigalgs;
  uint16_t want_suite;
};

class SuiteTest : public ::testing::TestWithParam<SuiteCase> {};

// Chrome offers neither Ed25519 nor RSA-PSS with PSS keys; a copy of its shape that does
// exercises those verification paths.
ShapePtr WideSignatureShape() {
  Shape s = *ChromeShape();
  // The change is made on the copy; the new algorithms go at the end, so the order of those
  // already in the list stays the same.
  for (auto& e : s.extensions)
    if (e.kind == ExtKind::SignatureAlgorithms) e.values.insert(e.values.end(), {sig::Ed25519, sig::RsaPssPssSha256});
  return std::make_shared<const Shape>(std::move(s));
}

TEST_P(SuiteTest, HandshakesAndEchoes) {
  const auto& c = GetParam();
  auto opts = Server(pki().Leaf(c.key));
  // Setting both bounds to the same value pins the version, so a handshake cannot pass by settling
  // on another one.
  opts.min_version = opts.max_version = c.version;
  // OpenSSL configures TLS 1.3 suites and TLS 1.2 ciphers through separate settings, so the one
  // string goes to the setting that fits the version.
  if (c.version == 0x0304) opts.ciphersuites = c.suites;
  else opts.cipher_list = c.suites;
  if (c.sigalgs[0]) opts.sigalgs = c.sigalgs;
  TestServer server(opts, testing::EchoSession);
  // At 16384 bytes per record at most, 40000 bytes take three or more records, so the record
  // sequence numbers advance under each cipher.
  auto r = RunEcho(server.port(), Config(WideSignatureShape()), std::string(40000, 'a'));
  ASSERT_FALSE(r.error) << r.error.String();
  EXPECT_EQ(r.echoed, std::string(40000, 'a'));
  // Everything read has been delivered: the read buffer and the write area are back in the pool.
  EXPECT_EQ(r.areas_after_echo, 0);
  EXPECT_EQ(r.version, c.version);
  EXPECT_EQ(r.suite, c.want_suite);
}

INSTANTIATE_TEST_SUITE_P(
    Suites, SuiteTest,
    ::testing::Values(
        SuiteCase{"Tls13Aes128", 0x0304, KeyType::EcP256, "TLS_AES_128_GCM_SHA256", "", 0x1301},
        SuiteCase{"Tls13Aes256", 0x0304, KeyType::EcP384, "TLS_AES_256_GCM_SHA384", "", 0x1302},
        SuiteCase{"Tls13ChaCha", 0x0304, KeyType::EcP256, "TLS_CHACHA20_POLY1305_SHA256", "", 0x1303},
        SuiteCase{"Tls13RsaPss", 0x0304, KeyType::Rsa2048, "TLS_AES_128_GCM_SHA256", "rsa_pss_rsae_sha256", 0x1301},
        SuiteCase{"Tls13Ed25519", 0x0304, KeyType::Ed25519, "TLS_AES_128_GCM_SHA256", "", 0x1301},
        SuiteCase{"Tls12EcdsaAes128", 0x0303, KeyType::EcP256, "ECDHE-ECDSA-AES128-GCM-SHA256", "", 0xc02b},
        SuiteCase{"Tls12EcdsaAes256", 0x0303, KeyType::EcP384, "ECDHE-ECDSA-AES256-GCM-SHA384", "", 0xc02c},
        SuiteCase{"Tls12EcdsaChaCha", 0x0303, KeyType::EcP256, "ECDHE-ECDSA-CHACHA20-POLY1305", "", 0xcca9},
        SuiteCase{"Tls12RsaPkcs1", 0x0303, KeyType::Rsa2048, "ECDHE-RSA-AES128-GCM-SHA256", "RSA+SHA256", 0xc02f},
        SuiteCase{"Tls12RsaPss", 0x0303, KeyType::Rsa2048, "ECDHE-RSA-AES256-GCM-SHA384", "rsa_pss_rsae_sha256", 0xc030},
        SuiteCase{"Tls12RsaChaCha", 0x0303, KeyType::Rsa2048, "ECDHE-RSA-CHACHA20-POLY1305", "", 0xcca8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTest, HelloRetryRequestForAnotherGroup) {
  // Chrome offers P-256 and P-384 without shares; Firefox also P-521.
  for (const char* g : {"P-384", "P-521", "P-256"}) {
    auto opts = Server(pki().Leaf(KeyType::EcP256));
    // The server accepts only this group. As the client offers it without a key share, the server
    // has to ask for a second ClientHello, which `hrr` then confirms.
    opts.groups = g;
    TestServer server(opts, testing::EchoSession);
    auto r = RunEcho(server.port(), Config(std::string_view(g) == "P-521" ? FirefoxShape() : ChromeShape()));
    ASSERT_FALSE(r.error) << g << ": " << r.error.String();
    EXPECT_TRUE(r.hrr) << g;
    EXPECT_EQ(r.echoed, "ping");
  }
}

TEST(ClientTest, HandshakeAcrossTinyRecordsAndByteReads) {
  auto opts = Server(pki().Leaf(KeyType::Rsa2048));
  // With 512 bytes per record the 5000-byte echo comes back in at least ten records, and larger
  // handshake messages are split across records too.
  opts.max_send_fragment = 512;
  opts.request_client_cert = true;  // answered with an empty Certificate
  // The count of 3 matches the three dials of the loop below.
  TestServer server(opts, testing::EchoSession, 3);
  // One byte per read splits even the five-byte record header, and seven makes the cuts drift
  // across headers and bodies. Zero makes Dial leave out the wrapper, so the same exchange also
  // runs with ordinary reads.
  for (size_t trickle : {size_t{1}, size_t{7}, size_t{0}}) {
    auto r = RunEcho(server.port(), Config(), std::string(5000, 'q'), trickle);
    ASSERT_FALSE(r.error) << trickle << ": " << r.error.String();
    EXPECT_EQ(r.echoed, std::string(5000, 'q'));
  }
}

TEST(ClientTest, Tls12ClientCertificateRequest) {
  auto opts = Server(pki().Leaf(KeyType::EcP256));
  // Caps the server at TLS 1.2, where the certificate request and the client's answer have their
  // own message flow, separate from the TLS 1.3 case above.
  opts.max_version = 0x0303;
  opts.request_client_cert = true;
  TestServer server(opts, testing::EchoSession);
  auto r = RunEcho(server.port(), Config());
  ASSERT_FALSE(r.error) << r.error.String();
  EXPECT_EQ(r.version, kVersionTLS12);
}

TEST(ClientTest, SessionTicketsAreRead) {
  TestServer server(Server(pki().Leaf(KeyType::EcP256)), testing::EchoSession);
  auto r = RunEcho(server.port(), Config());
  ASSERT_FALSE(r.error) << r.error.String();
  EXPECT_EQ(r.tickets, 2u);  // OpenSSL sends two after a full handshake
}

TEST(ClientTest, StapledOcspResponse) {
  auto opts = Server(pki().Leaf(KeyType::EcP256));
  opts.ocsp_response = {0x30, 0x03, 0x0a, 0x01, 0x00};
  // Both versions are run because the response travels differently: inside the Certificate message
  // in TLS 1.3, in a separate CertificateStatus message in TLS 1.2. The bytes are only compared
  // with what the server was given.
  for (int v : {0x0304, 0x0303}) {
    opts.max_version = v;
    TestServer server(opts, testing::EchoSession);
    auto r = RunEcho(server.port(), Config());
    ASSERT_FALSE(r.error) << r.error.String();
    EXPECT_EQ(r.ocsp, opts.ocsp_response) << v;
  }
}

TEST(ClientTest, KeyUpdateBothWays) {
  // The session returns false at the first step that goes wrong, which the test sees as a server
  // failure. The reads expect exact lengths: 4 for "ping", 5 for "reply".
  auto session = [](SSL* ssl, int) {
    char buf[64];
    if (SSL_read(ssl, buf, sizeof buf) != 4) return false;
    // Ask for the client's update, send data under the new key, then read the client's reply
    // (which must come under the client's new key).
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
    if (SSL_write(ssl, "after", 5) != 5) return false;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n != 5 || std::string(buf, 5) != "reply") return false;
    return SSL_write(ssl, "done", 4) == 4;
  };
  TestServer server(Server(pki().Leaf(KeyType::EcP256)), session);
  // A failing step returns its own word ("handshake", "read", "read2") in place of the echoed
  // text, so the final comparison shows where the exchange stopped.
  auto out = kh::testing::RunTask([&]() -> Task<std::string> {
    auto s = co_await Dial(server.port());
    Client c(std::move(*s), Config());
    if (!(co_await c.Handshake())) co_return "handshake";
    (void)co_await c.write(asio::buffer(std::string("ping")));
    std::string got(5, '\0');
    // The server's key update comes ahead of "after", so this read must process it and switch the
    // receiving key before it can decrypt the five bytes.
    if (!(co_await stream::ReadFull(c, asio::buffer(got)))) co_return "read";
    (void)co_await c.write(asio::buffer(std::string("reply")));
    std::string done(4, '\0');
    if (!(co_await stream::ReadFull(c, asio::buffer(done)))) co_return "read2";
    co_return got + done;
  }());
  EXPECT_EQ(out, "afterdone");
  server.Join();
  EXPECT_EQ(server.failures(), 0);
}

// Once the client has sent one byte: one application record holding `record`, then `raw`, in a
// single write of the socket (what a Vision server does when it switches to the raw socket).
// With `after`, then reads one more record from the client into it (the client's direction may
// still be inside TLS).
bool SendRecordThenRaw(SSL* ssl, int fd, const std::string& record, const std::string& raw,
                       std::string* after = nullptr) {
  char buf[8];
  if (SSL_read(ssl, buf, 1) != 1) return false;
  // Sends the TLS output into memory for one write, so that the sealed record can be joined with
  // the raw bytes before anything reaches the socket.
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* sock = SSL_get_wbio(ssl);
  // SSL_set0_wbio drops the reference to the BIO it replaces. The extra reference keeps the socket
  // BIO alive until it is put back below.
  BIO_up_ref(sock);
  SSL_set0_wbio(ssl, mem);
  if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0) return false;
  char* p = nullptr;
  long n = BIO_get_mem_data(mem, &p);
  // Copied because `p` points into the memory BIO, which is released when the socket BIO is
  // restored.
  std::string wire(p, static_cast<size_t>(n));
  wire += raw;
  SSL_set0_wbio(ssl, sock);
  // send may accept only part of the data, so the loop continues from `off` until the whole buffer
  // is out.
  for (size_t off = 0; off < wire.size();) {
    ssize_t k = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  ::shutdown(fd, SHUT_WR);
  // Only the sending side was shut down, which lets the client's raw reads end; records from the
  // client can still be received and decrypted here.
  if (after) {
    int k = SSL_read(ssl, buf, sizeof buf);
    if (k <= 0) return false;
    after->assign(buf, static_cast<size_t>(k));
  }
  return true;
}

// The Vision switch: the server sends one record and then raw bytes in a single write; the
// plaintext taken out plus the raw input plus what the socket still delivers must be exactly
// what was sent. The client's own direction has not switched yet: what it writes afterwards is
// still sealed by the engine.
TEST(ClientTest, TakePlaintextAndRawInputLoseNothing) {
  const std::string record_text = "inner-tls-record";
  std::string raw(70000, '\0');
  // The bytes depend on their position, so lost, repeated or shifted data shows up as a mismatch.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7 + 3);
  std::string after;
  auto session = [&](SSL* ssl, int fd) { return SendRecordThenRaw(ssl, fd, record_text, raw, &after); };
  auto opts = Server(pki().Leaf(KeyType::EcP256));
  // Without tickets, the first record the client reads after the handshake is the one the session
  // sends.
  opts.tickets = false;
  TestServer server(opts, session);
  auto got = kh::testing::RunTask([&]() -> Task<std::pair<std::string, std::string>> {
    auto s = co_await Dial(server.port());
    Client c(std::move(*s), Config());
    if (!(co_await c.Handshake())) co_return std::pair<std::string, std::string>{};
    (void)co_await c.write(asio::buffer(std::string("g")));
    // Deliberately shorter than the 16-byte record: three bytes come from the read and the other
    // 13 stay in the engine for take_plaintext to hand over.
    std::string first(3, '\0');
    auto n = co_await c.read_some(asio::buffer(first));  // decrypts exactly one record
    first.resize(n ? *n : 0);
    std::string plain = first + buf::ToString(c.take_plaintext());
    // Bytes the engine had already read from the socket but not decrypted. They precede what the
    // socket still holds, so they must be taken first and the socket reads appended to them.
    std::string rest = buf::ToString(c.take_raw_input());
    // The engine is switched off now; the socket beneath delivers the rest.
    stream::Stream* raw_stream = c.lower();
    std::string chunk(65536, '\0');
    while (true) {
      auto k = co_await raw_stream->read_some(asio::buffer(chunk));
      if (!k) break;
      rest.append(chunk.data(), *k);
    }
    // Reading has left TLS, but writing has not. A failed write adds a marker to `rest`, which
    // makes the comparison with `raw` fail.
    if (auto w = co_await c.write(asio::buffer(std::string("x"))); !w) rest += "<write failed>";
    co_return std::pair<std::string, std::string>{plain, rest};
  }());
  EXPECT_EQ(got.first, record_text);
  EXPECT_EQ(got.second.size(), raw.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes.
  EXPECT_TRUE(got.second == raw);
  // The session writes `after`, so it may be read only once the server has been joined.
  server.Join();
  EXPECT_EQ(server.failures(), 0);
  EXPECT_EQ(after, "x");
}

// The same switch through the plain libssl client ("unsafe"): the same interface, nothing lost.
TEST(ClientTest, PlainClientTakeLosesNothing) {
  const std::string record_text = "plain-record";
  const std::string raw(30000, 'r');
  // No `after` is passed, so the session ends once the raw bytes are sent and the client's
  // direction is not tested here.
  auto session = [&](SSL* ssl, int fd) { return SendRecordThenRaw(ssl, fd, record_text, raw); };
  auto opts = Server(pki().Leaf(KeyType::EcP256));
  opts.tickets = false;
  TestServer server(opts, session);
  auto got = kh::testing::RunTask([&]() -> Task<std::pair<std::string, std::string>> {
    auto s = co_await Dial(server.port());
    PlainClientSettings ps;
    ps.server_name = "example.test";
    ps.roots = pki().roots;
    PlainClient c(std::move(*s), ps);
    if (!(co_await c.Handshake())) co_return std::pair<std::string, std::string>{};
    (void)co_await c.write(asio::buffer(std::string("g")));
    // Four of the record's 12 bytes are read here, and take_plaintext must return the remaining
    // eight.
    std::string first(4, '\0');
    auto n = co_await c.read_some(asio::buffer(first));
    first.resize(n ? *n : 0);
    std::string plain = first + buf::ToString(c.take_plaintext());
    std::string rest = buf::ToString(c.take_raw_input());
    std::string chunk(65536, '\0');
    while (true) {
      auto k = co_await c.lower()->read_some(asio::buffer(chunk));
      if (!k) break;
      rest.append(chunk.data(), *k);
    }
    co_return std::pair<std::string, std::string>{plain, rest};
  }());
  EXPECT_EQ(got.first, record_text);
  EXPECT_EQ(got.second.size(), raw.size());
  EXPECT_TRUE(got.second == raw);
}

TEST(ClientTest, WrongNameFailsWithBadCertificateAlert) {
  // The issuer is trusted and only the name differs, so the failure can come from nothing but the
  // name check.
  TestServer server(Server(pki().Leaf(KeyType::EcP256, {"other.test"})), testing::EchoSession);
  auto r = RunEcho(server.port(), Config());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.String(), "transport/internet/tls: x509: certificate is not valid for example.test");
  server.Join();
  // Shows that the client told the peer why it stopped: the server's one error must name the
  // alert.
  ASSERT_EQ(server.errors().size(), 1u);
  EXPECT_NE(server.errors()[0].find("bad certificate"), std::string::npos) << server.errors()[0];
}

TEST(ClientTest, UntrustedIssuerFails) {
  // A second CA that is missing from the client's roots. It signs a leaf as usual, so the chain
  // fails for want of a known issuer.
  auto other_ca = MakeCert({.dns_names = {}, .ca = true, .common_name = "Other CA"});
  TestServer server(Server(MakeCert({}, &other_ca)), testing::EchoSession);
  auto r = RunEcho(server.port(), Config());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.String(), "transport/internet/tls: x509: unable to get local issuer certificate");
}

TEST(ClientTest, VerifyCallbackSeesChainAndCanRefuse) {
  TestServer server(Server(pki().Leaf(KeyType::EcP256)), testing::EchoSession, 2);
  size_t seen = 0;
  auto out = kh::testing::RunTask([&]() -> Task<std::string> {
    auto cfg = Config();
    // Turns off the built-in check, leaving the callback alone to decide.
    cfg->verify_certificates = false;
    auto s = co_await Dial(server.port());
    Client c(std::move(*s), cfg);
    c.set_verify_callback([&](std::span<const Bytes> chain) -> Result<void> {
      seen = chain.size();
      return Error::New("test", "refused by callback");
    });
    auto h = co_await c.Handshake();
    co_return h ? std::string("ok") : h.error().String();
  }());
  EXPECT_EQ(out, "test: refused by callback");
  // The server presents only the leaf, as the CA signed it directly, so the callback sees one
  // certificate.
  EXPECT_EQ(seen, 1u);
}

TEST(ClientTest, HelloHookRewritesSessionIdBeforeSending) {
  Bytes seen_sid;
  testing::ScriptedPeer peer([&](ByteView rec) {
    // Skips the 5-byte record header, then 39 bytes of the hello: 4 of handshake header, 2 of
    // version, 32 of random and 1 of session ID length. The next 32 bytes are the session ID.
    seen_sid.assign(rec.begin() + 5 + 39, rec.begin() + 5 + 39 + 32);
    return Bytes{21, 3, 3, 0, 2, 2, 40};  // handshake_failure
  });
  Bytes hook_sid;
  auto err = kh::testing::RunTask([&]() -> Task<std::string> {
    auto s = co_await Dial(peer.port());
    Client c(std::move(*s), Config());
    c.set_hello_hook([&](HelloMutation& m) -> Result<void> {
      EXPECT_EQ(m.key_shares->size(), 2u);  // X25519MLKEM768 and x25519 exist already
      for (size_t i = 0; i < m.session_id.size(); ++i) m.session_id[i] = static_cast<uint8_t>(i);
      hook_sid.assign(m.session_id.begin(), m.session_id.end());
      return Ok();
    });
    auto h = co_await c.Handshake();
    // raw_client_hello starts at the handshake header, without the record header, so the session
    // ID lies at 39 to 71. Comparing both copies shows that the hook's change reached the stored
    // hello as well as the wire.
    EXPECT_EQ(Bytes(c.raw_client_hello().begin() + 39, c.raw_client_hello().begin() + 71), hook_sid);
    co_return h.error().String();
  }());
  EXPECT_EQ(err, "transport/internet/tls: remote error: tls: handshake failure");
  EXPECT_EQ(seen_sid, hook_sid);
}

// A ServerHello that selects TLS 1.2 with the downgrade sentinel in its random.
TEST(ClientTest, DowngradeSentinelIsRefused) {
  testing::ScriptedPeer peer([](ByteView) {
    Bytes sh;
    Writer w(sh);
    w.u8(22);
    w.u16(0x0303);
    // Open reserves a length field that Close fills in later. The message body is nested in the
    // record, so it is closed first and the record's length then covers it.
    size_t rec = w.Open(2);
    w.u8(2);
    size_t body = w.Open(3);
    w.u16(0x0303);
    // 24 filler bytes and the 8-byte marker make up the 32-byte random. The marker's length is
    // given explicitly and includes its final 0x01 byte.
    Bytes random(24, 7);
    w.bytes(random);
    w.bytes(std::string_view("DOWNGRD\x01", 8));
    w.u8(0);
    w.u16(0xc02b);
    w.u8(0);
    w.Close(body);
    w.Close(rec);
    return sh;
  });
  auto r = RunEcho(peer.port(), Config());
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.String().find("downgrade attempt detected"), std::string::npos);
  // The engine answered with an illegal_parameter alert.
  Bytes after = peer.received_after_hello();
  EXPECT_EQ(after, (Bytes{21, 3, 3, 0, 2, 2, 47}));
}

TEST(ClientTest, GarbageInsteadOfServerHello) {
  testing::ScriptedPeer peer([](ByteView) {
    // The first byte is "H" (0x48), whereas a handshake record begins with 22, so the engine can
    // refuse the reply from its header.
    std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
    return Bytes(http.begin(), http.end());
  });
  auto r = RunEcho(peer.port(), Config());
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.String().find("first record does not look like a TLS handshake"), std::string::npos);
}

TEST(ClientTest, KeyLogIsPrivateAndHasTheSecrets) {
  // The key log is kept in the log directory: a private one for this test.
  char dir[] = "/tmp/kh-keylog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("vela.location.log", dir, 1);
  std::string path = std::string(dir) + "/keys.log";
  TestServer server(Server(pki().Leaf(KeyType::EcP256)), testing::EchoSession);
  auto cfg = Config();
  cfg->key_log = *KeyLog::Open(path);
  auto r = RunEcho(server.port(), cfg);
  ASSERT_FALSE(r.error) << r.error.String();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits; st_mode also holds the file type. Just the owner may
  // read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The trailing space makes the whole label match, not merely the beginning of a longer one.
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                            "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "})
    EXPECT_NE(all.find(label), std::string::npos) << label;
  // The file has to go first, since rmdir removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(dir);
  ::unsetenv("vela.location.log");
}

TEST(ClientTest, EveryFingerprintCompletesAHandshake) {
  auto opts = Server(pki().Leaf(KeyType::EcP256));
  auto names = AllFingerprintNames();
  // Sized to the number of names: either branch of the loop dials once per name.
  TestServer server(opts, testing::EchoSession, static_cast<int>(names.size()));
  for (auto name : names) {
    auto fp = LookupFingerprint(name);
    ASSERT_TRUE(fp.found) << name;
    if (!fp.shape) {
      // The plain-client entries: served by libssl, not by this engine.
      auto r = RunEcho(server.port(), Config(ChromeShape()));
      ASSERT_FALSE(r.error) << name;
      continue;
    }
    auto r = RunEcho(server.port(), Config(fp.shape));
    ASSERT_FALSE(r.error) << name << ": " << r.error.String();
    EXPECT_EQ(r.echoed, "ping") << name;
  }
}

TEST(ClientTest, RecordLayerUnusableBeforeHandshake) {
  TestServer server(Server(pki().Leaf(KeyType::EcP256)), testing::EchoSession);
  auto out = kh::testing::RunTask([&]() -> Task<std::string> {
    auto s = co_await Dial(server.port());
    Client c(std::move(*s), Config());
    // No handshake has run, so there are no keys to seal with; the write must return an error and
    // not send the byte in the clear.
    auto w = co_await c.write(asio::buffer(std::string("x")));
    c.close();
    co_return w.error().String();
  }());
  EXPECT_EQ(out, "transport/internet/tls: tls: handshake not complete");
}

}  // namespace
}  // namespace kh::tls
