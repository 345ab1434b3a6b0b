// ML-DSA-65 key generation from a seed and deterministic signing, for test servers and tests
// only: the project's products verify ML-DSA-65 signatures but never make them.
//
// Key generation is ML-DSA.KeyGen_internal on a 32-byte seed; signing is the deterministic form
// of ML-DSA.Sign in pure mode (no randomness, the signed message 0 || len(context) || context ||
// message). Not constant time: keys made here protect nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/crypto/mldsa65.h"
#include "core/common/errors/result.h"

namespace kh::crypto::testing {

inline constexpr std::size_t kMlDsa65SeedSize = 32;
inline constexpr std::size_t kMlDsa65PrivateKeySize = 4032;

struct MlDsa65KeyPair {
  std::vector<uint8_t> public_key;   // 1952 bytes
  std::vector<uint8_t> private_key;  // 4032 bytes, the standard encoding
};

MlDsa65KeyPair MlDsa65KeyFromSeed(std::span<const uint8_t, kMlDsa65SeedSize> seed);

// The 3309-byte signature of `message` with `context` (at most 255 bytes) under `private_key`.
Result<std::vector<uint8_t>> MlDsa65Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message,
                                         std::span<const uint8_t> context = {});

}  // namespace kh::crypto::testing
