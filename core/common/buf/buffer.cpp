/*
 * Keeps payload in a byte area by moving two offsets: writes append at end_, reads consume at
 * start_, and neither shifts the bytes. Reading the last byte sets both offsets back to zero,
 * which makes the whole capacity writable again. An area has one owning Buffer at a time, and
 * Release hands it back unless the memory came from outside.
 */
#include "core/common/buf/buffer.h"

#include <algorithm>

namespace kh::buf {

// The old area is released first and the source is left without one, so the area is freed once.
// Moving a Buffer onto itself changes nothing.
Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Release();
    v_ = std::exchange(o.v_, nullptr);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    cap_ = std::exchange(o.cap_, 0);
    ownership_ = o.ownership_;
    udp_ = std::move(o.udp_);
  }
  return *this;
}

Buffer Buffer::New() {
  Buffer b;
  PoolArea a = Alloc(kBufferSize);
  b.v_ = a.data;
  b.cap_ = static_cast<int32_t>(kBufferSize);
  b.ownership_ = Ownership::Managed;
  return b;
}

Buffer Buffer::NewWithSize(int32_t size) {
  assert(size >= 0);
  Buffer b;
  PoolArea a = Alloc(static_cast<size_t>(size));
  b.v_ = a.data;
  // Records the area's own capacity, which may exceed `size`; Release passes it back to Free.
  b.cap_ = static_cast<int32_t>(std::min<size_t>(a.cap, INT32_MAX));
  b.ownership_ = Ownership::BytesPool;
  return b;
}

Buffer Buffer::FromBytes(uint8_t* data, int32_t len, int32_t cap) {
  Buffer b;
  b.v_ = data;
  b.end_ = len;
  b.cap_ = cap;
  b.ownership_ = Ownership::Unmanaged;
  return b;
}

void Buffer::Release() {
  // Must run before cap_ is cleared. A second call finds a null pointer and frees nothing.
  if (v_ && ownership_ != Ownership::Unmanaged) Free({v_, static_cast<size_t>(cap_)});
  v_ = nullptr;
  start_ = end_ = cap_ = 0;
  udp_.reset();
}

std::span<uint8_t> Buffer::BytesFrom(int32_t from) {
  // With 10 bytes held, -3 becomes 7 and the last 3 bytes are returned.
  from = Pos(from);
  return {v_ + start_ + from, static_cast<size_t>(Len() - from)};
}

std::span<uint8_t> Buffer::BytesTo(int32_t to) {
  to = Pos(to);
  return {v_ + start_, static_cast<size_t>(to)};
}

std::span<uint8_t> Buffer::BytesRange(int32_t from, int32_t to) {
  from = Pos(from);
  to = Pos(to);
  return {v_ + start_ + from, static_cast<size_t>(to - from)};
}

std::span<uint8_t> Buffer::Extend(int32_t n) {
  int32_t end = end_ + n;
  assert(n >= 0 && end <= cap_ && "extending out of bound");
  uint8_t* p = v_ + end_;
  end_ = end;
  std::memset(p, 0, static_cast<size_t>(n));
  return {p, static_cast<size_t>(n)};
}

void Buffer::Resize(int32_t from, int32_t to) {
  from = Pos(from);
  to = Pos(to);
  assert(to >= from && "resize with to below from");
  int32_t old_end = end_;
  // Both positions refer to the old start, so end_ is set before start_ moves. With a window of
  // 10..20, Resize(2, 15) gives 12..25 and zeroes the 5 bytes from 20.
  end_ = start_ + to;
  start_ += from;
  assert(start_ >= 0 && end_ <= cap_);
  if (end_ > old_end) std::memset(v_ + old_end, 0, static_cast<size_t>(end_ - old_end));
}

void Buffer::Advance(int32_t n) {
  n = Pos(n);
  assert(n >= 0 && n <= Len());
  start_ += n;
}

Result<size_t> Buffer::Write(std::span<const uint8_t> b) {
  if (end_ == cap_ && !b.empty()) return errc::buffer_full;
  size_t n = std::min<size_t>(b.size(), static_cast<size_t>(cap_ - end_));
  if (n) std::memcpy(v_ + end_, b.data(), n);
  end_ += static_cast<int32_t>(n);
  // With 3 bytes free and 5 given, 3 stay appended although the call reports an error.
  if (n < b.size()) return errc::buffer_full;
  return n;
}

Result<void> Buffer::WriteByte(uint8_t c) {
  if (end_ == cap_) return errc::buffer_full;
  v_[end_++] = c;
  return {};
}

Result<size_t> Buffer::Read(std::span<uint8_t> out) {
  if (IsEmpty()) return errc::eof;
  size_t n = std::min<size_t>(out.size(), static_cast<size_t>(Len()));
  std::memcpy(out.data(), v_ + start_, n);
  start_ += static_cast<int32_t>(n);
  if (start_ == end_) start_ = end_ = 0;
  return n;
}

Result<uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return errc::eof;
  uint8_t c = v_[start_++];
  if (start_ == end_) start_ = end_ = 0;
  return c;
}

Result<void> Buffer::ReadBytes(std::span<uint8_t> out) {
  if (out.size() > static_cast<size_t>(Len())) return errc::eof;
  // Returns before Read, which would report end of data for an empty window even when nothing is
  // asked for.
  if (out.empty()) return {};
  KH_TRY(Read(out));
  return {};
}

}  // namespace kh::buf
