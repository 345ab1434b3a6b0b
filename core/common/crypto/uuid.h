// Name-based (version 5, SHA-1) UUIDs in the all-zero namespace: the first 16 bytes of
// SHA-1(16 zero bytes || name), with the version nibble set to 5 and the RFC 4122 variant bits.
// Used to turn a text identity into a 16-byte user ID.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kh::crypto {

std::array<uint8_t, 16> UuidV5Zero(std::span<const uint8_t> name);
std::array<uint8_t, 16> UuidV5Zero(std::string_view name);

}  // namespace kh::crypto
