// Inner steps of ML-KEM-768 exposed for tests that compare intermediate values with published
// ones. Not for protocol code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/crypto/mlkem768.h"

namespace kh::crypto::mlkem768_internal {

// Key generation after the seed expansion: K-PKE key generation from (rho, sigma), then the
// ML-KEM key pair with the implicit-rejection value z.
MlKem768KeyPair KeyGenFromRhoSigma(std::span<const uint8_t, 32> rho,
                                   std::span<const uint8_t, 32> sigma,
                                   std::span<const uint8_t, 32> z);

// ByteEncode12 of the matrix A-hat sampled from rho, row by row: A[0][0], A[0][1], ...
std::vector<uint8_t> EncodedMatrix(std::span<const uint8_t, 32> rho);

// ByteEncode12 of the three eta = 2 noise polynomials sampled from `seed` with the PRF nonces
// first_nonce, first_nonce + 1, first_nonce + 2; in the NTT domain when `ntt` is set.
std::vector<uint8_t> EncodedNoiseVector(std::span<const uint8_t, 32> seed, uint8_t first_nonce,
                                        bool ntt);

}  // namespace kh::crypto::mlkem768_internal
