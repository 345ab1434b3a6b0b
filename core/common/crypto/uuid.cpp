#include "core/common/crypto/uuid.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace kh::crypto {

std::array<uint8_t, 16> UuidV5Zero(std::span<const uint8_t> name) {
  static constexpr uint8_t kZeroNamespace[16] = {};
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-1 cannot fail on memory input once the context exists; a missing context (out of
  // memory) is the only failure and is treated as fatal like any other allocation failure.
  if (ctx == nullptr || !EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) ||
      !EVP_DigestUpdate(ctx, kZeroNamespace, sizeof(kZeroNamespace)) ||
      !EVP_DigestUpdate(ctx, name.data(), name.size()) ||
      !EVP_DigestFinal_ex(ctx, digest, &digest_len)) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), digest, id.size());
  id[6] = (id[6] & 0x0F) | 0x50;
  id[8] = (id[8] & 0x3F) | 0x80;
  return id;
}

std::array<uint8_t, 16> UuidV5Zero(std::string_view name) {
  return UuidV5Zero(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

}  // namespace kh::crypto
