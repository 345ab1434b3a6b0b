/*
 * Verifies ML-DSA-65 signatures by rebuilding the commitment hash that the signature carries. The
 * verifier unpacks and range-checks z and the hints, hashes key, context and message into mu, and
 * expands c-tilde into the sparse challenge c. Row by row it then computes A z - c t1 2^d in the
 * NTT domain, transforms back and uses the hints to recover the high bits w1. The signature holds
 * if hashing mu and the packed w1 gives c-tilde again.
 */
#include "core/common/crypto/mldsa65.h"

#include <array>
#include <cstring>

#include "core/common/crypto/internal.h"
#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mldsa65_internal.h"

namespace kh::crypto {

namespace mldsa65_internal {

namespace {

// zeta^BitRev8(m), zeta = 1753.
constexpr auto kZetas = [] {
  std::array<uint32_t, 256> z{};
  for (uint32_t m = 0; m < 256; ++m) z[m] = internal::PowMod(1753, internal::BitReverse(m, 8), kQ);
  return z;
}();
constexpr uint32_t kInvNttScale = 8347681;  // 256^-1 mod q

}  // namespace

void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      // The eight layers use 1 + 2 + ... + 128 = 255 factors, entries 1 to 255 of the table; entry
      // 0 is not used. InvNtt must walk the same entries backwards.
      const uint32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = MulMod(z, w[j + len]);
        w[j + len] = SubMod(w[j], t);
        w[j] = AddMod(w[j], t);
      }
    }
  }
}

void InvNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Read backwards, the table yields minus the inverse of the factor Ntt used for this block,
      // because zeta^256 = -1. Negating it gives the inverse itself.
      const uint32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = w[j];
        w[j] = AddMod(t, w[j + len]);
        w[j + len] = MulMod(z, SubMod(t, w[j + len]));
      }
    }
  }
  // Each of the eight layers leaves the values doubled, 2^8 = 256 in all, which this factor
  // removes.
  for (auto& x : w) x = MulMod(x, kInvNttScale);
}

// Uniform coefficients from 23-bit little-endian triples of SHAKE128(rho || s || r).
void RejNttPoly(std::span<const uint8_t> rho, uint8_t s, uint8_t r, Poly& a) {
  Shake128 xof;
  xof.Absorb(rho);
  const uint8_t sr[2] = {s, r};
  xof.Absorb(sr);
  uint8_t buf[Shake128::kRate];
  int j = 0;
  while (j < kN) {
    xof.Squeeze(buf);
    // The 168-byte block holds exactly 56 triples, so no bytes carry over to the next squeeze.
    for (std::size_t k = 0; k + 3 <= sizeof(buf) && j < kN; k += 3) {
      uint32_t v = buf[k] | (uint32_t{buf[k + 1]} << 8) | (uint32_t(buf[k + 2] & 0x7F) << 16);
      // Values from q to 2^23 - 1 are dropped, not reduced, since reducing them would make small
      // coefficients more likely.
      if (v < kQ) a[j++] = v;
    }
  }
}

void SampleInBall(std::span<const uint8_t> c_tilde, Poly& c) {
  c.fill(0);
  Shake256 h;
  h.Absorb(c_tilde);
  uint8_t sign_bytes[8];
  h.Squeeze(sign_bytes);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{sign_bytes[i]} << (8 * i);
  // A shuffle over positions 207 to 255. Each round moves c[j] to the still-zero slot i, then puts
  // a new +1 or -1 at j, so the nonzero count grows by one a round and ends at 49. That uses 49 of
  // the 64 sign bits.
  for (int i = kN - kTau; i < kN; ++i) {
    uint8_t j;
    do h.Squeeze({&j, 1});
    while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
}

Decomposed Decompose(uint32_t r) {
  // For r = 300000 the remainder is above 261888, so r0 = 300000 - 523776 = -223776 and r1 = 1.
  // For r = q - 1 = 16 * 523776 the result is {0, -1}.
  int32_t r0 = int32_t(r % (2 * kGamma2));
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  // The top value q - 1 would give r1 = 16: it wraps to 0 with the low bits one lower.
  if (int32_t(r) - r0 == int32_t(kQ) - 1) return {0, r0 - 1};
  return {(int32_t(r) - r0) / (2 * kGamma2), r0};
}

uint32_t UseHint(bool hint, uint32_t r) {
  const auto [r1, r0] = Decompose(r);
  if (!hint) return uint32_t(r1);
  // The sign of r0 tells which neighbour is nearer. The mask wraps both ends: 15 + 1 becomes 0 and
  // 0 - 1 becomes 15.
  return uint32_t(r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15);
}

void MessageRepresentative(std::span<const uint8_t> tr, std::span<const uint8_t> context,
                           std::span<const uint8_t> message, std::span<uint8_t, 64> mu) {
  Shake256 h;
  h.Absorb(tr);
  // The length byte fixes where the context ends, so moving a byte between context and message
  // changes mu.
  const uint8_t prefix[2] = {0, uint8_t(context.size())};
  h.Absorb(prefix);
  h.Absorb(context);
  h.Absorb(message);
  h.Squeeze(mu);
}

}  // namespace mldsa65_internal

