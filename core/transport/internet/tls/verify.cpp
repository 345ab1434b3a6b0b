/*
 * Builds sets of trust anchors and verifies server certificate chains against them with OpenSSL.
 * Each factory fills a fresh X509_STORE and hands it out as a shared const TrustStore, whose
 * destructor frees it; VerifyChain borrows the raw store for the length of one call. System keeps
 * its store for later callers behind a mutex, while FromPem and FromDer build a new one per call.
 * DER input goes through ParseDer, which refuses trailing bytes.
 */
#include "core/transport/internet/tls/verify.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "core/transport/internet/tls/shape.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Gives an owned certificate, or null when the bytes are not exactly one DER certificate. d2i_X509
// moves p past what it parsed, so a 900-byte certificate followed by 4 more bytes leaves p short
// of the end and is refused.
X509Ptr ParseDer(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

X509_STORE* NewStore(bool with_system) {
  X509_STORE* s = X509_STORE_new();
  if (!s) return nullptr;
  // Every certificate of the store is an anchor, also a pinned intermediate.
  X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
  if (with_system && X509_STORE_set_default_paths(s) != 1) {
    X509_STORE_free(s);
    return nullptr;
  }
  return s;
}
}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(store_); }

Result<std::shared_ptr<const TrustStore>> TrustStore::System() {
  static std::mutex mu;
  static std::shared_ptr<const TrustStore> cached;
  // The lock is held through the loading, so two first callers cannot both load. A failed load is
  // not cached, and the next call tries again.
  std::lock_guard lock(mu);
  if (cached) return cached;
  std::shared_ptr<TrustStore> t(new TrustStore);
  t->store_ = NewStore(true);
  if (!t->store_) return Error::New(kComponent, "system root");
  cached = t;
  return cached;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::FromPem(const std::vector<std::string>& pems, bool with_system) {
  std::shared_ptr<TrustStore> t(new TrustStore);
  t->store_ = NewStore(with_system);
  if (!t->store_) return Error::New(kComponent, "system root");
  for (const auto& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t added = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(t->store_, x);
      // The store holds its own reference, so the one from the PEM reader is dropped here.
      X509_free(x);
      ++added;
    }
    BIO_free(bio);
    // The PEM reader reports the end of the text as an error too, which must not stay in the
    // thread's error queue for later OpenSSL calls to find.
    ERR_clear_error();
    if (added == 0) return Error::New(kComponent, "failed to append cert");
    t->count_ += added;
  }
  return std::shared_ptr<const TrustStore>(std::move(t));
}

Result<std::shared_ptr<const TrustStore>> TrustStore::FromDer(std::span<const Bytes> ders) {
  std::shared_ptr<TrustStore> t(new TrustStore);
  t->store_ = NewStore(false);
  if (!t->store_) return Error::New(kComponent, "trust store");
  for (const auto& der : ders) {
    X509Ptr x = ParseDer(der);
    if (!x) return Error::New(kComponent, "failed to append cert");
    X509_STORE_add_cert(t->store_, x.get());
    ++t->count_;
  }
  return std::shared_ptr<const TrustStore>(std::move(t));
}

Result<void> VerifyChain(const TrustStore& roots, std::span<const Bytes> chain, const VerifyParams& params) {
  if (chain.empty()) return Error::New(kComponent, "tls: server sent no certificates");
  X509Ptr leaf = ParseDer(chain[0]);
  if (!leaf) return Error::New(kComponent, "tls: failed to parse certificate from server");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr x = ParseDer(chain[i]);
    if (!x) {
      sk_X509_pop_free(untrusted, X509_free);
      return Error::New(kComponent, "tls: failed to parse certificate from server");
    }
    // release() passes ownership to the stack, and sk_X509_pop_free frees it on the early return
    // as well as at the end.
    sk_X509_push(untrusted, x.release());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Error err;
  if (!ctx || X509_STORE_CTX_init(ctx, roots.get(), leaf.get(), untrusted) != 1) {
    err = Error::New(kComponent, "x509: verification setup failed");
  } else {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_PARTIAL_CHAIN);
    if (params.at) X509_VERIFY_PARAM_set_time(vp, params.at);
    if (!params.name.empty()) {
      std::string name = params.name;
      // A bracketed IPv6 host loses its brackets: "[::1]" becomes "::1", so it is checked as an
      // address and not as a DNS name. A bare "[]" is left as it is.
      if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
      if (IsIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
      } else {
        // A wildcard must fill a whole label: "*.example.com" can match, "f*.example.com" cannot.
        X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(vp, name.c_str(), name.size());
      }
    }
    if (X509_verify_cert(ctx) != 1) {
      int code = X509_STORE_CTX_get_error(ctx);
      // Name mismatches get their own message, with the name as the caller gave it, brackets
      // included.
      if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH)
        err = Error::New(kComponent, "x509: certificate is not valid for ", params.name);
      else
        err = Error::New(kComponent, "x509: ", X509_verify_cert_error_string(code));
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  ERR_clear_error();
  if (err) return err;
  return Ok();
}

bool IsCaCertificate(ByteView der) {
  X509Ptr x = ParseDer(der);
  // OpenSSL has other nonzero answers, such as 3 for a self-signed version 1 certificate; these do
  // not count as a CA here.
  return x && X509_check_ca(x.get()) == 1;
}

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace kh::tls
