/*
 * Reads protobuf wire format one field at a time from a byte span. Reader::Next decodes a tag,
 * then the payload its wire type calls for, and moves data_ past what it consumed.
 * Length-delimited payloads are views into the input, so the input must outlive them.
 */
#include "core/common/geodata/wire.h"

#include "core/common/geodata/log.h"

namespace kh::geodata::wire {

// Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The span advances
// only on success.
Result<uint64_t> ReadVarint(std::span<const uint8_t>& data) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i == data.size()) return Error::New(kCaller, "unexpected EOF");
    uint8_t b = data[i];
    // Nine bytes fill 63 bits, so the tenth has room for a single one.
    if (i == 9 && b > 1) return Error::New(kCaller, "varint overflow");
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      data = data.subspan(i + 1);
      return v;
    }
  }
  return Error::New(kCaller, "varint overflow");
}

Result<bool> Reader::Next(Field& field) {
  if (data_.empty()) return false;
  auto tag = ReadVarint(data_);
  if (!tag.ok()) return tag.error();
  if (*tag >> 3 == 0 || *tag >> 3 > 0x1fffffff) return Error::New(kCaller, "invalid field number in tag ", *tag);
  field.number = static_cast<uint32_t>(*tag >> 3);
  field.type = static_cast<WireType>(*tag & 7);
  field.varint = 0;
  field.bytes = {};
  switch (field.type) {
    case WireType::Varint: {
      auto v = ReadVarint(data_);
      if (!v.ok()) return v.error();
      field.varint = *v;
      return true;
    }
    case WireType::I64:
    case WireType::I32: {
      size_t n = field.type == WireType::I64 ? 8 : 4;
      if (data_.size() < n) return Error::New(kCaller, "unexpected EOF");
      for (size_t i = 0; i < n; ++i) field.varint |= uint64_t(data_[i]) << (8 * i);
      data_ = data_.subspan(n);
      return true;
    }
    case WireType::Len: {
      auto len = ReadVarint(data_);
      if (!len.ok()) return len.error();
      // Compared in 64 bits before the casts below, so a huge length cannot be cut down to one
      // that fits.
      if (*len > data_.size()) {
        return Error::New(kCaller, "field ", field.number, " of ", *len, " bytes runs past the ", data_.size(),
                          " bytes left");
      }
      field.bytes = data_.first(static_cast<size_t>(*len));
      data_ = data_.subspan(static_cast<size_t>(*len));
      return true;
    }
    default:
      return Error::New(kCaller, "unsupported wire type ", static_cast<int>(*tag & 7), " of field ", field.number);
  }
}

Result<void> Expect(const Field& field, WireType type) {
  if (field.type == type) return Ok();
  return Error::New(kCaller, "field ", field.number, " has wire type ", static_cast<int>(field.type), ", want ",
                    static_cast<int>(type));
}

}  // namespace kh::geodata::wire
