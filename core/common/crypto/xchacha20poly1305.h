// HChaCha20 and the XChaCha20-Poly1305 AEAD (24-byte nonces), built on OpenSSL's IETF
// ChaCha20-Poly1305: the subkey is HChaCha20(key, nonce[0..16)) and the inner 12-byte nonce is
// four zero bytes followed by nonce[16..24).
//
// Secrets: the key and the subkeys (wiped after use) and the plaintext. Constant time: HChaCha20
// is add-rotate-xor only; tag checking is OpenSSL's constant-time comparison. Open writes no
// plaintext that a caller could use when the tag is wrong: the output is wiped before the
// error returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/crypto/secret.h"
#include "core/common/errors/result.h"

struct evp_cipher_ctx_st;

namespace kh::crypto {

// The HChaCha20 function: 32-byte key and 16-byte input to a 32-byte subkey.
SecretArray<32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce);

// One key, many messages. Holds an OpenSSL cipher context, so an instance is used by one
// thread at a time; it is movable, not copyable.
class XChaCha20Poly1305 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 24;
  static constexpr std::size_t kTagSize = 16;

  // Fails when the key is not 32 bytes or OpenSSL cannot make a context.
  static Result<XChaCha20Poly1305> Create(std::span<const uint8_t> key);

  XChaCha20Poly1305(XChaCha20Poly1305&&) noexcept;
  XChaCha20Poly1305& operator=(XChaCha20Poly1305&&) noexcept;
  ~XChaCha20Poly1305();

  // Encrypts `plaintext` into out[0, plaintext.size()) and appends the 16-byte tag; returns the
  // number of bytes written. `out` may be the plaintext's own buffer (in place) but must not
  // overlap it otherwise. Fails on a nonce that is not 24 bytes or an output that is too short.
  Result<std::size_t> SealInto(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> plaintext,
                               std::span<const uint8_t> aad = {});
  // Checks and decrypts ciphertext-with-tag into out[0, size - 16); returns the plaintext size.
  // In-place use as for SealInto. Fails on a wrong tag ("message authentication failed"), a nonce
  // that is not 24 bytes, input shorter than a tag or an output that is too short.
  Result<std::size_t> OpenInto(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

  // The same into a new vector.
  Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> nonce,
                                    std::span<const uint8_t> plaintext,
                                    std::span<const uint8_t> aad = {});
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                    std::span<const uint8_t> aad = {});

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  XChaCha20Poly1305() = default;

  SecretArray<32> key_{};
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace kh::crypto
