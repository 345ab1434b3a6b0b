// Test helpers of the VLESS module: byte texts, a reader that plays chunks, a recording writer.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/buf/io.h"

namespace kh::vless::testing {

// Bytes from a hexadecimal text; blanks are ignored ("00 01bb").
std::string Hex(std::string_view text);
// Lower-case hexadecimal of bytes.
std::string ToHex(std::string_view bytes);
inline std::string ToHex(std::span<const uint8_t> b) {
  return ToHex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

buf::MultiBuffer Buffers(std::initializer_list<std::string_view> pieces);

// Plays its chunks, one MultiBuffer per chunk, then `end` (end of data by default).
class ChunkReader final : public buf::Reader {
 public:
  std::deque<std::string> chunks;
  Error end = ErrEOF();
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
};

// Records every write: the payload of each buffer, per write.
class RecordWriter final : public buf::Writer {
 public:
  std::vector<std::vector<std::string>> writes;
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  std::string All() const;
};

// Reads until the first error: the buffers of each read, and that error.
struct Drained {
  std::vector<std::vector<std::string>> reads;
  Error end;
};
Drained Drain(buf::Reader& r);

}  // namespace kh::vless::testing
