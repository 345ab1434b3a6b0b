/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on top of a public-key
 * encryption layer, K-PKE. Polynomials are sampled from SHAKE output, multiplied in the NTT domain
 * and packed into bytes; the keys store t-hat and s-hat already transformed. Encapsulation hashes
 * m with H(ek) into the shared secret and the encryption randomness, so the ciphertext is a fixed
 * function of m and ek. Decapsulation relies on this: it recovers m, encrypts it again and
 * compares the ciphertexts. Arithmetic on secret values uses masks in place of branches.
 */
#include "core/common/crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/common/crypto/internal.h"
#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mlkem768_internal.h"

namespace kh::crypto {

namespace {

constexpr std::string_view kComponent = "common/crypto";

constexpr uint32_t kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                     // ByteEncode12 of one polynomial
constexpr std::size_t kPkeSecretKeySize = kK * kPolyBytes;  // 1152
constexpr std::size_t kU = 32 * kDu;                        // bytes of one compressed u polynomial
constexpr std::size_t kV = 32 * kDv;

// ---- Arithmetic modulo q. Every function takes and returns values in [0, q) and runs in
// constant time: corrections are masks, never branches. ----

// r in [0, 2q) to r mod q.
inline uint16_t CondSubQ(uint32_t r) {
  // For r = 5 the subtraction wraps and sets the top bit, so the mask is all ones and q is added
  // back, giving 5. For r = 3334 the top bit is clear and t stays 5.
  uint32_t t = r - kQ;
  t += kQ & (0u - (t >> 31));
  return uint16_t(t);
}

// Barrett reduction of any 32-bit value: 1290167 = floor(2^32 / q) underestimates the quotient
// by at most one, leaving a remainder below 2q.
inline uint16_t Reduce(uint32_t x) {
  // At x = 3329 the product is 4294965943, just under 2^32, so the quotient is 0 and the remainder
  // 3329; CondSubQ then brings it to 0.
  uint32_t quotient = uint32_t((uint64_t{x} * 1290167) >> 32);
  return CondSubQ(x - quotient * kQ);
}

inline uint16_t Add(uint32_t a, uint32_t b) { return CondSubQ(a + b); }
// Adding q before subtracting keeps the value in [1, 2q), inside the range CondSubQ accepts.
inline uint16_t Sub(uint32_t a, uint32_t b) { return CondSubQ(a + kQ - b); }
inline uint16_t Mul(uint32_t a, uint32_t b) { return Reduce(a * b); }

// floor(x / q) for x < 2^31, in constant time.
inline uint32_t DivQ(uint32_t x) {
  uint32_t quotient = uint32_t((uint64_t{x} * 1290167) >> 32);
  uint32_t r = x - quotient * kQ;  // [0, 2q)
  // Adds the one that the estimate may lack, exactly when the remainder is still q or more. For x
  // = 3329 the estimate is 0, r - q is 0 with a clear top bit, and the result is 1.
  return quotient + (1 ^ ((r - kQ) >> 31));
}

// Compress_d(x) = round(2^d * x / q) mod 2^d.
template <int D>
inline uint16_t Compress(uint16_t x) {
  // Adding q / 2 turns the floor into rounding, and the mask wraps the top of the range to 0. For
  // D = 1 and x = 3328, (6656 + 1664) / 3329 gives 2, which becomes 0.
  return uint16_t(DivQ((uint32_t{x} << D) + kQ / 2) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q * y / 2^d).
template <int D>
inline uint16_t Decompress(uint16_t y) {
  // Adding half of 2^D before the shift rounds to nearest: for D = 4 and y = 15, (49935 + 8) >> 4
  // = 3121.
  return uint16_t((uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}

// zeta^BitRev7(i) for the NTT and zeta^(2 BitRev7(i) + 1) for the base-case products, zeta = 17.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i)
    z[i] = uint16_t(internal::PowMod(17, internal::BitReverse(i, 7), kQ));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i)
    g[i] = uint16_t(internal::PowMod(17, 2 * internal::BitReverse(i, 7) + 1, kQ));
  return g;
}();
constexpr uint32_t kInvNttScale = 3303;  // 128^-1 mod q

// ---- Polynomials ----

struct Poly {
  uint16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// T must be the object that holds the data, such as a Poly or PolyVec; for a pointer, sizeof would
// cover just the pointer.
template <typename T>
void Wipe(T& v) {
  SecureWipe(&v, sizeof(v));
}

void Ntt(Poly& f) {
  int i = 1;
  // The layers stop at length 2 because q - 1 = 2^8 * 13 allows 256th roots of unity but no 512th
  // ones. The result is 128 polynomials of degree one, which is why MulAcc works on pairs. The
  // layers use table entries 1 to 127.
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f.c[j + len]);
        f.c[j + len] = Sub(f.c[j], t);
        f.c[j] = Add(f.c[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f.c[j];
        f.c[j] = Add(t, f.c[j + len]);
        // Walking the table backwards gives minus the inverse of the forward factor, as in 17^32 *
        // 17^96 = 17^128 = -1. Subtracting in the order b - t instead of t - b cancels that sign.
        f.c[j + len] = Mul(zeta, Sub(f.c[j + len], t));
      }
    }
  }
  // Undoes the doubling of the seven layers, 2^7 = 128.
  for (auto& x : f.c) x = Mul(x, kInvNttScale);
}

// acc += a * b in the NTT domain (128 products of degree-one polynomials modulo X^2 - gamma).
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1], b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
    // a1 * b1 is reduced before the product with gamma, since three factors near q would overflow
    // 32 bits. As written, the sum is at most 3328 + 2 * 3328^2 = 22154496.
    acc.c[2 * i] = Reduce(acc.c[2 * i] + a0 * b0 + uint32_t{Mul(a1, b1)} * kGammas[i]);
    acc.c[2 * i + 1] = Reduce(acc.c[2 * i + 1] + a0 * b1 + a1 * b0);
  }
}

