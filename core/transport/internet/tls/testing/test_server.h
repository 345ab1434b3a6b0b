// Test helpers: certificates made with OpenSSL's X.509 API, an OpenSSL libssl TLS server on a
// loopback port running in its own thread, and a scripted raw TCP peer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/internet/tls/wire.h"

struct ssl_st;
struct ssl_ctx_st;
struct evp_pkey_st;
struct x509_st;

namespace kh::tls::testing {

enum class KeyType { EcP256, EcP384, Rsa2048, RsaPss2048, Ed25519 };

struct CertOptions {
  KeyType key = KeyType::EcP256;
  std::vector<std::string> dns_names = {"example.test"};
  std::vector<std::string> ip_addresses;
  bool ca = false;
  long not_before_offset = -3600;  // seconds relative to now
  long not_after_offset = 86400;
  std::string common_name = "Keelhaven test";
};

// A certificate with its key; `issuer` null makes it self-signed.
struct TestCert {
  std::shared_ptr<evp_pkey_st> key;
  std::shared_ptr<x509_st> cert;
  Bytes der() const;
  std::string cert_pem() const;
  std::string key_pem() const;
};
TestCert MakeCert(const CertOptions& o, const TestCert* issuer = nullptr);
// Reads a PEM certificate and a PEM key from files.
TestCert LoadCert(const std::string& cert_path, const std::string& key_path);

struct ServerOptions {
  TestCert cert;
  std::vector<TestCert> chain;  // intermediates sent after the leaf
  int min_version = 0x0303;
  int max_version = 0x0304;
  std::string groups;           // e.g. "P-384"; empty = OpenSSL's default
  std::string ciphersuites;     // TLS 1.3 suites; empty = default
  std::string cipher_list;      // TLS 1.2 suites; empty = default
  std::string sigalgs;          // e.g. "RSA+SHA256"
  std::vector<std::string> alpn;  // server preference; empty = no ALPN
  bool request_client_cert = false;
  unsigned max_send_fragment = 0;
  bool tickets = true;
  Bytes ocsp_response;          // stapled when the client asks
};

// What the server does with an established connection (runs on the server thread). Returns
// false to report a failure (checked by the test through `failures()`).
using ServerSession = std::function<bool(ssl_st* ssl, int fd)>;

class TestServer {
 public:
  // Serves up to `connections` connections one after the other, then stops.
  TestServer(ServerOptions options, ServerSession session, int connections = 1);
  ~TestServer();
  uint16_t port() const { return port_; }
  int failures() const { return failures_.load(); }
  // Handshake errors seen by the server (OpenSSL's texts), for tests of alerts.
  std::vector<std::string> errors() const;
  void Join();

 private:
  void Run(int connections);
  ServerOptions options_;
  ServerSession session_;
  ssl_ctx_st* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> failures_{0};
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// Echo until the peer closes.
bool EchoSession(ssl_st* ssl, int fd);

// A raw TCP peer on loopback: accepts one connection, reads until it has a whole TLS record
// holding a ClientHello, hands it to `script`, writes what the script returns, then keeps the
// connection open until the client closes.
class ScriptedPeer {
 public:
  using Script = std::function<Bytes(ByteView client_hello_record)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  uint16_t port() const { return port_; }
  // Bytes the client sent after its hello (alerts), available after the client closed.
  Bytes received_after_hello();

 private:
  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  Bytes after_;
  std::thread thread_;
};

}  // namespace kh::tls::testing
