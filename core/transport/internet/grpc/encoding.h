// The gRPC transport's messages: each gRPC message (a flag byte, a 32-bit big-endian length, the
// Protocol Buffers message) holds a `Hunk` (field 1: one byte block) in "tun" mode or a
// `MultiHunk` (field 1 repeated: several blocks) in "multi" mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::grpc {

// The largest message accepted from the peer. The length field is checked against it before
// anything is allocated.
inline constexpr size_t kMaxMessage = 1 << 20;

// One framed gRPC message holding the blocks: a `Hunk` of their concatenation when `multi` is
// false, a `MultiHunk` with one entry per non-empty block when true.
std::vector<uint8_t> EncodeMessage(std::span<const std::span<const uint8_t>> blocks, bool multi);

// The byte blocks of one message body (field 1 entries; other fields skipped). In "tun" mode the
// last entry is the Hunk's data, as Protocol Buffers decoding has it.
Result<std::vector<std::span<const uint8_t>>> DecodeHunks(std::span<const uint8_t> body, bool multi);

// Splits the response body into messages as bytes arrive.
class MessageReader {
 public:
  void Append(std::span<const uint8_t> data);
  // The next complete message's body (valid until the next call), none when more bytes are
  // needed, or an error for a compressed message or one over kMaxMessage.
  Result<std::optional<std::span<const uint8_t>>> Next();
  // Bytes held that do not yet make a message.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace kh::grpc