void AddTo(Poly& acc, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc.c[i] = Add(acc.c[i], b.c[i]);
}

// ---- Encodings ----

// ByteEncode_d: 256 values of D bits each, least significant bit first.
template <int D>
void EncodeBits(const Poly& f, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    // Each coefficient must already be below 2^D, as higher bits would run into the next value.
    // The 256 values fill exactly 32 * D bytes, so nothing is left in acc at the end.
    acc |= uint32_t{f.c[i]} << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d for D < 12; the values are below 2^D.
template <int D>
void DecodeBits(const uint8_t* in, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    f.c[i] = uint16_t(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

void Encode12(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t a = f.c[2 * i], b = f.c[2 * i + 1];
    out[3 * i] = uint8_t(a);
    // The middle byte holds the top four bits of a and the low four of b: a = 0xABC and b = 0x123
    // give the bytes BC, 3A, 12.
    out[3 * i + 1] = uint8_t((a >> 8) | (b << 4));
    out[3 * i + 2] = uint8_t(b >> 4);
  }
}

// Raw 12-bit values, not reduced.
void Decode12Raw(const uint8_t* in, Poly& f) {
  // Values from 3329 to 4095 come through unchanged, so that MlKem768CheckEncapsulationKey can see
  // and refuse them.
  for (int i = 0; i < kN / 2; ++i) {
    f.c[2 * i] = uint16_t(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    f.c[2 * i + 1] = uint16_t((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// ByteDecode12 with reduction modulo q (values below 4096 < 2q), as for decapsulation keys.
void Decode12(const uint8_t* in, Poly& f) {
  Decode12Raw(in, f);
  for (auto& x : f.c) x = CondSubQ(x);
}

void EncodeVec12(const PolyVec& v, uint8_t* out) {
  for (int i = 0; i < kK; ++i) Encode12(v[i], out + i * kPolyBytes);
}

void DecodeVec12(const uint8_t* in, PolyVec& v) {
  for (int i = 0; i < kK; ++i) Decode12(in + i * kPolyBytes, v[i]);
}

// ---- Sampling ----

// SampleNTT(rho || j || i): uniform coefficients by rejection from SHAKE128. Public data only.
void SampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  Shake128 xof;
  xof.Absorb({rho, 32});
  const uint8_t ji[2] = {j, i};
  xof.Absorb(ji);
  uint8_t buf[Shake128::kRate];
  int n = 0;
  while (n < kN) {
    xof.Squeeze(buf);
    // The 168-byte block splits into 56 groups of three bytes, so reading k + 2 stays inside it. A
    // block gives at most 112 coefficients, so at least three are needed.
    for (std::size_t k = 0; k < sizeof(buf) && n < kN; k += 3) {
      const uint16_t d1 = uint16_t(buf[k] | ((buf[k + 1] & 0x0F) << 8));
      const uint16_t d2 = uint16_t((buf[k + 1] >> 4) | (buf[k + 2] << 4));
      if (d1 < kQ) a.c[n++] = d1;
      // The second bound check matters when d1 has just filled the last slot.
      if (d2 < kQ && n < kN) a.c[n++] = d2;
    }
  }
}

// A-hat with A[i][j] = SampleNTT(rho || j || i), or its transpose.
void SampleMatrix(const uint8_t rho[32], bool transposed, Matrix& a) {
  // Swapping the two seed bytes yields the transpose directly: entry [1][2] hashes the bytes (2,
  // 1) in the plain matrix and (1, 2) in the transposed one.
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      SampleNtt(rho, uint8_t(transposed ? i : j), uint8_t(transposed ? j : i), a[i][j]);
}

// SamplePolyCBD_2(PRF_2(seed, nonce)): each coefficient is the difference of two sums of two
// bits. Constant time.
void SampleCbd2(const uint8_t seed[32], uint8_t nonce, Poly& f) {
  uint8_t buf[64 * 2];
  Shake256 prf;
  prf.Absorb({seed, 32});
  prf.Absorb({&nonce, 1});
  prf.Squeeze(buf);
  for (int k = 0; k < 128; ++k) {
    for (int half = 0; half < 2; ++half) {
      const uint32_t bits = buf[k] >> (4 * half);
      // One coefficient uses four bits, the low two for x and the next two for y. The half-byte
      // 0xC gives x = 0 and y = 2, hence -2, stored as q - 2 = 3327.
      const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
      const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f.c[2 * k + half] = CondSubQ(x + kQ - y);
    }
  }
  SecureWipe(buf, sizeof(buf));
}

void SampleCbdVec(const uint8_t seed[32], uint8_t first_nonce, PolyVec& v) {
  for (int i = 0; i < kK; ++i) SampleCbd2(seed, uint8_t(first_nonce + i), v[i]);
}

// ---- Hash functions G, H, J ----

void G(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[64]) {
  Sha3_512State g;
  g.Absorb(a);
  g.Absorb(b);
  g.Squeeze({out, 64});
}

// ---- K-PKE ----

// ek = ByteEncode12(t-hat) || rho, dk_pke = ByteEncode12(s-hat).
void KPkeKeyGen(const uint8_t rho[32], const uint8_t sigma[32], uint8_t* ek, uint8_t* dk_pke) {
  Matrix a;
  SampleMatrix(rho, /*transposed=*/false, a);
  PolyVec s, e;
  SampleCbdVec(sigma, 0, s);
  // The nonces must not repeat under one seed, or two polynomials would be equal. Here s takes 0
  // to 2 and e takes 3 to 5; in KPkeEncrypt y and e1 do the same and e2 takes 6.
  SampleCbdVec(sigma, kK, e);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  // Starting from e lets MulAcc build t = A s + e in place. t stays in the NTT domain, the form in
  // which KPkeEncrypt reads it.
  PolyVec t = e;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) MulAcc(t[i], a[i][j], s[j]);
  EncodeVec12(t, ek);
  // With rho at the end of the key, the encrypting side can sample the same matrix again.
  std::memcpy(ek + kPkeSecretKeySize, rho, 32);
  EncodeVec12(s, dk_pke);
  Wipe(s);
  Wipe(e);
  Wipe(t);
}

// c = Encode_du(Compress_du(u)) || Encode_dv(Compress_dv(v)). `ek` must have passed the check or
// come from a decapsulation key (its coefficients are reduced either way).
void KPkeEncrypt(const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  PolyVec t;
  DecodeVec12(ek, t);
  const uint8_t* rho = ek + kPkeSecretKeySize;
  Matrix at;
  SampleMatrix(rho, /*transposed=*/true, at);
  PolyVec y, e1;
  Poly e2;
  SampleCbdVec(r, 0, y);
  SampleCbdVec(r, kK, e1);
  SampleCbd2(r, 2 * kK, e2);
  for (auto& p : y) Ntt(p);

  PolyVec u{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) MulAcc(u[i], at[i][j], y[j]);
    // The noise e1 was never transformed, so the product has to leave the NTT domain before it is
    // added. The same holds for v and e2 below.
    InvNtt(u[i]);
    AddTo(u[i], e1[i]);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  AddTo(v, e2);
  // mu = Decompress_1(m): bit b of m becomes b * round(q / 2), selected by mask.
  for (int i = 0; i < kN; ++i) {
    const uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    // A set bit adds 1665, about half of q, which puts it as far as possible from a clear bit, so
    // that KPkeDecrypt can still tell them apart after noise and compression.
    v.c[i] = Add(v.c[i], (0u - bit) & ((kQ + 1) / 2));
  }

  for (int i = 0; i < kK; ++i) {
    // Compression overwrites the coefficients and brings them below 2^10, as EncodeBits needs.
    for (auto& x : u[i].c) x = Compress<kDu>(x);
    EncodeBits<kDu>(u[i], c + i * kU);
  }
  for (auto& x : v.c) x = Compress<kDv>(x);
  EncodeBits<kDv>(v, c + kK * kU);
  Wipe(y);
  Wipe(e1);
  Wipe(e2);
  Wipe(u);
  Wipe(v);
}

void KPkeDecrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    DecodeBits<kDu>(c + i * kU, u[i]);
    for (auto& x : u[i].c) x = Decompress<kDu>(x);
    Ntt(u[i]);
  }
  Poly v;
  DecodeBits<kDv>(c + kK * kU, v);
  for (auto& x : v.c) x = Decompress<kDv>(x);
  PolyVec s;
  DecodeVec12(dk_pke, s);
  Poly w{};
  for (int j = 0; j < kK; ++j) MulAcc(w, s[j], u[j]);
  InvNtt(w);
  // The bits are ORed in below, so m has to start at zero.
  std::memset(m, 0, 32);
  // v - w is the encoded message plus small noise. Compress with D = 1 returns 1 for 833 to 2496
  // and 0 elsewhere, so noise is absorbed up to about q / 4 either way.
  for (int i = 0; i < kN; ++i) m[i / 8] |= uint8_t(Compress<1>(Sub(v.c[i], w.c[i])) << (i % 8));
  Wipe(s);
  Wipe(w);
  Wipe(v);
}

// ---- ML-KEM ----

constexpr std::size_t kDkEkOffset = kPkeSecretKeySize;                              // 1152
constexpr std::size_t kDkHashOffset = kDkEkOffset + kMlKem768EncapsulationKeySize;  // 2336
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;                              // 2368
static_assert(kDkZOffset + 32 == kMlKem768DecapsulationKeySize);
static_assert(kK * kU + kV == kMlKem768CiphertextSize);

// dk = dk_pke || ek || H(ek) || z.
MlKem768KeyPair KeyPairFromRhoSigma(const uint8_t rho[32], const uint8_t sigma[32],
                                    const uint8_t z[32]) {
  MlKem768KeyPair kp;
  KPkeKeyGen(rho, sigma, kp.encapsulation_key.data(), kp.decapsulation_key.data());
  uint8_t* dk = kp.decapsulation_key.data();
  // The decapsulation key carries ek and its hash, since decapsulation must encrypt again and
  // needs both.
  std::memcpy(dk + kDkEkOffset, kp.encapsulation_key.data(), kMlKem768EncapsulationKeySize);
  const auto h = Sha3_256(kp.encapsulation_key);
  std::memcpy(dk + kDkHashOffset, h.data(), 32);
  std::memcpy(dk + kDkZOffset, z, 32);
  return kp;
}

// Callers must have checked ek, because KPkeEncrypt reads it at fixed offsets and reduces its
// coefficients silently. The first half of kr is the shared secret and the second half the
// encryption randomness. Hashing H(ek) along with m ties both to this key.
MlKem768Encapsulation EncapsulateChecked(std::span<const uint8_t> ek, const uint8_t m[32]) {
  const auto h = Sha3_256(ek);
  uint8_t kr[64];
  G({m, 32}, h, kr);
  MlKem768Encapsulation out;
  KPkeEncrypt(ek.data(), m, kr + 32, out.ciphertext.data());
  std::memcpy(out.shared_secret.data(), kr, 32);
  SecureWipe(kr, sizeof(kr));
  return out;
}

// An all-ones mask when the CRYPTO_memcmp result is zero, else zero, without a branch.
inline uint8_t EqualMask(int memcmp_result) {
  uint32_t d = uint32_t(memcmp_result);
  // For any nonzero d, d or its negation has the top bit set. So 0 gives nonzero = 0 and the mask
  // 0xFF, while 5 gives nonzero = 1 and the mask 0.
  uint32_t nonzero = (d | (0u - d)) >> 31;
  uint8_t mask = uint8_t(nonzero - 1);
  // Keep the compiler from turning the select below back into a branch.
  __asm__("" : "+r"(mask));
  return mask;
}

}  // namespace

Result<MlKem768KeyPair> MlKem768KeyGen(std::span<const uint8_t> seed) {
  if (seed.size() != kMlKem768SeedSize)
    return Error::New(kComponent, "ML-KEM-768: seed must be 64 bytes, got ", seed.size());
  uint8_t rho_sigma[64];
  // The rank is hashed after the first 32 seed bytes, so the same seed used with another rank
  // gives unrelated keys. The last 32 seed bytes go unhashed into the key as z.
  const uint8_t k = kK;
  G(seed.first(32), {&k, 1}, rho_sigma);
  MlKem768KeyPair kp = KeyPairFromRhoSigma(rho_sigma, rho_sigma + 32, seed.data() + 32);
  SecureWipe(rho_sigma, sizeof(rho_sigma));
  return kp;
}

Result<MlKem768KeyPair> MlKem768GenerateKey() {
  SecretArray<kMlKem768SeedSize> seed;
  // RAND_bytes returns 1 on success only; with any other result the buffer must not be used as a
  // seed.
  if (RAND_bytes(seed.data(), int(seed.size())) != 1)
    return Error::New(kComponent, "ML-KEM-768: random source failed");
  return MlKem768KeyGen(seed);
}

Result<void> MlKem768CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kMlKem768EncapsulationKeySize)
    return Error::New(kComponent, "ML-KEM-768: encapsulation key must be 1184 bytes, got ",
                      ek.size());
  for (int i = 0; i < kK; ++i) {
    Poly p;
    // The raw decoder is needed here: Decode12 would map 3329 to 0 and hide the out-of-range
    // value.
    Decode12Raw(ek.data() + i * kPolyBytes, p);
    for (int n = 0; n < kN; ++n)
      if (p.c[n] >= kQ)
        return Error::New(kComponent, "ML-KEM-768: encapsulation key coefficient ", i * kN + n,
                          " is not below q");
  }
  return Ok();
}

