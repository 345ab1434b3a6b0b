// QUIC Initial packet protection (RFC 9001 section 5): the client's initial keys derived from the
// destination connection ID, for QUIC version 1 and draft-29.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kh::sniff::quic {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;

struct InitialKeys {
  std::array<uint8_t, 32> secret{};  // client_initial_secret
  std::array<uint8_t, 16> key{};     // AEAD_AES_128_GCM key
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};      // header protection key (AES-128-ECB)
};

// Derives the client's Initial keys; nothing for an unknown version or a libcrypto failure.
std::optional<InitialKeys> ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

// The 5-byte header protection mask: AES-128-ECB of the 16-byte sample under `hp`.
std::optional<std::array<uint8_t, 5>> HeaderProtectionMask(const std::array<uint8_t, 16>& hp,
                                                           std::span<const uint8_t, 16> sample);

}  // namespace kh::sniff::quic
