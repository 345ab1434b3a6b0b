// Readers and writers of MultiBuffers, the copy loop, and buffered adapters.
//
// A Writer takes ownership of the MultiBuffer it is given in every case, success or failure.
// A Reader gives a non-empty MultiBuffer or an error; end of stream is errc::eof.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>

#include "core/common/buf/multi_buffer.h"
#include "core/common/stream/stream.h"
#include "core/common/task/task.h"

namespace kh::signal {
class ActivityTimer;
}

namespace kh::buf {

using Duration = std::chrono::steady_clock::duration;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Task<Result<MultiBuffer>> ReadMultiBuffer() = 0;
  // Optional capabilities; the defaults do nothing.
  virtual void Interrupt() {}
};

class TimeoutReader : public Reader {
 public:
  // Nothing within `d` fails with "IO timeout" (errc::io_timeout); no data is lost by a timeout.
  virtual Task<Result<MultiBuffer>> ReadMultiBufferTimeout(Duration d) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Task<Result<void>> WriteMultiBuffer(MultiBuffer mb) = 0;
  virtual Result<void> Close() { return {}; }
  virtual void Interrupt() { (void)Close(); }
  // Waits until the far side has taken and handled everything written so far, so that bytes
  // sent to the same destination by other means (a kernel splice into the inbound's socket)
  // cannot overtake them. False when this writer cannot tell: the caller must then keep sending
  // through it.
  virtual Task<bool> Drain() { co_return false; }
};

// Scatter reading of raw sockets is on unless "vela.buf.readv" says otherwise.
bool ScatterReadEnabled();

// Picks a reader for a stream: a packet reader for datagram sockets, a scatter reader for raw
// sockets when enabled, otherwise a single reader (one read of at most 8192 bytes per call).
// The reader does not own the stream.
std::unique_ptr<Reader> NewReader(stream::Stream& s);
// A sequential writer for datagram sockets, otherwise a gathering writer (one vectored write per
// MultiBuffer). The writer does not own the stream.
std::unique_ptr<Writer> NewWriter(stream::Stream& s);

class SingleReader final : public Reader {
 public:
  explicit SingleReader(stream::Stream& s) : s_(s) {}
  Task<Result<MultiBuffer>> ReadMultiBuffer() override;

 private:
  stream::Stream& s_;
};

// Reads into several buffers with one system call. The batch size adapts: it starts at 1; after
// a read it becomes the number of buffers filled when that is smaller, else twice the count,
// within 1..8 (a single-buffer read that fills its buffer moves it to 2).
class ScatterReader final : public Reader {
 public:
  explicit ScatterReader(stream::Stream& s) : s_(s) {}
  Task<Result<MultiBuffer>> ReadMultiBuffer() override;
  int32_t alloc_count() const { return count_; }

 private:
  stream::Stream& s_;
  int32_t count_ = 1;
};

// One datagram per buffer, with UDP set to the sender.
class PacketReader final : public Reader {
 public:
  explicit PacketReader(stream::Stream& s) : s_(s) {}
  Task<Result<MultiBuffer>> ReadMultiBuffer() override;

 private:
  stream::Stream& s_;
};

class GatheringWriter final : public Writer {
 public:
  explicit GatheringWriter(stream::Stream& s) : s_(s) {}
  Task<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  Result<void> Close() override;

 private:
  stream::Stream& s_;
};

class SequentialWriter final : public Writer {
 public:
  explicit SequentialWriter(stream::Stream& s) : s_(s) {}
  Task<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  Result<void> Close() override;

 private:
  stream::Stream& s_;
};

// A Reader plus data already read (for example by a sniffer) that it hands out first; also
// usable as a byte stream.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& r, MultiBuffer head = {}) : r_(r), buffer_(std::move(head)) {}
  Task<Result<MultiBuffer>> ReadMultiBuffer() override;
  // Reads up to out.size() bytes.
  Task<Result<size_t>> Read(std::span<uint8_t> out);
  Task<Result<uint8_t>> ReadByte();
  // At most n bytes, as a MultiBuffer.
  Task<Result<MultiBuffer>> ReadAtMost(int32_t n);
  // Copies everything to `w` until end of stream; gives the byte count.
  Task<Result<int64_t>> WriteTo(Writer& w);
  int32_t BufferedBytes() const { return Len(buffer_); }
  void Interrupt() override { r_.Interrupt(); }

 private:
  Reader& r_;
  MultiBuffer buffer_;
};

// Gathers small writes into one 8192-byte buffer while in buffered mode.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer& w) : w_(w) {}
  Task<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  // Byte-stream write: in buffered mode flushes whenever the buffer fills, until all is taken.
  Task<Result<size_t>> Write(std::span<const uint8_t> b);
  Task<Result<void>> Flush();
  Task<Result<void>> SetBuffered(bool buffered);
  // The next WriteMultiBuffer flushes at its end and switches to direct writes.
  void SetFlushNext() { flush_next_ = true; }
  bool Buffered() const { return buffered_; }
  Result<void> Close() override { return w_.Close(); }

 private:
  Writer& w_;
  Buffer buffer_;
  bool buffered_ = true;
  bool flush_next_ = false;
};

// Copy options: each is called with every non-empty MultiBuffer before it is written.
using DataHandler = std::function<void(const MultiBuffer&)>;
DataHandler UpdateActivity(signal::ActivityTimer& timer);
DataHandler CountSize(int64_t& counter);

// Repeats: read; when payload, call the handlers, then write. A write failure ends with a
// write-side error (errc::copy_write wrapping the cause); a read failure ends with a read-side
// error (errc::copy_read wrapping the cause) after the data of that read was written; end of
// stream is success.
Task<Result<void>> Copy(Reader& r, Writer& w, std::initializer_list<DataHandler> handlers = {});
Task<Result<void>> Copy(Reader& r, Writer& w, const std::vector<DataHandler>& handlers);
// One timed read and its write; `r` must be a TimeoutReader (else "not a TimeoutReader").
Task<Result<void>> CopyOnceTimeout(Reader& r, Writer& w, Duration d);

bool IsReadError(const Error& e);
bool IsWriteError(const Error& e);

}  // namespace kh::buf
