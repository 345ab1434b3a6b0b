// The engine against real servers on loopback: openssl s_server, gnutls-serv and nginx with
// HTTP/2; tshark decrypts a recorded session with the engine's key log.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"
#include "core/transport/internet/tls/testing/pcap.h"
#include "core/transport/internet/tls/testing/pki.h"
#include "core/transport/internet/tls/testing/process.h"

namespace kh::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FreePort;
using testing::Process;

const testing::ScriptPki& pki() { return testing::ScriptPki::Get(); }

// A file that can't be opened gives an empty string, so a missing server log doesn't disturb a
// failure message.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The connection goes to the loopback address, so the server name has to be set here by hand. Only
// the test root is loaded, which is why the servers below are given the intermediate certificate
// to send along with the leaf.
std::shared_ptr<ClientConfig> Config(ShapePtr shape = ChromeShape()) {
  auto c = std::make_shared<ClientConfig>();
  c->shape = std::move(shape);
  c->server_name = "leaf.test";
  c->roots = *TrustStore::FromPem({ReadText(pki().Path("root.pem"))}, false);
  return c;
}

// Tries up to 100 times with 50 ms between attempts, so it gives up after about 5 seconds when
// connections are refused at once. With `record` set, the recorder sits below the TLS client and
// sees the encrypted bytes; the vector must outlive the returned stream.
Task<Result<stream::StreamPtr>> Dial(uint16_t port, std::vector<testing::Segment>* record = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  // The server may still be starting: retry for a while.
  for (int i = 0; i < 100; ++i) {
    // Each attempt gets a new socket, so nothing is carried over from a failed connect.
    asio::ip::tcp::socket s(ex);
    // as_tuple delivers a refused connection as an error code; without it the await would throw
    // and end the retries.
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      stream::StreamPtr out = std::make_unique<stream::TcpStream>(std::move(s));
      if (record) out = std::make_unique<testing::RecordingStream>(std::move(out), record);
      co_return out;
    }
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return Error::New("test", "server did not come up");
}

// Searches all the text received so far, so a needle split over two reads is still found. Reaching
// `limit` also ends the loop and returns success without the needle, so a caller that depends on
// it has to look at the result. On a read error the partial text is dropped.
Task<Result<std::string>> ReadUntil(stream::Stream& s, std::string needle, size_t limit = 1 << 20) {
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos && got.size() < limit) {
    auto n = co_await s.read_some(asio::buffer(buf));
    if (!n) co_return n.error();
    got.append(buf, *n);
  }
  co_return got;
}

// An empty `error` means the exchange succeeded. `error` must stay the first member, because the
// early returns in Exchange fill it by position.
struct Outcome {
  std::string error;
  std::string reply;
  uint16_t version = 0;
  uint16_t suite = 0;
  bool hrr = false;
  size_t tickets = 0;
  Bytes ocsp;
  std::string alpn;
  bool compressed = false;
  size_t max_fragment = 0;
};

// Connects, sends `send`, reads until `expect` shows up.
Outcome Exchange(uint16_t port, std::shared_ptr<ClientConfig> cfg, std::string send, std::string expect,
                 std::vector<testing::Segment>* record = nullptr) {
  // The lambda is a coroutine that reaches its captures through the closure object. Closure and
  // captured locals live until RunTask returns, so the task must be finished by then.
  return kh::testing::RunTask([&]() -> Task<Outcome> {
    Outcome o;
    auto s = co_await Dial(port, record);
    if (!s) co_return Outcome{s.error().String()};
    Client c(std::move(*s), cfg);
    auto h = co_await c.Handshake();
    if (!h) co_return Outcome{h.error().String()};
    o.version = c.version();
    o.suite = c.cipher_suite();
    o.hrr = c.did_hello_retry();
    // Copied out, because the client is destroyed when this coroutine ends.
    o.ocsp.assign(c.ocsp_response().begin(), c.ocsp_response().end());
    o.alpn = c.negotiated_protocol();
    o.compressed = c.certificate_was_compressed();
    o.max_fragment = c.max_fragment();
    auto w = co_await c.write(asio::buffer(send));
    if (!w) co_return Outcome{w.error().String()};
    auto r = co_await ReadUntil(c, expect);
    // A failed read keeps the negotiated values gathered above, while the earlier failures return
    // an Outcome that holds only the error.
    if (!r) o.error = r.error().String();
    else o.reply = *r;
    // Counted after the reply: TLS 1.3 tickets arrive after the handshake and are picked up while
    // application data is being read.
    o.tickets = c.session_tickets().size();
    c.close();
    co_return o;
  }());
}

