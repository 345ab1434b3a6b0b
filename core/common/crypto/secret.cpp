/*
 * Wraps OpenSSL's wipe and constant-time compare, settling unequal lengths and empty spans before
 * any data pointer is read.
 */
#include "core/common/crypto/secret.h"

#include <openssl/crypto.h>

namespace kh::crypto {

void SecureWipe(void* p, std::size_t size) { OPENSSL_cleanse(p, size); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kh::crypto
