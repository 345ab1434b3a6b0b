/*
 * Wraps readers, writers and streams so that the bytes they move are added to a counter, while the
 * other calls go straight to the wrapped object. Bytes are added after the inner call has
 * succeeded, so a failed call leaves the counter alone. The factory functions return the inner
 * object itself when there is no counter, and PeelCounting undoes the stream wrapper for a caller
 * that will do its own counting.
 */
#include "core/core/stats/counting.h"

namespace kh::core::stats {

namespace {

// Passes the result on unchanged, error or not; an empty batch adds nothing because AddTo ignores
// zero.
Result<buf::MultiBuffer> Counted(Result<buf::MultiBuffer> r, Counter* c) {
  if (r) AddTo(c, buf::Len(*r));
  return r;
}

// A counter held without ownership.
std::shared_ptr<Counter> Unowned(Counter* c) { return std::shared_ptr<Counter>(std::shared_ptr<Counter>(), c); }

class CountingReader final : public buf::Reader {
 public:
  CountingReader(std::unique_ptr<buf::Reader> inner, std::shared_ptr<Counter> c) : inner_(std::move(inner)), counter_(std::move(c)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return Counted(co_await inner_->ReadMultiBuffer(), counter_.get());
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<buf::Reader> inner_;
  std::shared_ptr<Counter> counter_;
};

// Keeps the timed read available to callers, and counts it just as the plain read.
class CountingTimeoutReader final : public buf::TimeoutReader {
 public:
  CountingTimeoutReader(std::unique_ptr<buf::TimeoutReader> inner, std::shared_ptr<Counter> c)
      : inner_(std::move(inner)), counter_(std::move(c)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return Counted(co_await inner_->ReadMultiBuffer(), counter_.get());
  }
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override {
    co_return Counted(co_await inner_->ReadMultiBufferTimeout(d), counter_.get());
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<buf::TimeoutReader> inner_;
  std::shared_ptr<Counter> counter_;
};

class CountingWriter final : public buf::Writer {
 public:
  CountingWriter(std::unique_ptr<buf::Writer> inner, std::shared_ptr<Counter> c) : inner_(std::move(inner)), counter_(std::move(c)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // Measured before the write because the move below gives the batch away.
    const int32_t n = buf::Len(mb);
    auto r = co_await inner_->WriteMultiBuffer(std::move(mb));
    if (r) AddTo(counter_.get(), n);
    co_return r;
  }
  Result<void> Close() override { return inner_->Close(); }
  void Interrupt() override { inner_->Interrupt(); }
  Task<bool> Drain() override { return inner_->Drain(); }

 private:
  std::unique_ptr<buf::Writer> inner_;
  std::shared_ptr<Counter> counter_;
};

}  // namespace

Task<Result<size_t>> CountingStream::read_some(stream::MutableBuffers buffers) {
  auto r = co_await inner_->read_some(buffers);
  // Counts what the read returned, not the room in the buffers.
  if (r) AddTo(read_.get(), static_cast<int64_t>(*r));
  co_return r;
}

Task<Result<void>> CountingStream::write(stream::ConstBuffers buffers) {
  size_t n = 0;
  // The inner write reports no length, so the total is summed here; it counts in full on success
  // and not at all on an error.
  for (const auto& b : buffers) n += b.size();
  auto r = co_await inner_->write(buffers);
  if (r) AddTo(write_.get(), static_cast<int64_t>(n));
  co_return r;
}

Peeled PeelCounting(stream::Stream* conn) {
  // Looks at conn itself, not at the streams beneath it, and takes off one wrapper at most. A null
  // conn fails the cast and comes back as null.
  if (auto* c = dynamic_cast<CountingStream*>(conn)) return {c->lower(), c->read_counter(), c->write_counter()};
  return {conn, nullptr, nullptr};
}

std::unique_ptr<buf::Reader> CountReads(std::unique_ptr<buf::Reader> inner, Counter* counter) {
  if (!counter) return inner;
  // Unowned shares no ownership, so the caller must keep the counter alive for as long as the
  // wrapper is in use.
  return std::make_unique<CountingReader>(std::move(inner), Unowned(counter));
}

std::unique_ptr<buf::Writer> CountWrites(std::unique_ptr<buf::Writer> inner, Counter* counter) {
  if (!counter) return inner;
  return std::make_unique<CountingWriter>(std::move(inner), Unowned(counter));
}

std::unique_ptr<buf::TimeoutReader> CountReads(std::unique_ptr<buf::TimeoutReader> inner, std::shared_ptr<Counter> counter) {
  if (!counter) return inner;
  return std::make_unique<CountingTimeoutReader>(std::move(inner), std::move(counter));
}

std::unique_ptr<buf::Writer> CountWrites(std::unique_ptr<buf::Writer> inner, std::shared_ptr<Counter> counter) {
  if (!counter) return inner;
  return std::make_unique<CountingWriter>(std::move(inner), std::move(counter));
}

}  // namespace kh::core::stats
