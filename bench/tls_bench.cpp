// The TLS engine against a local OpenSSL server, each figure beside OpenSSL libssl as a client
// against the same server in the same run: handshakes per second (the Chrome shape with its
// X25519MLKEM768 share, and a shape with x25519 alone, against libssl's default client) and bulk
// throughput both ways with AES-128-GCM and ChaCha20-Poly1305. Reports only; asserts nothing.
//
// Usage: tls_bench [handshakes, default 300] [megabytes per transfer, default 256]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"
#include "core/transport/internet/tls/testing/test_server.h"

namespace {

using namespace kh;
namespace tt = kh::tls::testing;
using namespace kh::tls;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

size_t g_handshakes = 300;
size_t g_megabytes = 256;
// 16384 bytes is the largest plaintext a TLS record may carry, so each server write of this size
// fills one record.
constexpr size_t kChunk = 16384;

// Takes a start point and reads the clock itself, so the measured span ends at the call; callers
// therefore call it before any teardown they want left out.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The ratio is value over baseline, so above 1.00x means faster than the baseline. A row that
// passes its own value as the baseline prints 1.00x.
void Row(const std::string& name, double value, const char* unit, double baseline, const char* baseline_name) {
  std::printf("  %-46s %10.1f %-6s %6.2fx %s\n", name.c_str(), value, unit, value / baseline, baseline_name);
}

// Built on first use and kept for the whole run. The server certificates are signed by it and both
// clients trust it, so it has to be the same object everywhere; the static also keeps `&Ca()`
// valid.
tt::TestCert& Ca() {
  static tt::TestCert ca = tt::MakeCert({.dns_names = {}, .ca = true, .common_name = "Bench CA"});
  return ca;
}

std::shared_ptr<ClientConfig> EngineConfig(ShapePtr shape) {
  auto c = std::make_shared<ClientConfig>();
  c->shape = std::move(shape);
  c->server_name = "bench.test";
  c->roots = *TrustStore::FromPem({Ca().cert_pem()}, false);
  return c;
}

// The caller owns the context and releases it with SSL_CTX_free.
SSL_CTX* LibsslClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The store takes its own reference to the certificate, so freeing the context leaves the shared
  // CA intact.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), Ca().cert.get());
  // Without this a libssl client completes the handshake even when the chain does not verify, and
  // the baseline would not be held to the check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  return fd;
}

// SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and the caller closes it
// afterwards.
SSL* LibsslConnect(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // This only sends the name to the server. The next call is what makes verification compare it
  // with the certificate, so both are needed.
  SSL_set_tlsext_host_name(ssl, "bench.test");
  SSL_set1_host(ssl, "bench.test");
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "tls_bench: libssl handshake failed\n");
    std::exit(1);
  }
  return ssl;
}

// Makes a fresh leaf certificate on each call. Its one DNS name must stay equal to the name both
// clients ask for, or verification fails. A null `suite` keeps the default cipher suites.
tt::ServerOptions ServerOptions(const char* suite) {
  tt::ServerOptions o;
  o.cert = tt::MakeCert({.dns_names = {"bench.test"}}, &Ca());
  o.tickets = false;
  if (suite) o.ciphersuites = suite;
  return o;
}

// --- handshakes ---------------------------------------------------------------------------------

double EngineHandshakes(ShapePtr shape) {
  // The session callback returns at once, so a connection carries no application data beyond the
  // handshake.
  tt::TestServer server(ServerOptions(nullptr), [](SSL*, int) { return true; }, static_cast<int>(g_handshakes));
  auto cfg = EngineConfig(std::move(shape));
  asio::io_context io;
  // The clock starts once the server, certificate and config exist. Each round then counts the TCP
  // connect, the handshake and the close, one connection after another: 300 rounds in 0.5 s give
  // 600 hs/s.
  auto start = Clock::now();
  // The lambda is called on the spot, and its closure lives only until the end of this statement.
  // The coroutine reaches its captures through that closure, so it must finish inside RunTask.
  kh::testing::RunTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < g_handshakes; ++i) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect({asio::ip::address_v4::loopback(), server.port()}, asio::use_awaitable);
      stream::StreamPtr tcp = std::make_unique<stream::TcpStream>(std::move(s));
      Client c(std::move(tcp), cfg);
      if (!co_await c.Handshake()) std::exit(1);
      c.close();
    }
  }());
  return static_cast<double>(g_handshakes) / Seconds(start);
}

// Mirrors the engine's loop with blocking calls: one context serves all rounds, while each round
// gets a new socket and a new SSL object.
double LibsslHandshakes() {
  tt::TestServer server(ServerOptions(nullptr), [](SSL*, int) { return true; }, static_cast<int>(g_handshakes));
  SSL_CTX* ctx = LibsslClientContext();
  auto start = Clock::now();
  for (size_t i = 0; i < g_handshakes; ++i) {
    int fd = Connect(server.port());
    SSL* ssl = LibsslConnect(ctx, fd);
    SSL_free(ssl);
    ::close(fd);
  }
  // Taken before the context is freed, so that teardown stays out of the rate.
  double rate = static_cast<double>(g_handshakes) / Seconds(start);
  SSL_CTX_free(ctx);
  return rate;
}

