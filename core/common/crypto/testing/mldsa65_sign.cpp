/*
 * Builds ML-DSA-65 key pairs from a seed and signs messages deterministically. Key generation
 * stretches the seed into rho, rho' and K, computes t = A*s1 + s2 and splits t, its high part
 * going into the public key and its low part into the private key. Signing unpacks that private
 * key, rebuilds the matrix from rho and repeats mask, challenge and bound checks until one attempt
 * passes. Products are taken pointwise in the NTT domain, while norms, rounding and packing need
 * the normal domain.
 */
#include "core/common/crypto/testing/mldsa65_sign.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mldsa65_internal.h"

namespace kh::crypto::testing {

namespace {

using namespace mldsa65_internal;

constexpr std::string_view kComponent = "common/crypto";

constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits per coefficient
constexpr std::size_t kT0PolyBytes = 416;   // 13 bits per coefficient
constexpr int32_t kT0Bound = 1 << (kD - 1);
// With kK = 6 and kL = 5 this is 128 + 11 * 128 + 6 * 416 = 4032 bytes.
static_assert(32 + 32 + 64 + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes == kMlDsa65PrivateKeySize);

template <int N>
using PolyVec = std::array<Poly, N>;
using Matrix = std::array<PolyVec<kL>, kK>;  // A-hat, row i, column s

// The sampled entries count as already being in the NTT domain, so only the vector is transformed
// before a product. The column goes in before the row; swapping them would give another matrix and
// other keys.
Matrix ExpandA(std::span<const uint8_t> rho) {
  Matrix a;
  for (int i = 0; i < kK; ++i)
    for (int s = 0; s < kL; ++s) RejNttPoly(rho, uint8_t(s), uint8_t(i), a[i][s]);
  return a;
}

// RejBoundedPoly(rho' || r) for eta = 4: half-bytes below 9 give the coefficients 4 - b.
void RejBoundedPoly(std::span<const uint8_t> rho_prime, uint16_t r, Poly& a) {
  Shake256 h;
  h.Absorb(rho_prime);
  const uint8_t nonce[2] = {uint8_t(r), uint8_t(r >> 8)};
  h.Absorb(nonce);
  uint8_t buf[Shake256::kRate];
  int j = 0;
  while (j < kN) {
    h.Squeeze(buf);
    for (std::size_t k = 0; k < sizeof(buf) && j < kN; ++k) {
      const int b0 = buf[k] & 15, b1 = buf[k] >> 4;
      if (b0 < 9) a[j++] = FromSigned(kEta - b0);
      // The low half may have filled the last slot, so j is checked again here. Byte 0x92 gives 4
      // - 2 = 2 from its low half and nothing from its high half, 9.
      if (b1 < 9 && j < kN) a[j++] = FromSigned(kEta - b1);
    }
  }
}

// A-hat times the vector v (already in the NTT domain), back in the normal domain.
PolyVec<kK> MulMatrix(const Matrix& a, const PolyVec<kL>& v_hat) {
  PolyVec<kK> out;
  for (int i = 0; i < kK; ++i) {
    Poly acc{};
    for (int s = 0; s < kL; ++s)
      for (int n = 0; n < kN; ++n) acc[n] = AddMod(acc[n], MulMod(a[i][s][n], v_hat[s][n]));
    InvNtt(acc);
    out[i] = acc;
  }
  return out;
}

// c-hat * v-hat in the normal domain.
Poly MulNtt(const Poly& c_hat, const Poly& v_hat) {
  Poly p;
  for (int n = 0; n < kN; ++n) p[n] = MulMod(c_hat[n], v_hat[n]);
  InvNtt(p);
  return p;
}

int32_t InfinityNorm(const Poly& p) {
  int32_t m = 0;
  // Residues are centred first, so q - 1 counts as 1.
  for (uint32_t x : p) m = std::max(m, std::abs(Centered(x)));
  return m;
}

// BitPack(w, a, b) stores b - w in the given number of bits.
template <int Bits>
void PackCentered(const Poly& p, int32_t b, uint8_t* out) {
  Poly v;
  // The difference must lie in 0 to 2^Bits - 1: with b = 4, coefficients 4 down to -4 become 0 to
  // 8 and fit 4 bits.
  for (int n = 0; n < kN; ++n) v[n] = uint32_t(b - Centered(p[n]));
  PackBits<Bits>(v.data(), out);
}

template <int Bits>
void UnpackCentered(const uint8_t* in, int32_t b, Poly& p) {
  UnpackBits<Bits>(in, p.data());
  for (auto& x : p) x = FromSigned(b - int32_t(x));
}

}  // namespace

MlDsa65KeyPair MlDsa65KeyFromSeed(std::span<const uint8_t, kMlDsa65SeedSize> seed) {
  // (rho, rho', K) = H(seed || k || l, 128).
  uint8_t expanded[128];
  Shake256 h;
  h.Absorb(seed);
  const uint8_t kl[2] = {kK, kL};
  h.Absorb(kl);
  h.Squeeze(expanded);
  const std::span<const uint8_t> rho(expanded, 32), rho_prime(expanded + 32, 64), key(expanded + 96, 32);

  const Matrix a = ExpandA(rho);
  PolyVec<kL> s1, s1_hat;
  PolyVec<kK> s2;
  for (int r = 0; r < kL; ++r) RejBoundedPoly(rho_prime, uint16_t(r), s1[r]);
  // Nonces continue after those of s1, 0 to 4 and then 5 to 10, so no two secret polynomials share
  // a stream.
  for (int r = 0; r < kK; ++r) RejBoundedPoly(rho_prime, uint16_t(kL + r), s2[r]);
  for (int r = 0; r < kL; ++r) {
    s1_hat[r] = s1[r];
    Ntt(s1_hat[r]);
  }
  PolyVec<kK> t = MulMatrix(a, s1_hat);

  // Power2Round: t = t1 * 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
  PolyVec<kK> t1, t0;
  for (int i = 0; i < kK; ++i)
    for (int n = 0; n < kN; ++n) {
      const uint32_t v = AddMod(t[i][n], s2[i][n]);
      int32_t low = int32_t(v & ((1u << kD) - 1));
      // For v = 5000, low is above 4096 and becomes -3192, so t1 = (5000 + 3192) >> 13 = 1.
      if (low > kT0Bound) low -= 1 << kD;
      t1[i][n] = uint32_t((int32_t(v) - low) >> kD);
      t0[i][n] = FromSigned(low);
    }

  MlDsa65KeyPair kp;
  kp.public_key.resize(kMlDsa65PublicKeySize);
  std::memcpy(kp.public_key.data(), rho.data(), 32);
  for (int i = 0; i < kK; ++i) PackBits<10>(t1[i].data(), kp.public_key.data() + 32 + i * kT1PolyBytes);

  uint8_t tr[64];
  // tr hashes the finished public key, so this must follow the packing of t1.
  Shake256Oneshot(kp.public_key, tr);
  kp.private_key.resize(kMlDsa65PrivateKeySize);
  uint8_t* out = kp.private_key.data();
  std::memcpy(out, rho.data(), 32);
  std::memcpy(out + 32, key.data(), 32);
  std::memcpy(out + 64, tr, 64);
  out += 128;
  // The comma expression packs at the current out, then yields the size to advance by.
  for (const auto& p : s1) out += (PackCentered<4>(p, kEta, out), kEtaPolyBytes);
  for (const auto& p : s2) out += (PackCentered<4>(p, kEta, out), kEtaPolyBytes);
  for (const auto& p : t0) out += (PackCentered<13>(p, kT0Bound, out), kT0PolyBytes);
  return kp;
}

Result<std::vector<uint8_t>> MlDsa65Sign(std::span<const uint8_t> sk, std::span<const uint8_t> message,
                                         std::span<const uint8_t> context) {
  if (sk.size() != kMlDsa65PrivateKeySize)
    return Error::New(kComponent, "ML-DSA-65: private key must be 4032 bytes");
  if (context.size() > 255) return Error::New(kComponent, "ML-DSA-65: context longer than 255 bytes");

  const auto rho = sk.subspan(0, 32), key = sk.subspan(32, 32), tr = sk.subspan(64, 64);
  const uint8_t* in = sk.data() + 128;
  PolyVec<kL> s1_hat;
  PolyVec<kK> s2_hat, t0_hat;
  for (auto& p : s1_hat) in += (UnpackCentered<4>(in, kEta, p), Ntt(p), kEtaPolyBytes);
  for (auto& p : s2_hat) in += (UnpackCentered<4>(in, kEta, p), Ntt(p), kEtaPolyBytes);
  for (auto& p : t0_hat) in += (UnpackCentered<13>(in, kT0Bound, p), Ntt(p), kT0PolyBytes);
  const Matrix a = ExpandA(rho);

  uint8_t mu[64];
  MessageRepresentative(tr, context, message, mu);
  // rho'' = H(K || rnd || mu, 64) with rnd all zero: the deterministic variant.
  uint8_t rho_pp[64];
  {
    Shake256 h;
    h.Absorb(key);
    const uint8_t rnd[32] = {};
    h.Absorb(rnd);
    h.Absorb(mu);
    h.Squeeze(rho_pp);
  }

  // Each attempt takes kL new nonces, 0 to 4, then 5 to 9. Nothing else changes between attempts,
  // so with a fixed kappa a rejected one would repeat forever.
  for (uint32_t kappa = 0;; kappa += kL) {
    // y = ExpandMask(rho'', kappa): coefficients gamma1 - v from 20-bit values.
    PolyVec<kL> y, y_hat;
    for (int r = 0; r < kL; ++r) {
      Shake256 h;
      h.Absorb(rho_pp);
      const uint16_t nonce = uint16_t(kappa + r);
      const uint8_t nb[2] = {uint8_t(nonce), uint8_t(nonce >> 8)};
      h.Absorb(nb);
      uint8_t buf[kZPolyBytes];
      h.Squeeze(buf);
      UnpackCentered<20>(buf, kGamma1, y[r]);
      y_hat[r] = y[r];
      Ntt(y_hat[r]);
    }
    const PolyVec<kK> w = MulMatrix(a, y_hat);

    uint8_t w1_encoded[kK * kW1PolyBytes];
    for (int i = 0; i < kK; ++i) {
      Poly w1;
      for (int n = 0; n < kN; ++n) w1[n] = uint32_t(Decompose(w[i][n]).r1);
      PackBits<4>(w1.data(), w1_encoded + i * kW1PolyBytes);
    }
    uint8_t c_tilde[kCTildeSize];
    {
      Shake256 h;
      h.Absorb(mu);
      h.Absorb(w1_encoded);
      h.Squeeze(c_tilde);
    }
    Poly c_hat;
    SampleInBall(c_tilde, c_hat);
    Ntt(c_hat);

    // z = y + c*s1 must stay well inside gamma1.
    PolyVec<kL> z;
    bool reject = false;
    for (int s = 0; s < kL && !reject; ++s) {
      const Poly cs1 = MulNtt(c_hat, s1_hat[s]);
      for (int n = 0; n < kN; ++n) z[s][n] = AddMod(y[s][n], cs1[n]);
      // With gamma1 = 2^19 and beta = 196 the limit is 524092; letting larger values out would
      // reveal information about s1. An early stop leaves z partly unset, but that attempt is then
      // dropped.
      reject = InfinityNorm(z[s]) >= kGamma1 - kBeta;
    }
    if (reject) continue;

    // r = w - c*s2 must keep its low bits inside gamma2 - beta; c*t0 must stay below gamma2; the
    // hints mark where adding c*t0 changes the high bits, at most omega of them.
    std::array<std::array<uint8_t, kN>, kK> hints{};
    int hint_count = 0;
    for (int i = 0; i < kK && !reject; ++i) {
      const Poly cs2 = MulNtt(c_hat, s2_hat[i]);
      const Poly ct0 = MulNtt(c_hat, t0_hat[i]);
      if (InfinityNorm(ct0) >= kGamma2) reject = true;
      for (int n = 0; n < kN && !reject; ++n) {
        const uint32_t r = SubMod(w[i][n], cs2[n]);
        const Decomposed d = Decompose(r);
        if (std::abs(d.r0) >= kGamma2 - kBeta) reject = true;
        // The verifier has no t0 and can only compute r + c*t0; the hint lets it recover the high
        // bits of r.
        hints[i][n] = Decompose(AddMod(r, ct0[n])).r1 != d.r1;
        hint_count += hints[i][n];
      }
    }
    // The signature has room for kOmega positions, so more hints could not be packed.
    if (reject || hint_count > kOmega) continue;

    // The zero fill matters: position bytes after the last hint must be zero in a valid encoding.
    std::vector<uint8_t> sig(kMlDsa65SignatureSize, 0);
    std::memcpy(sig.data(), c_tilde, kCTildeSize);
    for (int s = 0; s < kL; ++s) PackCentered<20>(z[s], kGamma1, sig.data() + kCTildeSize + s * kZPolyBytes);
    // HintBitPack: the set positions of each polynomial, then the running count per polynomial.
    uint8_t* y_hints = sig.data() + kCTildeSize + kL * kZPolyBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (hints[i][n]) y_hints[index++] = uint8_t(n);
      // Counts are cumulative: 2, 0 and 3 hints in the first three polynomials give 2, 2 and 5.
      y_hints[kOmega + i] = uint8_t(index);
    }
    return sig;
  }
}

}  // namespace kh::crypto::testing
