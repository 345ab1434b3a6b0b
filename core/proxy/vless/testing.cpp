/*
 * Turns hex text into bytes and back, and plays both ends of a buffer stream so that tests can
 * compare traffic as plain strings. ChunkReader hands out its queue one chunk per read, and
 * RecordWriter keeps each write's payloads apart. Drain runs a reader up to its first error.
 */
#include "core/proxy/vless/testing.h"

#include <cctype>

#include "core/common/testing/run.h"

namespace kh::vless::testing {

std::string Hex(std::string_view text) {
  std::string out;
  // High digit waiting for its partner, or -1: "1f" stores 1, then pushes 1 << 4 | 15 = 0x1f. An
  // unpaired last digit yields no byte.
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that 0xab shifts to index 10 and not to a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

buf::MultiBuffer Buffers(std::initializer_list<std::string_view> pieces) {
  buf::MultiBuffer mb;
  for (auto p : pieces) {
    buf::Buffer b = buf::Buffer::New();
    (void)b.WriteString(p);
    mb.push_back(std::move(b));
  }
  return mb;
}

Task<Result<buf::MultiBuffer>> ChunkReader::ReadMultiBuffer() {
  if (chunks.empty()) co_return end;
  std::string c = std::move(chunks.front());
  chunks.pop_front();
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(c.data()), c.size()});
  co_return mb;
}

Task<Result<void>> RecordWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  std::vector<std::string> w;
  for (const auto& b : mb) w.emplace_back(b.View());
  writes.push_back(std::move(w));
  co_return Ok();
}

std::string RecordWriter::All() const {
  std::string out;
  for (const auto& w : writes)
    for (const auto& b : w) out += b;
  return out;
}

Drained Drain(buf::Reader& r) {
  Drained out;
  // The coroutine reaches `out` and `r` through a temporary closure, so it has to finish before
  // this statement ends.
  kh::testing::RunTask([&]() -> Task<void> {
    for (;;) {
      auto mb = co_await r.ReadMultiBuffer();
      if (!mb) {
        out.end = mb.error();
        co_return;
      }
      std::vector<std::string> read;
      for (const auto& b : *mb) read.emplace_back(b.View());
      out.reads.push_back(std::move(read));
    }
  }());
  return out;
}

}  // namespace kh::vless::testing
