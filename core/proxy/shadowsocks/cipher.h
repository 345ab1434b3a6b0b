// The classic Shadowsocks AEAD ciphers: the key from the password (an MD5 chain), the per-salt
// subkey (HKDF-SHA1 with info "ss-subkey"), and sealing with a little-endian counter nonce.
//
// Secrets: the key and the subkeys (wiped when dropped). One Aead is used by one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::shadowsocks {

enum class CipherType : uint8_t {
  Unknown = 0,
  AES_128_GCM = 5,
  AES_256_GCM = 6,
  CHACHA20_POLY1305 = 7,
  XCHACHA20_POLY1305 = 8,
  NONE = 9,
};

inline constexpr size_t kTagSize = 16;

// Key and salt sizes (16 for AES-128-GCM, 32 for the others, 0 for "none") and nonce sizes (12,
// 24 for XChaCha20-Poly1305, 0 for "none").
size_t KeySize(CipherType t);
inline size_t SaltSize(CipherType t) { return KeySize(t); }
size_t NonceSize(CipherType t);

// D1 = MD5(password), Di = MD5(Di-1 || password), concatenated and cut to `size` bytes.
std::vector<uint8_t> PasswordKey(std::string_view password, size_t size);
// HKDF-SHA1(secret = key, salt, info = "ss-subkey"), key-sized.
std::vector<uint8_t> Subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// One subkey with its nonce counter: each Seal or Open takes the next nonce.
class Aead {
 public:
  // Fails for "none" or a key of the wrong size.
  static Result<std::unique_ptr<Aead>> New(CipherType t, std::span<const uint8_t> subkey);
  virtual ~Aead() = default;
  // Writes plaintext + tag to out (out.size() >= plain.size() + 16; may be the plaintext's own
  // memory) under the next counter nonce; gives the sealed size.
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plain) {
    auto n = NextNonce();
    return SealAt(std::span<const uint8_t>(n.data(), nonceSize_), out, plain);
  }
  // Checks and decrypts `sealed` into out under the next counter nonce; gives the plaintext
  // size. A wrong tag fails with "message authentication failed".
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
    auto n = NextNonce();
    return OpenAt(std::span<const uint8_t>(n.data(), nonceSize_), out, sealed);
  }
  // The same under a nonce of the caller's (of the cipher's nonce size); the counter stays.
  virtual Result<size_t> SealAt(std::span<const uint8_t> nonce, std::span<uint8_t> out, std::span<const uint8_t> plain) = 0;
  virtual Result<size_t> OpenAt(std::span<const uint8_t> nonce, std::span<uint8_t> out, std::span<const uint8_t> sealed) = 0;

 protected:
  // The current nonce (its first nonceSize_ bytes count), then advances the little-endian counter.
  std::array<uint8_t, 24> NextNonce();
  std::array<uint8_t, 24> nonce_{};
  size_t nonceSize_ = 12;
};

}  // namespace kh::shadowsocks
