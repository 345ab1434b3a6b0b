// A small reader of the protocol-buffers wire format, enough for the rule files.
//
// Every length is checked against the bytes at hand before anything is taken; a field whose
// length runs past its message is an error, never a read or an allocation of that length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::geodata::wire {

enum class WireType : uint8_t { Varint = 0, I64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, I32 = 5 };

struct Field {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t varint = 0;               // the value of Varint, I64 and I32 fields
  std::span<const uint8_t> bytes;    // the payload of a Len field

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// Decodes a base-128 varint from the front of `data`, advancing it. At most ten bytes, the tenth
// carrying one bit; more gives "varint overflow", a cut-off varint "unexpected EOF".
Result<uint64_t> ReadVarint(std::span<const uint8_t>& data);

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Reads the next field into `field`. False at the end of the message; an error for a malformed
  // field (bad tag, field number 0, group wire types, a payload longer than the rest).
  Result<bool> Next(Field& field);

 private:
  std::span<const uint8_t> data_;
};

// Checks that a known field has the wire type its message declares.
Result<void> Expect(const Field& field, WireType type);

}  // namespace kh::geodata::wire
