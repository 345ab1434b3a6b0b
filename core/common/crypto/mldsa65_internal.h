// ML-DSA-65 arithmetic shared by the verifier and the test-only signer: the parameters,
// polynomials mod q with the NTT, the samplers, bit packing, the high/low-bits split and the
// message representative mu. Not for protocol code.
//
// Nothing here is constant time: the verifier handles public data only, and the signer is test
// code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/crypto/mldsa65.h"

namespace kh::crypto::mldsa65_internal {

inline constexpr uint32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int kD = 13;
inline constexpr int kEta = 4;
inline constexpr int kTau = 49;
inline constexpr std::size_t kCTildeSize = 48;  // lambda / 4
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int32_t kBeta = 196;  // tau * eta
inline constexpr int kOmega = 55;

inline constexpr std::size_t kT1PolyBytes = 320;  // 10 bits per coefficient
inline constexpr std::size_t kZPolyBytes = 640;   // 20 bits per coefficient
inline constexpr std::size_t kW1PolyBytes = 128;  // 4 bits per coefficient
static_assert(32 + kK * kT1PolyBytes == kMlDsa65PublicKeySize);
static_assert(kCTildeSize + kL * kZPolyBytes + kOmega + kK == kMlDsa65SignatureSize);

using Poly = std::array<uint32_t, kN>;  // coefficients in [0, q)

inline uint32_t MulMod(uint32_t a, uint32_t b) { return uint32_t(uint64_t{a} * b % kQ); }
inline uint32_t AddMod(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return s >= kQ ? s - kQ : s;
}
inline uint32_t SubMod(uint32_t a, uint32_t b) { return a >= b ? a - b : a + kQ - b; }
inline uint32_t FromSigned(int32_t v) { return v < 0 ? uint32_t(v + int32_t(kQ)) : uint32_t(v); }
// The representative in (-(q-1)/2, (q-1)/2].
inline int32_t Centered(uint32_t a) { return a > (kQ - 1) / 2 ? int32_t(a) - int32_t(kQ) : int32_t(a); }

void Ntt(Poly& w);
void InvNtt(Poly& w);

// RejNTTPoly(rho || s || r): the matrix entry A[r][s], uniform in the NTT domain.
void RejNttPoly(std::span<const uint8_t> rho, uint8_t s, uint8_t r, Poly& a);

// SampleInBall(c-tilde): a polynomial with tau coefficients +-1 and the rest 0.
void SampleInBall(std::span<const uint8_t> c_tilde, Poly& c);

// Reads kN `Bits`-bit little-endian values (Bits <= 24) into out[0, kN).
template <int Bits>
void UnpackBits(const uint8_t* in, uint32_t* out) {
  uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; ++i) {
    while (have < Bits) {
      acc |= uint64_t{*in++} << have;
      have += 8;
    }
    out[i] = uint32_t(acc & ((1u << Bits) - 1));
    acc >>= Bits;
    have -= Bits;
  }
}

// Writes kN values of `Bits` bits each (Bits <= 24), little-endian, kN * Bits / 8 bytes.
template <int Bits>
void PackBits(const uint32_t* in, uint8_t* out) {
  uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{in[i] & ((1u << Bits) - 1)} << have;
    have += Bits;
    while (have >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

// Decompose with gamma2 = (q - 1) / 32: r = r1 * 2 * gamma2 + r0 with r1 in [0, 16) (the high
// bits) and r0 centred (the low bits).
struct Decomposed {
  int32_t r1;
  int32_t r0;
};
Decomposed Decompose(uint32_t r);

// UseHint: the high bits of r, moved by one (mod 16) where hinted.
uint32_t UseHint(bool hint, uint32_t r);

// mu = H(tr || 0 || len(ctx) || ctx || M, 64): the pure-mode message representative. The context
// is at most 255 bytes (the caller checks).
void MessageRepresentative(std::span<const uint8_t> tr, std::span<const uint8_t> context,
                           std::span<const uint8_t> message, std::span<uint8_t, 64> mu);

}  // namespace kh::crypto::mldsa65_internal
