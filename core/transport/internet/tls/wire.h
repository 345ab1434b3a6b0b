// Checked readers and writers of TLS wire structures.
//
// Every length read from a peer goes through `Reader`: each accessor fails (returns false) when
// fewer bytes are left than asked for, and a failed reader stays failed, so a parser can read a
// whole structure and check once. Nothing here allocates on the read side; `Writer` appends to a
// byte vector and fills in length prefixes when a nested block is closed.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kh::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView b) : b_(b) {}

  bool ok() const { return ok_; }
  bool empty() const { return ok_ && pos_ == b_.size(); }
  size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }
  // The bytes not read yet.
  ByteView rest() const { return ok_ ? b_.subspan(pos_) : ByteView(); }

  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (!need(3)) return false;
    v = static_cast<uint32_t>(b_[pos_]) << 16 | static_cast<uint32_t>(b_[pos_ + 1]) << 8 | b_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool bytes(size_t n, ByteView& out) {
    if (!need(n)) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    ByteView ignored;
    return bytes(n, ignored);
  }
  // A block with a 1, 2 or 3 byte length prefix; `out` reads exactly the block.
  bool vec8(Reader& out) { return vec(1, out); }
  bool vec16(Reader& out) { return vec(2, out); }
  bool vec24(Reader& out) { return vec(3, out); }
  bool vec8(ByteView& out) { return vecb(1, out); }
  bool vec16(ByteView& out) { return vecb(2, out); }
  bool vec24(ByteView& out) { return vecb(3, out); }
  // Marks the reader failed (a semantic check of the caller did not hold).
  bool fail() {
    ok_ = false;
    return false;
  }

 private:
  bool need(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) return fail();
    return true;
  }
  bool len(int width, size_t& n) {
    if (width == 1) {
      uint8_t v = 0;
      if (!u8(v)) return false;
      n = v;
    } else if (width == 2) {
      uint16_t v = 0;
      if (!u16(v)) return false;
      n = v;
    } else {
      uint32_t v = 0;
      if (!u24(v)) return false;
      n = v;
    }
    return true;
  }
  bool vecb(int width, ByteView& out) {
    size_t n = 0;
    return len(width, n) && bytes(n, out);
  }
  bool vec(int width, Reader& out) {
    ByteView b;
    if (!vecb(width, b)) return false;
    out = Reader(b);
    return true;
  }

  ByteView b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }

  // Opens a block with a length prefix of `width` bytes; Close fills it in.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return at | static_cast<size_t>(width) << 56;
  }
  void Close(size_t mark) {
    size_t width = mark >> 56;
    size_t at = mark & ((size_t{1} << 56) - 1);
    size_t n = out_.size() - at - width;
    for (size_t i = 0; i < width; ++i) out_[at + width - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  }
  size_t size() const { return out_.size(); }
  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace kh::tls