// `leaf` selects the certificate and key pair, such as "leaf" or "rsa". With -naccept 1 the server
// ends after one connection, so the tests wait for its ACCEPT output; a trial connection would use
// up the only one.
std::vector<std::string> SServer(uint16_t port, const std::string& leaf, std::vector<std::string> extra) {
  std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", pki().Path(leaf + ".pem"), "-key", pki().Path(leaf + ".key"),
                                "-cert_chain", pki().Path("inter.pem"), "-naccept", "1"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// `name` becomes the suffix of the test name, so it may hold only characters googletest accepts
// there. `want_version` is the wire value: 0x0304 for TLS 1.3, 0x0303 for TLS 1.2.
struct SServerCase {
  const char* name;
  std::string leaf;
  std::vector<std::string> args;
  uint16_t want_version;
  bool want_hrr;
};

class OpenSslServerTest : public ::testing::TestWithParam<SServerCase> {};

TEST_P(OpenSslServerTest, ReverseEcho) {
  ASSERT_TRUE(pki().ok());
  const auto& c = GetParam();
  uint16_t port = FreePort();
  auto args = c.args;
  args.push_back("-rev");
  Process server(SServer(port, c.leaf, args));
  ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
  // With -rev the server sends each line back reversed, so the reply shows that it decrypted the
  // text and that the client can read what it encrypted in turn.
  auto o = Exchange(port, Config(), "keelhaven\n", "nevahleek");
  EXPECT_EQ(o.error, "") << server.output();
  EXPECT_NE(o.reply.find("nevahleek"), std::string::npos);
  EXPECT_EQ(o.version, c.want_version);
  EXPECT_EQ(o.hrr, c.want_hrr);
}

// The P-384 case is the only one to expect a retry: the server accepts just that group, so it must
// ask for a new share when the first hello brings none for it. SmallFragments spreads handshake
// messages over several records. The -verify cases request a client certificate without insisting
// on one, and Config sets none, so the handshake must complete without it.
INSTANTIATE_TEST_SUITE_P(
    Peers, OpenSslServerTest,
    ::testing::Values(SServerCase{"Tls13", "leaf", {"-tls1_3"}, 0x0304, false},
                      SServerCase{"Tls13ChaCha", "leaf", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, 0x0304, false},
                      SServerCase{"Tls13HelloRetry", "leaf", {"-tls1_3", "-groups", "P-384"}, 0x0304, true},
                      SServerCase{"Tls13Rsa", "rsa", {"-tls1_3"}, 0x0304, false},
                      SServerCase{"Tls13RsaPss", "rsa", {"-tls1_3", "-sigalgs", "rsa_pss_rsae_sha384"}, 0x0304, false},
                      SServerCase{"Tls12Ecdsa", "leaf", {"-tls1_2"}, 0x0303, false},
                      SServerCase{"Tls12Rsa", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, 0x0303, false},
                      SServerCase{"Tls12RsaPkcs1", "rsa", {"-tls1_2", "-sigalgs", "RSA+SHA384"}, 0x0303, false},
                      SServerCase{"Tls12ChaCha", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, 0x0303, false},
                      SServerCase{"SmallFragments", "rsa", {"-tls1_3", "-max_send_frag", "512"}, 0x0304, false},
                      SServerCase{"ClientCertificateRequest", "leaf", {"-tls1_3", "-verify", "1"}, 0x0304, false},
                      SServerCase{"Tls12ClientCertificateRequest", "leaf", {"-tls1_2", "-verify", "1"}, 0x0303, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenSslServerPeer, TicketsAndStapledOcsp) {
  ASSERT_TRUE(pki().ok());
  // Both versions are run because the stapled response travels differently: in an extension of the
  // certificate entry in TLS 1.3, in a separate CertificateStatus message in TLS 1.2.
  for (const char* v : {"-tls1_3", "-tls1_2"}) {
    uint16_t port = FreePort();
    Process server(SServer(port, "leaf", {v, "-rev", "-status_file", pki().Path("ocsp.der")}));
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
    auto o = Exchange(port, Config(), "abc\n", "cba");
    ASSERT_EQ(o.error, "") << server.output();
    std::ifstream f(pki().Path("ocsp.der"), std::ios::binary);
    Bytes want((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(o.ocsp, want) << v;
    // Converted to std::string because comparing two char pointers would compare addresses.
    if (std::string(v) == "-tls1_3") EXPECT_GE(o.tickets, 1u);
  }
}

// s_server turns a line "K" on its standard input into a KeyUpdate that asks for ours.
TEST(OpenSslServerPeer, KeyUpdate) {
  ASSERT_TRUE(pki().ok());
  uint16_t port = FreePort();
  // Without -rev the server prints what it receives and sends its standard input to the client,
  // which lets the test drive both directions.
  Process server(SServer(port, "leaf", {"-tls1_3"}));
  ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
  auto result = kh::testing::RunTask([&]() -> Task<std::string> {
    auto s = co_await Dial(port);
    if (!s) co_return s.error().String();
    Client c(std::move(*s), Config());
    if (auto h = co_await c.Handshake(); !h) co_return h.error().String();
    (void)co_await c.write(asio::buffer(std::string("before\n")));
    // Seeing this line shows that the connection works under the first keys before the update is
    // triggered.
    if (!server.WaitFor("before")) co_return "server did not see the first line";
    server.Write("K\n");
    // s_server reads its input in blocks and takes a block that starts with "K" as the command
    // (its own report of it is buffered): give it a moment before the next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.Write("from-server\n");
    // This line is sent after the KeyUpdate, so reading it needs the new receive keys. The counter
    // is checked only afterwards, because the client handles the KeyUpdate while reading.
    auto got = co_await ReadUntil(c, "from-server");
    if (!got) co_return got.error().String();
    if (c.key_updates_received() != 1) co_return "no KeyUpdate received";
    (void)co_await c.write(asio::buffer(std::string("after-update\n")));
    // The server asked for our update too, so it can read this line only if the client announced
    // its own update and then switched its sending keys.
    if (!server.WaitFor("after-update")) co_return "server could not read after the key update";
    c.close();
    co_return "ok";
  }());
  EXPECT_EQ(result, "ok") << server.output();
}

// gnutls-serv: the browser shapes against another TLS stack, and its record size limit.
// (Debian's GnuTLS 3.7.9 is built without certificate compression; that path is covered by
// the mini server of tls_engine_test.)
struct GnutlsCase {
  // Cases that stop after `args` expect TLS 1.3, an uncompressed certificate and full-size records
  // of 16384 bytes (2^14, the plaintext limit of a TLS record).
  const char* name;
  const char* fingerprint;
  std::vector<std::string> args;
  uint16_t want_version = 0x0304;
  bool want_compressed = false;
  size_t want_max_fragment = 16384;
};

class GnutlsServerTest : public ::testing::TestWithParam<GnutlsCase> {};

TEST_P(GnutlsServerTest, Echo) {
  ASSERT_TRUE(pki().ok());
  if (!testing::HaveProgram("gnutls-serv")) GTEST_SKIP() << "gnutls-serv not installed";
  const auto& c = GetParam();
  uint16_t port = FreePort();
  std::vector<std::string> args = {"gnutls-serv", "--echo", "-p", std::to_string(port),
                                   "--x509certfile", pki().Path("chain.pem"), "--x509keyfile", pki().Path("leaf.key")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Process server(args);
  ASSERT_TRUE(server.WaitFor("listening")) << server.output();
  // 30001 bytes don't fit in one record: they take at least 2 at a limit of 16384 and at least 30
  // at 1024, so the write has to be split.
  std::string big(30000, 'z');
  big += "\n";
  // The expected text leaves out the newline, so the match doesn't depend on how the server ends
  // its line.
  auto o = Exchange(port, Config(LookupFingerprint(c.fingerprint).shape), big, std::string(30000, 'z'));
  EXPECT_EQ(o.error, "") << server.output();
  EXPECT_EQ(o.version, c.want_version);
  EXPECT_EQ(o.compressed, c.want_compressed);
  EXPECT_EQ(o.max_fragment, c.want_max_fragment);
}

// In the record size case the server announces 1025; without the content type byte 1024 remain for
// data, which is the expected fragment size.
INSTANTIATE_TEST_SUITE_P(
    Peers, GnutlsServerTest,
    ::testing::Values(GnutlsCase{"Chrome", "chrome", {}},
                      GnutlsCase{"Firefox", "firefox", {}},
                      // GnuTLS announces its limit plus the TLS 1.3 content type byte.
                      GnutlsCase{"FirefoxRecordSizeLimit", "firefox", {"--recordsize=1024"}, 0x0304, false, 1024},
                      GnutlsCase{"Safari", "safari", {}},
                      GnutlsCase{"Tls12", "chrome", {"--priority=NORMAL:-VERS-TLS1.3"}, 0x0303}),
    [](const auto& info) { return std::string(info.param.name); });

// nginx with HTTP/2: ALPN h2, then a GET through a hand-made HTTP/2 exchange.
TEST(NginxPeer, Http2Get) {
  ASSERT_TRUE(pki().ok());
  if (!testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("kh_nginx_" + std::to_string(::getpid()));
  // Creates `logs` as well, because nginx opens its error log there but doesn't create the
  // directory.
  fs::create_directories(dir / "logs");
  uint16_t port = FreePort();
  {
    // The stream is closed at the end of this block, so the whole configuration is on disk before
    // nginx starts.
    std::ofstream conf(dir / "nginx.conf");
    // With daemon and master process off, nginx stays a single foreground process that `server`
    // can stop. The temporary paths are moved into the test directory so that nginx needs no write
    // access to its default ones.
    conf << "daemon off; master_process off; pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs/error.log").string() << " info;\n"
         << "events { worker_connections 64; }\n"
         << "http { access_log off; client_body_temp_path " << dir.string() << "/body;\n"
         << " proxy_temp_path " << dir.string() << "/proxy; fastcgi_temp_path " << dir.string() << "/fcgi;\n"
         << " uwsgi_temp_path " << dir.string() << "/uwsgi; scgi_temp_path " << dir.string() << "/scgi;\n"
         << " server { listen 127.0.0.1:" << port << " ssl http2;\n"
         << "  ssl_certificate " << pki().Path("chain.pem") << "; ssl_certificate_key " << pki().Path("leaf.key") << ";\n"
         << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "  location / { return 200 \"keelhaven-h2\"; } } }\n";
  }
  // There is no wait for a ready message here; the retries in Dial cover the startup.
  Process server({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  auto result = kh::testing::RunTask([&]() -> Task<std::string> {
    auto s = co_await Dial(port);
    if (!s) co_return s.error().String();
    Client c(std::move(*s), Config());
    if (auto h = co_await c.Handshake(); !h) co_return h.error().String();
    // The request below is raw HTTP/2, so it makes sense only once the server has chosen h2.
    if (c.negotiated_protocol() != "h2") co_return "ALPN: " + c.negotiated_protocol();
    // Preface, empty SETTINGS, HEADERS (GET https leaf.test /) with END_STREAM | END_HEADERS.
    std::string req = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The explicit length is needed because the frame header holds zero bytes, which would
    // otherwise end the string. It reads: length 0, type 4 (SETTINGS), no flags, stream 0.
    req += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    // HPACK: three static table entries for GET, https and "/", then a literal :authority value of
    // 9 bytes, 14 bytes in all. The `l` ends the \x09 escape; a name starting with a hex digit
    // would be swallowed by it, so the literal would have to be split.
    std::string block = "\x82\x87\x84\x41\x09leaf.test";
    // The 24-bit length is two zero bytes plus one byte of block size, so the block must stay
    // below 256 bytes. Type 1 is HEADERS, flags 5 are END_STREAM (1) and END_HEADERS (4), and the
    // stream is 1.
    req += std::string("\x00\x00", 2) + static_cast<char>(block.size()) + "\x01\x05" + std::string("\x00\x00\x00\x01", 4);
    req += block;
    (void)co_await c.write(asio::buffer(req));
    // Header fields may be compressed, but DATA frames carry the body as it is, so the text can be
    // found without parsing frames.
    auto got = co_await ReadUntil(c, "keelhaven-h2");
    if (!got) co_return got.error().String();
    c.close();
    co_return "ok";
  }());
  EXPECT_EQ(result, "ok") << server.output() << ReadText((dir / "logs/error.log").string());
  // nginx is stopped before its directory is removed, so it no longer writes there. The failure
  // message above has read the error log by then.
  server.Stop();
  fs::remove_all(dir);
}

// tshark decrypts a recorded session with the engine's key log: an independent check of the
// key schedule and the record layer, for TLS 1.3 and TLS 1.2.
TEST(TsharkPeer, DecryptsWithKeyLog) {
  ASSERT_TRUE(pki().ok());
  if (!testing::HaveProgram("tshark")) GTEST_SKIP() << "tshark not installed";
  for (const char* v : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(v);
    fs::path dir = fs::temp_directory_path() / ("kh_tshark_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Limits the directory to its owner, because the key log in it holds the secrets of the
    // session.
    fs::permissions(dir, fs::perms::owner_all);
    uint16_t port = FreePort();
    // With -www the server answers a GET with an HTML status page, which gives tshark an HTTP
    // request and response to find.
    Process server(SServer(port, "leaf", {v, "-www"}));
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.output();
    auto cfg = Config();
    ::setenv("vela.location.log", dir.c_str(), 1);  // the key log is kept in the log directory
    // Opened after the log directory variable has been pointed at `dir`, because the log has to
    // lie in that directory.
    cfg->key_log = *KeyLog::Open((dir / "keys.log").string());
    std::vector<testing::Segment> segments;
    // Reading up to the closing tag makes sure the capture holds the response through the end of
    // the page.
    auto o = Exchange(port, cfg, "GET /keelhaven-marker HTTP/1.0\r\n\r\n", "</HTML>", &segments);
    ASSERT_EQ(o.error, "") << server.output();
    // Gives up the config's hold on the key log before tshark reads the file.
    cfg->key_log.reset();
    ASSERT_TRUE(testing::WritePcap((dir / "s.pcap").string(), segments));
    // Prints only the request URI and the response code of HTTP messages. Body reassembly is off,
    // so the response is reported from its headers without waiting for a complete body.
    Process tshark({"tshark", "-r", (dir / "s.pcap").string(), "-o", "tls.keylog_file:" + (dir / "keys.log").string(),
                    "-o", "http.desegment_body:FALSE", "-Y", "http", "-T", "fields", "-e", "http.request.uri", "-e", "http.response.code"});
    // The URI proves that client-to-server records were decrypted; the 200 below proves the same
    // for the other direction, which uses different keys.
    EXPECT_TRUE(tshark.WaitFor("/keelhaven-marker", std::chrono::seconds(60))) << tshark.output();
    EXPECT_TRUE(tshark.WaitFor("200", std::chrono::seconds(10))) << tshark.output();
    ::unsetenv("vela.location.log");
    // Both rounds use the same path, so the removal gives the second one a fresh directory.
    // Setting KH_KEEP_TSHARK keeps the capture and key log for inspection.
    if (!std::getenv("KH_KEEP_TSHARK")) fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace kh::tls
