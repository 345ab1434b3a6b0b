/*
 * Computes both CRCs through one bitwise template and FNV-1a in a plain loop.
 */
#include "core/common/crypto/checksum.h"

namespace kh::crypto {

namespace {

// Reflected CRC with all-ones pre- and post-conditioning; the polynomial is given reversed.
template <typename T, T kReversedPoly>
T ReflectedCrc(std::span<const uint8_t> data, T crc) {
  // Undoes the final inversion of the previous call, so a CRC can continue across pieces.
  crc = ~crc;
  for (uint8_t b : data) {
    crc ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (kReversedPoly & (T{0} - (crc & 1)));
  }
  return ~crc;
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
  return ReflectedCrc<uint32_t, 0xEDB88320u>(data, crc);
}

uint64_t Crc64Iso(std::span<const uint8_t> data, uint64_t crc) {
  return ReflectedCrc<uint64_t, 0xD800000000000000ull>(data, crc);
}

uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace kh::crypto
