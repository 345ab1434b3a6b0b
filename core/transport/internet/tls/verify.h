// Certificate chain verification on OpenSSL's X.509 code.
//
// A TrustStore is a set of trust anchors: the system's roots (loaded once per process and
// shared), configured certificates, or both. Every certificate in a store is an anchor, also one
// that is not self-signed (a pinned intermediate), as the configuration rules expect.
#pragma once

#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/wire.h"

struct x509_store_st;

namespace kh::tls {

class TrustStore {
 public:
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The system roots, loaded once and shared; an error when they cannot be loaded.
  static Result<std::shared_ptr<const TrustStore>> System();
  // A new store: the system roots (when `with_system`) plus every certificate of each PEM text.
  // A PEM text without any certificate fails with "failed to append cert".
  static Result<std::shared_ptr<const TrustStore>> FromPem(const std::vector<std::string>& pems, bool with_system);
  // A store holding exactly the given DER certificates.
  static Result<std::shared_ptr<const TrustStore>> FromDer(std::span<const Bytes> ders);

  x509_store_st* get() const { return store_; }
  size_t size() const { return count_; }

 private:
  TrustStore() = default;
  x509_store_st* store_ = nullptr;
  size_t count_ = 0;
};

struct VerifyParams {
  // The DNS name or IP literal the leaf must be valid for; empty skips the name check.
  std::string name;
  // Verification time (seconds since the epoch); 0 = now.
  std::time_t at = 0;
};

// Verifies chain[0] (the leaf) with chain[1..] as untrusted intermediates against `roots`.
Result<void> VerifyChain(const TrustStore& roots, std::span<const Bytes> chain, const VerifyParams& params);

// True when the DER certificate parses and is a CA (basic constraints).
bool IsCaCertificate(ByteView der);

// SHA-256 of the bytes (pinning).
std::array<uint8_t, 32> Sha256(ByteView data);

}  // namespace kh::tls