namespace {

using namespace mldsa65_internal;

constexpr std::string_view kComponent = "common/crypto";

// HintBitUnpack: indexes of the set hint bits per polynomial, strictly increasing, then zero
// padding. Any other layout is refused.
bool UnpackHints(const uint8_t* y, std::array<std::array<uint8_t, kN>, kK>& h) {
  for (auto& p : h) p.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    // The last kK bytes are running totals. Totals of 2, 2, 5 give polynomial 0 entries 0 and 1,
    // polynomial 1 none, and polynomial 2 entries 2 to 4.
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      // The order is checked within one polynomial only; the first index of the next may be
      // smaller.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

Error Invalid(std::string_view why) { return Error::New(kComponent, "ML-DSA-65: ", why); }

}  // namespace

Result<void> MlDsa65Verify(std::span<const uint8_t> pk, std::span<const uint8_t> message,
                           std::span<const uint8_t> sig, std::span<const uint8_t> context) {
  if (pk.size() != kMlDsa65PublicKeySize) return Invalid("public key must be 1952 bytes");
  if (sig.size() != kMlDsa65SignatureSize) return Invalid("signature must be 3309 bytes");
  if (context.size() > 255) return Invalid("context longer than 255 bytes");

  // Signature: c-tilde, z, hints.
  const auto c_tilde = sig.first(kCTildeSize);
  std::array<Poly, kL> z;
  for (int i = 0; i < kL; ++i) {
    UnpackBits<20>(sig.data() + kCTildeSize + i * kZPolyBytes, z[i].data());
    for (auto& x : z[i]) {
      // z is stored as gamma1 minus the coefficient. Accepted values lie in [-524091, 524091], as
      // gamma1 - beta = 524092.
      const int32_t v = kGamma1 - int32_t(x);
      if (v >= kGamma1 - kBeta || v <= -(kGamma1 - kBeta))
        return Invalid("signature z out of range");
      x = FromSigned(v);
    }
  }
  std::array<std::array<uint8_t, kN>, kK> hints;
  if (!UnpackHints(sig.data() + kCTildeSize + kL * kZPolyBytes, hints))
    return Invalid("malformed hint encoding");

  // mu = H(H(pk, 64) || 0 || len(ctx) || ctx || M, 64).
  uint8_t tr[64], mu[64];
  Shake256Oneshot(pk, tr);
  MessageRepresentative(tr, context, message, mu);

  Poly c;
  SampleInBall(c_tilde, c);
  Ntt(c);
  for (auto& p : z) Ntt(p);

  const auto rho = pk.first(32);
  uint8_t w1_encoded[kK * kW1PolyBytes];
  for (int i = 0; i < kK; ++i) {
    // acc = A[i] . NTT(z) - NTT(c) * NTT(t1[i] * 2^d), then back from the NTT domain.
    Poly t1;
    UnpackBits<10>(pk.data() + 32 + i * kT1PolyBytes, t1.data());
    // The largest 10-bit value gives 1023 * 8192 = 8380416 = q - 1, so the result needs no
    // reduction.
    for (auto& x : t1) x <<= kD;  // below 2^23 < q
    Ntt(t1);
    Poly acc{};
    for (int s = 0; s < kL; ++s) {
      Poly a;
      RejNttPoly(rho, uint8_t(s), uint8_t(i), a);
      for (int n = 0; n < kN; ++n) acc[n] = AddMod(acc[n], MulMod(a[n], z[s][n]));
    }
    for (int n = 0; n < kN; ++n) acc[n] = SubMod(acc[n], MulMod(c[n], t1[n]));
    InvNtt(acc);
    uint8_t* out = w1_encoded + i * kW1PolyBytes;
    // Two 4-bit values share a byte, the even-indexed one in the low half.
    for (int n = 0; n < kN; n += 2)
      out[n / 2] =
          uint8_t(UseHint(hints[i][n], acc[n]) | (UseHint(hints[i][n + 1], acc[n + 1]) << 4));
  }

  uint8_t c_tilde2[kCTildeSize];
  Shake256 h2;
  h2.Absorb(mu);
  h2.Absorb(w1_encoded);
  h2.Squeeze(c_tilde2);
  if (std::memcmp(c_tilde.data(), c_tilde2, kCTildeSize) != 0)
    return Invalid("signature does not verify");
  return Ok();
}

}  // namespace kh::crypto
