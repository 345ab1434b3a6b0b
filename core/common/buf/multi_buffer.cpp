#include "core/common/buf/multi_buffer.h"

#include <algorithm>

namespace kh::buf {

int32_t Len(const MultiBuffer& mb) {
  int32_t n = 0;
  for (const auto& b : mb) n += b.Len();
  return n;
}

bool IsEmpty(const MultiBuffer& mb) {
  for (const auto& b : mb)
    if (!b.IsEmpty()) return false;
  return true;
}

MultiBuffer ReleaseMulti(MultiBuffer&& mb) {
  mb.clear();
  return {};
}

void MergeBytes(MultiBuffer& mb, std::span<const uint8_t> bytes) {
  if (!mb.empty() && mb.back().Valid()) {
    auto& last = mb.back();
    size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(last.Available()));
    if (n) {
      (void)last.Write(bytes.first(n));
      bytes = bytes.subspan(n);
    }
  }
  while (!bytes.empty()) {
    Buffer b = Buffer::New();
    size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(b.Cap()));
    (void)b.Write(bytes.first(n));
    bytes = bytes.subspan(n);
    mb.push_back(std::move(b));
  }
}

void MergeMulti(MultiBuffer& dst, MultiBuffer&& src) {
  for (auto& b : src) dst.push_back(std::move(b));
  src.clear();
}

size_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> out) {
  size_t total = 0, used = 0;
  for (; used < mb.size() && total < out.size(); ++used) {
    auto& b = mb[used];
    auto r = b.Read(out.subspan(total));
    if (r.ok()) total += *r;
    if (!b.IsEmpty()) break;
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(used));
  return total;
}

Buffer SplitFirst(MultiBuffer& mb) {
  if (mb.empty()) return {};
  Buffer b = std::move(mb.front());
  mb.erase(mb.begin());
  return b;
}

size_t SplitFirstBytes(MultiBuffer& mb, std::span<uint8_t> out) {
  Buffer b = SplitFirst(mb);
  if (!b.Valid()) return 0;
  auto r = b.Read(out);
  return r.ok() ? *r : 0;
}

MultiBuffer SplitSize(MultiBuffer& mb, int32_t n) {
  MultiBuffer head;
  size_t i = 0;
  while (i < mb.size() && n > 0) {
    auto& b = mb[i];
    if (b.Len() <= n) {
      n -= b.Len();
      head.push_back(std::move(b));
      ++i;
      continue;
    }
    // Part of this buffer: copy the front into a new buffer, keep the rest in place.
    Buffer part = Buffer::New();
    (void)part.Write(b.BytesTo(n));
    b.Advance(n);
    head.push_back(std::move(part));
    n = 0;
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(i));
  return head;
}

// Walks the list keeping one current buffer: the next buffer's payload is copied into the free
// space after the current buffer's end when it fits there, and the emptied buffer is released;
// otherwise the next buffer becomes the current one. Empty buffers are dropped.
MultiBuffer Compact(MultiBuffer&& mb) {
  MultiBuffer out;
  for (auto& b : mb) {
    if (b.IsEmpty()) continue;
    if (!out.empty() && out.back().Available() >= b.Len()) {
      (void)out.back().Write(b.Bytes());
      b.Release();
      continue;
    }
    out.push_back(std::move(b));
  }
  mb.clear();
  return out;
}

size_t Copy(const MultiBuffer& mb, std::span<uint8_t> out) {
  size_t total = 0;
  for (const auto& b : mb) {
    auto src = b.Bytes();
    size_t n = std::min(src.size(), out.size() - total);
    std::memcpy(out.data() + total, src.data(), n);
    total += n;
    if (total == out.size()) break;
  }
  return total;
}

std::string ToString(const MultiBuffer& mb) {
  std::string s;
  s.reserve(static_cast<size_t>(Len(mb)));
  for (const auto& b : mb) s.append(b.View());
  return s;
}

}  // namespace kh::buf
