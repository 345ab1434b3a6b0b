// Byte counting, the one way it is done: the stream wrapper that adds what passes through a
// handler's connections to its traffic counters ("outbound>>>" + tag + ">>>traffic>>>uplink" /
// "downlink"), the reader and writer wrappers that count a link's batches (users' traffic in the
// dispatcher), and the means for a flow that steps beneath the stream wrapper to keep counting.
//
// Flows that leave the wrapped stack for the raw socket (Vision's direct copy, a kernel splice,
// the direct outbound's full-cone UDP socket) peel the wrapper with PeelCounting, keep its
// counters and add the bytes they move themselves, so traffic is counted once whichever road it
// takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/common/buf/io.h"
#include "core/common/stream/stream.h"
#include "core/core/features/stats.h"

namespace kh::core::stats {

// A counter that only keeps its value (for handlers and tests that need no registry).
class AtomicCounter final : public Counter {
 public:
  int64_t Value() const override { return v_.load(std::memory_order_relaxed); }
  int64_t Set(int64_t v) override { return v_.exchange(v, std::memory_order_relaxed); }
  int64_t Add(int64_t d) override { return v_.fetch_add(d, std::memory_order_relaxed) + d; }

 private:
  std::atomic<int64_t> v_{0};
};

// Adds the bytes written to `write` and the bytes read to `read` (either may be null). Its
// lower() is the wrapped stream; it has no descriptor of its own, so nothing takes it for a
// socket.
class CountingStream final : public stream::Stream {
 public:
  CountingStream(stream::StreamPtr inner, std::shared_ptr<Counter> write, std::shared_ptr<Counter> read)
      : inner_(std::move(inner)), write_(std::move(write)), read_(std::move(read)) {}
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  Task<Result<void>> shutdown_write() override { return inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  net::Destination local_address() const override { return inner_->local_address(); }
  net::Destination remote_address() const override { return inner_->remote_address(); }
  bool is_datagram() const override { return inner_->is_datagram(); }
  Stream* lower() override { return inner_.get(); }

  Counter* write_counter() const { return write_.get(); }
  Counter* read_counter() const { return read_.get(); }

 private:
  stream::StreamPtr inner_;
  std::shared_ptr<Counter> write_, read_;
};

// A connection with the counting wrapper taken off, and the wrapper's counters (null without a
// wrapper, or for a direction it does not count). The pointers live as long as the wrapper.
struct Peeled {
  stream::Stream* conn = nullptr;
  Counter* read = nullptr;
  Counter* write = nullptr;
};
Peeled PeelCounting(stream::Stream* conn);

inline void AddTo(Counter* c, int64_t n) {
  if (c && n > 0) c->Add(n);
}

// `inner` adding what it delivers (or what it has written) to `counter`; `inner` itself when the
// counter is null. The raw-pointer forms do not own the counter; the shared forms keep it alive.
std::unique_ptr<buf::Reader> CountReads(std::unique_ptr<buf::Reader> inner, Counter* counter);
std::unique_ptr<buf::Writer> CountWrites(std::unique_ptr<buf::Writer> inner, Counter* counter);
std::unique_ptr<buf::TimeoutReader> CountReads(std::unique_ptr<buf::TimeoutReader> inner, std::shared_ptr<Counter> counter);
std::unique_ptr<buf::Writer> CountWrites(std::unique_ptr<buf::Writer> inner, std::shared_ptr<Counter> counter);

}  // namespace kh::core::stats
