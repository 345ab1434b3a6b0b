// VLESS user identities and accounts.
//
// A user ID is 16 bytes. Its text is either a UUID (32 to 36 characters: groups of 8, 4, 4, 4
// and 12 hexadecimal digits, each group optionally preceded by one "-") or a short name of 1 to
// 30 characters, which maps to the name-based (SHA-1, version 5) UUID of that name in the
// all-zero namespace, so that a memorable word can serve as an ID.
//
// `Account` is the configuration form of the server's single user; `MemoryAccount` the prepared
// form the connection code reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::vless {

inline constexpr std::string_view kCaller = "proxy/vless";

// The flows an account may name.
inline constexpr std::string_view kFlowVision = "kyte-dovn-vision";
inline constexpr std::string_view kFlowVisionUdp443 = "kyte-dovn-vision-udp443";

// Padding parameters of the Vision flow when the account gives fewer than four.
inline constexpr std::array<uint32_t, 4> kDefaultTestseed = {900, 500, 900, 256};

using ID = std::array<uint8_t, 16>;

// The 16 bytes of a user ID text. Errors: "invalid UUID: " + text (wrong length, or the text
// ends inside a group); a bad digit gives "invalid hexadecimal byte 0x" + its two hex digits +
// " in UUID". Characters after the fifth group are not read.
Result<ID> ParseID(std::string_view text);
// Canonical text: lower case, 8-4-4-4-12 with dashes.
std::string IDString(const ID& id);

// Reverse tunnel settings of an account (the tunnel itself is not built by this client yet).
struct Reverse {
  std::string Tag;
};

struct Account {
  std::string Id;          // canonical text once checked by the configuration
  std::string Flow;        // "", kFlowVision or kFlowVisionUdp443
  std::string Encryption;  // "none", or the server keys of the post-quantum layer joined with dots
  uint32_t XorMode = 0;
  uint32_t Seconds = 0;
  std::string Padding;
  std::optional<vless::Reverse> Reverse;
  uint32_t Testpre = 0;
  std::vector<uint32_t> Testseed;
};

struct MemoryAccount {
  vless::ID ID{};
  std::string Flow;
  std::string Encryption;
  uint32_t XorMode = 0;
  uint32_t Seconds = 0;
  std::string Padding;
  std::optional<vless::Reverse> Reverse;
  uint32_t Testpre = 0;
  // Always four values: the account's first four, or kDefaultTestseed when it gives fewer.
  std::array<uint32_t, 4> Testseed = kDefaultTestseed;
};

// Prepares an account. A bad ID fails with "failed to parse ID" (severity Error) wrapping the
// ID's error.
Result<MemoryAccount> AsAccount(const Account& a);

}  // namespace kh::vless