Result<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const uint8_t> ek) {
  KH_TRY(MlKem768CheckEncapsulationKey(ek));
  SecretArray<32> m;
  if (RAND_bytes(m.data(), int(m.size())) != 1)
    return Error::New(kComponent, "ML-KEM-768: random source failed");
  return EncapsulateChecked(ek, m.data());
}

Result<MlKem768Encapsulation> MlKem768EncapsulateDeterministic(std::span<const uint8_t> ek,
                                                               std::span<const uint8_t> m) {
  KH_TRY(MlKem768CheckEncapsulationKey(ek));
  if (m.size() != 32)
    return Error::New(kComponent, "ML-KEM-768: message must be 32 bytes, got ", m.size());
  // The same ek and m give the same ciphertext and shared secret, so m has to be unpredictable and
  // fresh wherever the secret matters.
  return EncapsulateChecked(ek, m.data());
}

Result<SecretArray<kMlKem768SharedSecretSize>> MlKem768Decapsulate(std::span<const uint8_t> dk,
                                                                   std::span<const uint8_t> c) {
  if (c.size() != kMlKem768CiphertextSize)
    return Error::New(kComponent, "ML-KEM-768: ciphertext must be 1088 bytes, got ", c.size());
  if (dk.size() != kMlKem768DecapsulationKeySize)
    return Error::New(kComponent, "ML-KEM-768: decapsulation key must be 2400 bytes, got ",
                      dk.size());
  const auto ek = dk.subspan(kDkEkOffset, kMlKem768EncapsulationKeySize);
  const auto h = dk.subspan(kDkHashOffset, 32);
  const auto z = dk.subspan(kDkZOffset, 32);
  // Recomputes the hash over the embedded ek. The stored h goes into G below, so it must equal the
  // H(ek) that the encapsulating side used, or no ciphertext would match.
  if (!ConstantTimeEqual(Sha3_256(ek), h))
    return Error::New(kComponent, "ML-KEM-768: decapsulation key is corrupt (hash check)");

  uint8_t m[32], kr[64];
  KPkeDecrypt(dk.data(), c.data(), m);
  G({m, 32}, h, kr);
  // K-bar = J(z || c), the secret returned for a ciphertext that does not re-encrypt.
  SecretArray<32> rejection;
  // Computed for every ciphertext, before the comparison, so that the running time does not show
  // whether the ciphertext matched.
  Shake256 j;
  j.Absorb(z);
  j.Absorb(c);
  j.Squeeze(rejection);
  uint8_t c2[kMlKem768CiphertextSize];
  // Uses the randomness derived from the recovered m, so an honest ciphertext comes out byte for
  // byte the same.
  KPkeEncrypt(ek.data(), m, kr + 32, c2);
  const uint8_t equal = EqualMask(CRYPTO_memcmp(c.data(), c2, sizeof(c2)));
  SecretArray<32> out;
  // Picks kr when the mask is 0xFF and the rejection secret when it is 0. A mismatch is not
  // reported as an error: the caller gets a secret that differs from the sender's, and later use
  // of it fails.
  for (int i = 0; i < 32; ++i) out[i] = uint8_t((kr[i] & equal) | (rejection[i] & ~equal));
  SecureWipe(m, sizeof(m));
  SecureWipe(kr, sizeof(kr));
  return out;
}