// --- bulk ---------------------------------------------------------------------------------------

// The server sends `bytes` (download) or reads until the client closes (upload).
tt::ServerSession BulkSession(bool download, size_t bytes) {
  // Captured by value because the returned callback runs after this function's parameters are
  // gone.
  return [download, bytes](SSL* ssl, int) {
    std::string buf(kChunk, 'x');
    if (download) {
      // Sends whole chunks only. A size in MiB divides evenly: 256 MiB is 16384 writes of 16 KiB.
      for (size_t sent = 0; sent < bytes; sent += kChunk)
        if (SSL_write(ssl, buf.data(), static_cast<int>(kChunk)) <= 0) return false;
      return true;
    }
    // SSL_read returns zero or less on a clean close and on an error alike, so either one ends the
    // upload session.
    while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    return true;
  };
}

// Returns MiB per second for one transfer over one connection. The handshake is finished before
// the clock starts, so it does not weigh on the figure.
double EngineBulk(const char* suite, bool download) {
  const size_t bytes = g_megabytes << 20;
  tt::TestServer server(ServerOptions(suite), BulkSession(download, bytes));
  auto cfg = EngineConfig(ChromeShape());
  asio::io_context io;
  double seconds = 0;
  kh::testing::RunTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    co_await s.async_connect({asio::ip::address_v4::loopback(), server.port()}, asio::use_awaitable);
    stream::StreamPtr tcp = std::make_unique<stream::TcpStream>(std::move(s));
    Client c(std::move(tcp), cfg);
    if (!co_await c.Handshake()) std::exit(1);
    std::string buf(64 * 1024, 'y');
    auto start = Clock::now();
    if (download) {
      // A read may return fewer bytes than the buffer holds, so progress is counted in bytes
      // received rather than in calls.
      size_t got = 0;
      while (got < bytes) {
        auto n = co_await c.read_some(asio::buffer(buf));
        if (!n) std::exit(1);
        got += *n;
      }
    } else {
      // 64 KiB divides a MiB evenly, so the loop sends exactly `bytes`: 256 MiB takes 4096 writes.
      for (size_t sent = 0; sent < bytes; sent += buf.size())
        if (!co_await c.write(asio::buffer(buf))) std::exit(1);
      (void)co_await c.shutdown_write();
    }
    // For an upload this is the time until the client has written everything and ended its side,
    // not until the server has read the last byte. The libssl variant stops its clock at the same
    // point.
    seconds = Seconds(start);
    c.close();
  }());
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

double LibsslBulk(const char* suite, bool download) {
  const size_t bytes = g_megabytes << 20;
  tt::TestServer server(ServerOptions(suite), BulkSession(download, bytes));
  SSL_CTX* ctx = LibsslClientContext();
  int fd = Connect(server.port());
  SSL* ssl = LibsslConnect(ctx, fd);
  std::string buf(64 * 1024, 'y');
  auto start = Clock::now();
  if (download) {
    size_t got = 0;
    while (got < bytes) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
  } else {
    for (size_t sent = 0; sent < bytes; sent += buf.size())
      if (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) <= 0) std::exit(1);
    // Sends the TLS close_notify before the TCP half-close below; the server's read loop ends on
    // it.
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
  double seconds = Seconds(start);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_handshakes = static_cast<size_t>(std::atol(argv[1]));
  if (argc > 2) g_megabytes = static_cast<size_t>(std::atol(argv[2]));
  std::printf("TLS engine against a local OpenSSL server (baseline: OpenSSL libssl client, same server)\n");
  std::printf("handshakes (%zu each, TLS 1.3, ECDSA P-256, full verification):\n", g_handshakes);
  // Measured first because both engine rows below are divided by it.
  double base = LibsslHandshakes();
  Row("libssl client (x25519)", base, "hs/s", base, "libssl");
  Row("engine, chrome shape (X25519MLKEM768 + x25519)", EngineHandshakes(ChromeShape()), "hs/s", base, "libssl");
  Row("engine, android shape (x25519)", EngineHandshakes(LookupFingerprint("android").shape), "hs/s", base, "libssl");
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
    for (bool download : {true, false}) {
      std::printf("bulk %s, %s, %zu MiB:\n", download ? "download" : "upload", suite, g_megabytes);
      // The baseline is measured again for each of the four suite and direction pairs, so an
      // engine figure is compared only with libssl doing the same work.
      double b = LibsslBulk(suite, download);
      Row("libssl client", b, "MiB/s", b, "libssl");
      Row("engine", EngineBulk(suite, download), "MiB/s", b, "libssl");
    }
  }
  return 0;
}
