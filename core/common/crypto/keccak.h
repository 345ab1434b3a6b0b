// Keccak-f[1600], the SHA-3 hashes and the SHAKE extendable-output functions (FIPS 202).
//
// `KeccakSponge` is streaming in both directions: absorb input in any number of pieces, then
// squeeze output in any number of pieces of any size. The bytes squeezed are the same however
// the input and output are split. SHAKE128/SHAKE256 are the sponges with the 0x1F domain byte;
// SHA3-256/SHA3-512 are the sponges with the 0x06 domain byte read for 32/64 bytes.
//
// Constant time: the permutation and the sponge have no branches or table look-ups that depend
// on the data; only the lengths of the input and output show in the running time. Sponge states
// wipe themselves when destroyed, since they may hold secrets (seeds, keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kh::crypto {

// Applies the 24-round Keccak-f[1600] permutation to 25 lanes; lane (x, y) is state[x + 5*y].
void KeccakF1600(std::array<uint64_t, 25>& state);

// A sponge with `Rate` bytes of rate and the domain-separation byte `Domain` (with its first
// padding bit already included: 0x1F for SHAKE, 0x06 for SHA-3).
template <std::size_t Rate, uint8_t Domain>
class KeccakSponge {
 public:
  static constexpr std::size_t kRate = Rate;

  KeccakSponge() = default;
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  // Feeds more input. Must not be called once squeezing has begun (asserted).
  void Absorb(std::span<const uint8_t> data);
  // Writes the next out.size() bytes of output. The first call pads and closes the input.
  void Squeeze(std::span<uint8_t> out);
  // Back to the empty state.
  void Reset();

 private:
  void Pad();

  std::array<uint64_t, 25> state_{};
  std::size_t pos_ = 0;  // byte position inside the current rate block
  bool squeezing_ = false;
};

using Shake128 = KeccakSponge<168, 0x1F>;
using Shake256 = KeccakSponge<136, 0x1F>;
// Streaming SHA-3: absorb the message, then squeeze exactly 32 (64) bytes for the digest.
using Sha3_256State = KeccakSponge<136, 0x06>;
using Sha3_512State = KeccakSponge<72, 0x06>;

extern template class KeccakSponge<168, 0x1F>;
extern template class KeccakSponge<136, 0x1F>;
extern template class KeccakSponge<136, 0x06>;
extern template class KeccakSponge<72, 0x06>;

std::array<uint8_t, 32> Sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> Sha3_512(std::span<const uint8_t> data);
// One-shot SHAKE: the first out.size() bytes of the output stream for `data`.
void Shake128Oneshot(std::span<const uint8_t> data, std::span<uint8_t> out);
void Shake256Oneshot(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace kh::crypto
