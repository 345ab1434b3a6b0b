// Buffer: a pooled byte area with a payload window, the unit in which payload moves.
//
// Ownership is by value: a Buffer is move-only and returns its area to the pool when destroyed
// (RAII), so handing a Buffer or a MultiBuffer to a writer passes ownership; nobody releases twice.
// The window start..end (signed 32-bit offsets) holds the payload. `UDP` is the datagram's
// destination for packet traffic, empty for stream data.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "core/common/buf/pool.h"
#include "core/common/errors/result.h"
#include "core/common/net/address.h"

namespace kh::buf {

inline constexpr int32_t Size = 8192;

class Buffer {
 public:
  enum class Ownership : uint8_t { Managed, Unmanaged, BytesPool };

  Buffer() = default;  // holds no area
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // An 8192-byte area from the buffer pool.
  static Buffer New();
  // An area from the sized pools of at least `size` bytes.
  static Buffer NewWithSize(int32_t size);
  // Wraps outside memory holding `len` bytes of payload; never returned to a pool. The memory
  // must outlive the Buffer.
  static Buffer FromBytes(uint8_t* data, int32_t len, int32_t cap);

  // Returns a managed area to its pool; clears the window and UDP.
  void Release();
  bool Valid() const { return v_ != nullptr; }

  void Clear() { start_ = end_ = 0; }
  std::span<uint8_t> Bytes() { return {v_ + start_, static_cast<size_t>(end_ - start_)}; }
  std::span<const uint8_t> Bytes() const { return {v_ + start_, static_cast<size_t>(end_ - start_)}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(v_ + start_), static_cast<size_t>(end_ - start_)}; }
  // Positions are relative to the window's start; negative ones count back from its end.
  std::span<uint8_t> BytesFrom(int32_t from);
  std::span<uint8_t> BytesTo(int32_t to);
  std::span<uint8_t> BytesRange(int32_t from, int32_t to);

  // Grows the window by n at the end and gives the new (zeroed) bytes; n must fit.
  std::span<uint8_t> Extend(int32_t n);
  // Sets the window to [start+from, start+to) (negatives count back from the end); bytes the
  // window gains are zeroed.
  void Resize(int32_t from, int32_t to);
  void Advance(int32_t n);

  int32_t Len() const { return end_ - start_; }
  int32_t Cap() const { return cap_; }
  int32_t Available() const { return cap_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == cap_; }

  // Appends as much as fits; fails with "buffer is full" when not everything fit.
  Result<size_t> Write(std::span<const uint8_t> b);
  Result<size_t> WriteString(std::string_view s) { return Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  Result<void> WriteByte(uint8_t c);
  // Consumes from the front; an empty window gives end of data.
  Result<size_t> Read(std::span<uint8_t> out);
  Result<uint8_t> ReadByte();
  // Consumes exactly out.size() bytes; fails with end of data (consuming nothing) when fewer are held.
  Result<void> ReadBytes(std::span<uint8_t> out);

  // Free space after the payload, for a reader that fills it; then commit with Commit(n).
  std::span<uint8_t> FreeSpace() { return {v_ + end_, static_cast<size_t>(cap_ - end_)}; }
  void Commit(int32_t n) {
    assert(n >= 0 && n <= Available());
    end_ += n;
  }

  const net::Destination* UDP() const { return udp_.get(); }
  void SetUDP(const net::Destination& d) { udp_ = std::make_unique<net::Destination>(d); }
  void ClearUDP() { udp_.reset(); }

 private:
  int32_t Pos(int32_t p) const { return p < 0 ? Len() + p : p; }

  uint8_t* v_ = nullptr;
  int32_t start_ = 0;
  int32_t end_ = 0;
  int32_t cap_ = 0;
  Ownership ownership_ = Ownership::Managed;
  std::unique_ptr<net::Destination> udp_;
};

}  // namespace kh::buf
