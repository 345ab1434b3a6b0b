/*
 * Makes certificates and runs loopback peers for client tests. MakeCert and LoadCert fill a
 * TestCert, which ServerOptions carries into TestServer; its constructor configures the SSL_CTX,
 * listens and starts a thread that serves connections one by one. A failed handshake adds to
 * errors_ under mu_, while a false session result counts in failures_. ScriptedPeer shares Listen
 * but speaks raw TCP and answers with whatever bytes its script returns. Both listen before their
 * thread starts, so a client may connect as soon as the constructor returns.
 */
#include "core/transport/internet/tls/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kh::tls::testing {

namespace {

std::pair<int, uint16_t> Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

EVP_PKEY* NewKey(KeyType t) {
  switch (t) {
    case KeyType::EcP256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyType::EcP384: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyType::Rsa2048: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    case KeyType::RsaPss2048: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA-PSS", static_cast<size_t>(2048));
    case KeyType::Ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context ties extension values to certificates: "hash" for the subject key identifier is
  // computed from the public key of x, so that key must be set before.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Takes ownership of b. The pointer p refers to the BIO's own memory, so the text is copied before
// BIO_free.
std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  auto* prefs = static_cast<std::vector<std::string>*>(arg);
  // The outer loop walks the server's preferences, so its order wins over the client's. The offer
  // is a list of length-prefixed names: in 02 h2 08 http/1.1 the second entry starts at index 3 (i
  // += 1 + 2). Without a match the handshake is aborted with an alert.
  for (const auto& p : *prefs) {
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == p.size() && std::memcmp(in + i + 1, p.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int OcspStaple(SSL* ssl, void* arg) {
  auto* resp = static_cast<Bytes*>(arg);
  // OpenSSL takes ownership of the response and frees it with OPENSSL_free, so each call needs its
  // own OPENSSL_malloc copy.
  unsigned char* copy = static_cast<unsigned char*>(OPENSSL_malloc(resp->size()));
  std::memcpy(copy, resp->data(), resp->size());
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(resp->size()));
  return SSL_TLSEXT_ERR_OK;
}

// Overrides the result of the chain check, so a client certificate from an unknown issuer does not
// stop the handshake.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

Bytes TestCert::der() const {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert.get(), &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::string TestCert::cert_pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  return BioString(b);
}

std::string TestCert::key_pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioString(b);
}

TestCert MakeCert(const CertOptions& o, const TestCert* issuer) {
  TestCert c;
  c.key.reset(NewKey(o.key), EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), o.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(x), o.not_after_offset);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.common_name.c_str()),
                             -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (o.ca) {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(x, issuer_cert, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer ? issuer->key.get() : c.key.get();
  // Ed25519 takes no separate digest, so md must be null for it. The choice follows the signer's
  // key, not the new certificate's. Signing comes last because the signature covers the fields set
  // above.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  X509_sign(x, signer, md);
  c.cert.reset(x, X509_free);
  return c;
}

TestCert LoadCert(const std::string& cert_path, const std::string& key_path) {
  TestCert c;
  FILE* f = std::fopen(cert_path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + cert_path);
  c.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + key_path);
  c.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  return c;
}

TestServer::TestServer(ServerOptions options, ServerSession session, int connections)
    : options_(std::move(options)), session_(std::move(session)) {
  std::signal(SIGPIPE, SIG_IGN);  // the server writes to sockets the client may have closed
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, options_.min_version);
  SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
  SSL_CTX_use_certificate(ctx_, options_.cert.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, options_.cert.key.get());
  for (const auto& c : options_.chain) SSL_CTX_add1_chain_cert(ctx_, c.cert.get());
  if (!options_.groups.empty()) SSL_CTX_set1_groups_list(ctx_, options_.groups.c_str());
  if (!options_.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, options_.ciphersuites.c_str());
  if (!options_.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx_, options_.cipher_list.c_str());
  if (!options_.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx_, options_.sigalgs.c_str());
  // The callback keeps a pointer into the options_ member, not the constructor's argument, so that
  // vector must stay in place while ctx_ is in use.
  if (!options_.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx_, AlpnSelect, &options_.alpn);
  if (options_.request_client_cert) SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, AcceptAny);
  if (options_.max_send_fragment) SSL_CTX_set_max_send_fragment(ctx_, options_.max_send_fragment);
  // Both calls are needed: the ticket count governs TLS 1.3, while SSL_OP_NO_TICKET turns tickets
  // off in TLS 1.2 but would leave stateful ones in 1.3.
  if (!options_.tickets) SSL_CTX_set_num_tickets(ctx_, 0), SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  if (!options_.ocsp_response.empty()) {
    SSL_CTX_set_tlsext_status_cb(ctx_, OcspStaple);
    SSL_CTX_set_tlsext_status_arg(ctx_, &options_.ocsp_response);
  }
  auto [fd, port] = Listen();
  listen_fd_ = fd;
  port_ = port;
  thread_ = std::thread([this, connections] { Run(connections); });
}

TestServer::~TestServer() {
  Join();
  SSL_CTX_free(ctx_);
}

// Does not wait for the remaining connections: shutting down the listening socket makes a blocked
// accept4 fail on Linux, so Run returns. A session already running finishes first, so this blocks
// until the client ends it.
void TestServer::Join() {
  if (thread_.joinable()) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_), listen_fd_ = -1;
}

std::vector<std::string> TestServer::errors() const {
  std::lock_guard l(mu_);
  return errors_;
}

void TestServer::Run(int connections) {
  for (int i = 0; i < connections; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (!session_(ssl, fd)) ++failures_;
      SSL_shutdown(ssl);
    } else {
      char buf[256];
      unsigned long e = ERR_get_error();
      ERR_error_string_n(e, buf, sizeof buf);
      std::lock_guard l(mu_);
      errors_.emplace_back(buf);
    }
    // The OpenSSL error queue belongs to the thread, so leftovers would confuse SSL_get_error on
    // the next connection.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }
}

bool EchoSession(SSL* ssl, int) {
  char buf[16384];
  while (true) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // A close_notify or a socket-level end counts as success; other TLS errors return false, which
    // Run counts as a failure.
    if (n <= 0) return SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN || SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL;
    if (SSL_write(ssl, buf, n) != n) return false;
  }
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  auto [fd, port] = Listen();
  listen_fd_ = fd;
  port_ = port;
  thread_ = std::thread([this] {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    Bytes in;
    uint8_t buf[65536];
    while (true) {
      // A record has a 5-byte header with its length in bytes 3 and 4: 02 00 means 512, so 517
      // bytes are needed. The size check comes first so that those bytes exist when read.
      if (in.size() >= 5 && in.size() >= 5u + (in[3] << 8 | in[4])) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.insert(in.end(), buf, buf + n);
    }
    size_t rec = 5u + (in[3] << 8 | in[4]);
    Bytes reply = script_(ByteView(in).first(rec));
    // One recv may return more than the first record; the surplus counts as sent after the hello.
    Bytes after(in.begin() + static_cast<std::ptrdiff_t>(rec), in.end());
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      after.insert(after.end(), buf, buf + n);
    }
    {
      std::lock_guard l(mu_);
      after_ = std::move(after);
    }
    ::close(c);
  });
}

// The shutdown wakes an accept4 that saw no client. Once connected, the thread ends when the
// client closes, so close the client before destroying this object.
ScriptedPeer::~ScriptedPeer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

Bytes ScriptedPeer::received_after_hello() {
  // Joining waits for the client to close, since after_ is stored at the very end. A second call
  // finds nothing to join and returns the same bytes.
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(mu_);
  return after_;
}

}  // namespace kh::tls::testing
