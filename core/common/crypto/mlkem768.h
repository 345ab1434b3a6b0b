// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203 (final).
//
// Keys and ciphertexts are plain byte strings in the standard encodings:
//   encapsulation key 1184 bytes (public), decapsulation key 2400 bytes (secret),
//   ciphertext 1088 bytes (public), shared secret 32 bytes (secret), key-generation seed
//   64 bytes d || z (secret).
//
// Checks: Encapsulate refuses an encapsulation key of the wrong length or with a coefficient
// not below q (the encapsulation-key check of FIPS 203). Decapsulate refuses a ciphertext or
// decapsulation key of the wrong length and a decapsulation key whose stored hash of the
// encapsulation key does not match; any ciphertext of the right length is then accepted, and a
// ciphertext that does not re-encrypt to itself yields the implicit-rejection secret
// J(z || c), never an error, so that nothing tells a forged ciphertext from a genuine one.
//
// Constant time: key generation, encapsulation and decapsulation have no branches and no
// memory indexes that depend on secrets (seeds, keys, messages, shared secrets); the
// re-encryption check compares with CRYPTO_memcmp and picks the secret with a mask. Only the
// sampling of the public matrix from the public seed rho branches, on public data.
// Temporary secrets are wiped before return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/crypto/secret.h"
#include "core/common/errors/result.h"

namespace kh::crypto {

inline constexpr std::size_t kMlKem768SeedSize = 64;
inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSecretSize = 32;

struct MlKem768KeyPair {
  std::array<uint8_t, kMlKem768EncapsulationKeySize> encapsulation_key;
  SecretArray<kMlKem768DecapsulationKeySize> decapsulation_key;
};

struct MlKem768Encapsulation {
  std::array<uint8_t, kMlKem768CiphertextSize> ciphertext;
  SecretArray<kMlKem768SharedSecretSize> shared_secret;
};

// Deterministic key generation from the 64-byte seed d || z. Fails only on a seed of another
// length.
Result<MlKem768KeyPair> MlKem768KeyGen(std::span<const uint8_t> seed);
// Key generation from a fresh random seed (OpenSSL's RAND_bytes). Fails if the random source
// fails.
Result<MlKem768KeyPair> MlKem768GenerateKey();

// The encapsulation-key check: length 1184 and every encoded coefficient below q = 3329.
Result<void> MlKem768CheckEncapsulationKey(std::span<const uint8_t> encapsulation_key);

// Encapsulates a fresh shared secret to `encapsulation_key`. Fails on a key that does not pass
// the check above or if the random source fails.
Result<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const uint8_t> encapsulation_key);
// Deterministic encapsulation with the 32-byte message `m` in place of fresh randomness; for
// known-answer tests. Fails as above, or on `m` of another length.
Result<MlKem768Encapsulation> MlKem768EncapsulateDeterministic(
    std::span<const uint8_t> encapsulation_key, std::span<const uint8_t> m);

// Recovers the shared secret from `ciphertext` (with implicit rejection, see above).
Result<SecretArray<kMlKem768SharedSecretSize>> MlKem768Decapsulate(
    std::span<const uint8_t> decapsulation_key, std::span<const uint8_t> ciphertext);

}  // namespace kh::crypto
