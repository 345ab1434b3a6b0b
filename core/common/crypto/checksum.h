// Small non-cryptographic checksums used by the protocols: CRC-32 (IEEE 802.3, reflected,
// as in zlib), CRC-64 with the ISO 3309 polynomial (reflected, all-ones initial value and final
// xor) and 32-bit FNV-1a.
//
// The CRCs are computed bit by bit without tables and FNV-1a uses only xor and multiply, so all
// three run in time that depends only on the input length; they are meant for the short inputs
// the protocols checksum (tens of bytes), some of which are derived from secrets.
#pragma once

#include <cstdint>
#include <span>

namespace kh::crypto {

// CRC-32 of `data`, continuing from `crc` (the CRC of the bytes before; 0 to start).
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);
// CRC-64/ISO of `data`, continuing from `crc` (0 to start).
uint64_t Crc64Iso(std::span<const uint8_t> data, uint64_t crc = 0);
// 32-bit FNV-1a of `data`.
uint32_t Fnv1a32(std::span<const uint8_t> data);

}  // namespace kh::crypto
