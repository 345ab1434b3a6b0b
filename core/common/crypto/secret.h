// Secret byte arrays and constant-time helpers shared by the crypto module.
//
// `SecretArray<N>` is a `std::array<uint8_t, N>` that overwrites its bytes when it is destroyed,
// so that keys and shared secrets do not outlive their owner in freed memory. Copies are
// independent and each wipes itself. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kh::crypto {

// Overwrites `size` bytes at `p` with zeros in a way the optimiser cannot drop.
void SecureWipe(void* p, std::size_t size);

// Compares two byte strings in time that depends only on their lengths. Strings of different
// lengths are unequal (the length is treated as public).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

template <std::size_t N>
struct SecretArray : std::array<uint8_t, N> {
  ~SecretArray() { SecureWipe(this->data(), N); }
};

}  // namespace kh::crypto