namespace mlkem768_internal {

MlKem768KeyPair KeyGenFromRhoSigma(std::span<const uint8_t, 32> rho,
                                   std::span<const uint8_t, 32> sigma,
                                   std::span<const uint8_t, 32> z) {
  // Skips the seed hashing done in MlKem768KeyGen, so the caller chooses rho and sigma directly.
  return KeyPairFromRhoSigma(rho.data(), sigma.data(), z.data());
}

std::vector<uint8_t> EncodedMatrix(std::span<const uint8_t, 32> rho) {
  Matrix a;
  SampleMatrix(rho.data(), /*transposed=*/false, a);
  std::vector<uint8_t> out(kK * kK * kPolyBytes);
  // Entries are written row by row, 384 bytes each, 3456 bytes in total.
  for (int i = 0; i < kK; ++i) EncodeVec12(a[i], out.data() + i * kK * kPolyBytes);
  return out;
}

std::vector<uint8_t> EncodedNoiseVector(std::span<const uint8_t, 32> seed, uint8_t first_nonce,
                                        bool ntt) {
  PolyVec v;
  SampleCbdVec(seed.data(), first_nonce, v);
  // Without the transform the output shows the raw noise, where -1 and -2 appear as 3328 and 3327.
  if (ntt)
    for (auto& p : v) Ntt(p);
  std::vector<uint8_t> out(kK * kPolyBytes);
  EncodeVec12(v, out.data());
  return out;
}

}  // namespace mlkem768_internal

}  // namespace kh::crypto
