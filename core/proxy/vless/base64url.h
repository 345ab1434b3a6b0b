// Unpadded URL-safe Base64 ("A-Z a-z 0-9 - _", no "=" padding), the text form of the keys the
// VLESS settings and environment carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kh::vless {

// The decoded bytes, or nothing for a character outside the alphabet (padding included) or a
// length that no byte string encodes to (a remainder of one character).
std::optional<std::vector<uint8_t>> DecodeBase64RawURL(std::string_view text);

}  // namespace kh::vless
