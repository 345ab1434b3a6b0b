// Helpers shared by the crypto implementations: little-endian loads and stores, and the
// compile-time arithmetic used to build the lattice schemes' NTT tables. Not part of the API.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kh::crypto::internal {

inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void StoreLe64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// base^exp mod m, for building tables at compile time.
constexpr uint32_t PowMod(uint64_t base, uint32_t exp, uint32_t m) {
  uint64_t result = 1;
  for (base %= m; exp; exp >>= 1, base = base * base % m)
    if (exp & 1) result = result * base % m;
  return uint32_t(result);
}

// The low `bits` bits of i in reverse order.
constexpr uint32_t BitReverse(uint32_t i, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

}  // namespace kh::crypto::internal
