// ML-DSA-65 signature verification, FIPS 204 (final), pure mode: the signed message is
// 0 || len(context) || context || message, with an empty context unless one is given.
//
// Public key 1952 bytes, signature 3309 bytes. Everything here is public data, so the code
// is not written to be constant time. Malformed inputs (wrong lengths, a context longer than 255
// bytes, a non-canonical hint encoding) fail like a signature that does not verify, each with
// its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/errors/result.h"

namespace kh::crypto {

inline constexpr std::size_t kMlDsa65PublicKeySize = 1952;
inline constexpr std::size_t kMlDsa65SignatureSize = 3309;

// Ok when `signature` is a valid ML-DSA-65 signature of `message` under `public_key` with
// `context`; otherwise an error saying why not.
Result<void> MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature,
                           std::span<const uint8_t> context = {});

}  // namespace kh::crypto
