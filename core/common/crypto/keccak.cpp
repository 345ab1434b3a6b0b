/*
 * Implements the Keccak permutation and a sponge on top of it, from which the SHA-3 and SHAKE
 * functions are built. Absorb xors input into the first Rate bytes of the state and permutes
 * whenever they are full; the first Squeeze pads and switches to output. pos_ is the byte position
 * within the current block in both phases, so input and output may be split at any point.
 * Absorbing again after a squeeze needs a Reset.
 */
#include "core/common/crypto/keccak.h"

#include <algorithm>
#include <cassert>

#include "core/common/crypto/internal.h"
#include "core/common/crypto/secret.h"

namespace kh::crypto {

namespace {

using internal::LoadLe64;
using internal::StoreLe64;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation offsets of the rho step, by lane index x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Destination of lane x + 5y under the pi step: (y, 2x + 3y).
constexpr int PiDestination(int i) {
  // Lane 1 (x = 1, y = 0) moves to 0 + 5 * 2 = 10.
  int x = i % 5, y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

// Zero is handled apart because a shift by 64 is undefined, and lane 0 has offset 0.
inline uint64_t Rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& state) {
  uint64_t a[25];
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    // The theta step: c holds the parity of each column, and d combines the two neighbouring
    // columns' parities for xoring into every lane.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    // Applies theta, rho and pi in one pass. The result goes to b because pi moves lanes to places
    // whose old values are still needed.
    for (int i = 0; i < 25; ++i) b[PiDestination(i)] = Rotl(a[i] ^ d[i % 5], kRho[i]);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      int x = i % 5, row = i - x;
      // The chi step, the only nonlinear one. It reads from b alone, so lanes already rewritten in
      // this row do not affect the others.
      a[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

template <std::size_t Rate, uint8_t Domain>
KeccakSponge<Rate, Domain>::~KeccakSponge() {
  SecureWipe(state_.data(), sizeof(state_));
}

template <std::size_t Rate, uint8_t Domain>
void KeccakSponge<Rate, Domain>::Reset() {
  // A new message must start from the all-zero state, since Absorb only xors into it.
  SecureWipe(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

template <std::size_t Rate, uint8_t Domain>
void KeccakSponge<Rate, Domain>::Absorb(std::span<const uint8_t> data) {
  assert(!squeezing_ && "KeccakSponge: absorb after squeeze");
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  // Finish a partial block byte by byte.
  while (n > 0 && pos_ != 0) {
    // Bytes fill a lane from its low end: position 9 goes to lane 1, bits 8 to 15.
    state_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
    ++p, --n;
    if (++pos_ == Rate) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
  // Whole blocks a lane at a time.
  while (n >= Rate) {
    // The block is aligned here, as pos_ is 0 whenever input remains. Rate must be a multiple of
    // 8, which holds for each instantiation below.
    for (std::size_t i = 0; i < Rate / 8; ++i) state_[i] ^= LoadLe64(p + 8 * i);
    KeccakF1600(state_);
    p += Rate, n -= Rate;
  }
  // Fewer than Rate bytes remain, so pos_ stays below Rate and Pad has room for its byte.
  for (; n > 0; ++p, --n, ++pos_) state_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
}

template <std::size_t Rate, uint8_t Domain>
void KeccakSponge<Rate, Domain>::Pad() {
  // The domain bits follow the message and the final bit ends the block. When only one byte is
  // free, both land in it: 0x06 and 0x80 give 0x86.
  state_[pos_ / 8] ^= uint64_t{Domain} << (8 * (pos_ % 8));
  state_[(Rate - 1) / 8] ^= uint64_t{0x80} << (8 * ((Rate - 1) % 8));
  KeccakF1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate, uint8_t Domain>
void KeccakSponge<Rate, Domain>::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Pad();
  uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    // pos_ equal to Rate means the block is used up. Permuting only when more output is wanted
    // avoids a needless permutation after the last byte.
    if (pos_ == Rate) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= Rate) {
      for (std::size_t i = 0; i < Rate / 8; ++i) StoreLe64(p + 8 * i, state_[i]);
      p += Rate, n -= Rate, pos_ = Rate;
      continue;
    }
    std::size_t take = std::min(n, Rate - pos_);
    for (std::size_t i = 0; i < take; ++i, ++pos_)
      *p++ = uint8_t(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    n -= take;
  }
}

// The members are defined in this source file, so each combination in use has to be instantiated
// here. 0x1F is the SHAKE suffix and 0x06 that of SHA-3; a smaller rate leaves more hidden state.
template class KeccakSponge<168, 0x1F>;
template class KeccakSponge<136, 0x1F>;
template class KeccakSponge<136, 0x06>;
template class KeccakSponge<72, 0x06>;

std::array<uint8_t, 32> Sha3_256(std::span<const uint8_t> data) {
  Sha3_256State s;
  s.Absorb(data);
  std::array<uint8_t, 32> out;
  s.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3_512(std::span<const uint8_t> data) {
  Sha3_512State s;
  s.Absorb(data);
  std::array<uint8_t, 64> out;
  s.Squeeze(out);
  return out;
}

void Shake128Oneshot(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake128 s;
  s.Absorb(data);
  s.Squeeze(out);
}

void Shake256Oneshot(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake256 s;
  s.Absorb(data);
  s.Squeeze(out);
}

}  // namespace kh::crypto
