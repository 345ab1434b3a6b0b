// Checks that secret-handling code has no branch and no memory index that depends on a secret.
//
// Run under Valgrind's memcheck: the secrets are marked undefined, so memcheck reports every
// conditional jump, memory address or system-call argument computed from them ("depends on
// uninitialised value"). Values that are public by construction (an encapsulation key, a
// ciphertext) are marked defined again once produced. The program needs an uninstrumented
// build: Valgrind cannot run sanitizer-instrumented code.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/common/crypto/blake3.h"
#include "core/common/crypto/checksum.h"
#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/mlkem768_internal.h"
#include "core/common/crypto/xchacha20poly1305.h"

namespace {

using namespace kh::crypto;

template <typename T>
void Secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof(v));
}
template <typename T>
void Public(T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
}

template <std::size_t N>
std::array<uint8_t, N> Filled(uint8_t seed) {
  std::array<uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = uint8_t(seed + 13 * i);
  return a;
}

int Fail(const char* what) {
  std::fprintf(stderr, "constant_time_check: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  // ML-KEM-768 key generation from the expanded seed: rho is public (it is part of the
  // encapsulation key), sigma and z are secret.
  auto rho = Filled<32>(1), sigma = Filled<32>(2), z = Filled<32>(3);
  Secret(sigma);
  Secret(z);
  auto keys = mlkem768_internal::KeyGenFromRhoSigma(rho, sigma, z);
  Public(keys.encapsulation_key);

  // Encapsulation: the message m is secret; the ciphertext is public.
  auto m = Filled<32>(4);
  Secret(m);
  auto enc = MlKem768EncapsulateDeterministic(keys.encapsulation_key, m);
  if (!enc.ok()) return Fail("encapsulation failed");
  Public(enc->ciphertext);

  // Decapsulation of the genuine ciphertext and of a tampered one (implicit rejection). The
  // decapsulation key's embedded encapsulation key and its hash are public.
  auto& dk = keys.decapsulation_key;
  VALGRIND_MAKE_MEM_DEFINED(dk.data() + 1152, 1184 + 32);
  auto genuine = MlKem768Decapsulate(dk, enc->ciphertext);
  auto tampered_ct = enc->ciphertext;
  tampered_ct[7] ^= 1;
  auto rejected = MlKem768Decapsulate(dk, tampered_ct);
  if (!genuine.ok() || !rejected.ok()) return Fail("decapsulation failed");

  // Hashes, MACs and key derivation keyed with secrets.
  auto key = Filled<32>(5);
  auto material = Filled<100>(6);
  Secret(key);
  Secret(material);
  auto mac = Blake3KeyedHash(key, material);
  auto derived = Blake3DeriveKey(material, material);
  std::array<uint8_t, 64> xof;
  Shake256Oneshot(material, xof);
  auto nonce = Filled<16>(7);
  auto subkey = HChaCha20(key, nonce);
  uint64_t crc = Crc64Iso(material) ^ Crc32(material) ^ Fnv1a32(material);

  // Check the results only after declassifying them, so that the checks themselves do not
  // count as secret-dependent branches.
  Public(*genuine);
  Public(*rejected);
  Public(enc->shared_secret);
  Public(mac);
  Public(derived);
  Public(subkey);
  Public(crc);
  if (*genuine != enc->shared_secret) return Fail("genuine ciphertext gave another secret");
  if (*rejected == enc->shared_secret) return Fail("tampered ciphertext was accepted");
  (void)crc;
  std::puts("constant_time_check: done");
  return 0;
}
