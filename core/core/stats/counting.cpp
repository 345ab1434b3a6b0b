#include "core/core/stats/counting.h"

namespace kh::core::stats {

namespace {

class CountingReader final : public buf::Reader {
 public:
  CountingReader(std::unique_ptr<buf::Reader> inner, Counter& c) : inner_(std::move(inner)), counter_(c) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto r = co_await inner_->ReadMultiBuffer();
    if (r) AddTo(&counter_, buf::Len(*r));
    co_return r;
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<buf::Reader> inner_;
  Counter& counter_;
};

class CountingWriter final : public buf::Writer {
 public:
  CountingWriter(std::unique_ptr<buf::Writer> inner, Counter& c) : inner_(std::move(inner)), counter_(c) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    const int32_t n = buf::Len(mb);
    auto r = co_await inner_->WriteMultiBuffer(std::move(mb));
    if (r) AddTo(&counter_, n);
    co_return r;
  }
  Result<void> Close() override { return inner_->Close(); }
  void Interrupt() override { inner_->Interrupt(); }
  Task<bool> Drain() override { return inner_->Drain(); }

 private:
  std::unique_ptr<buf::Writer> inner_;
  Counter& counter_;
};

}  // namespace

Task<Result<size_t>> CountingStream::read_some(stream::MutableBuffers buffers) {
  auto r = co_await inner_->read_some(buffers);
  if (r) AddTo(read_.get(), static_cast<int64_t>(*r));
  co_return r;
}

Task<Result<void>> CountingStream::write(stream::ConstBuffers buffers) {
  size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  auto r = co_await inner_->write(buffers);
  if (r) AddTo(write_.get(), static_cast<int64_t>(n));
  co_return r;
}

Peeled PeelCounting(stream::Stream* conn) {
  if (auto* c = dynamic_cast<CountingStream*>(conn)) return {c->lower(), c->read_counter(), c->write_counter()};
  return {conn, nullptr, nullptr};
}

std::unique_ptr<buf::Reader> CountReads(std::unique_ptr<buf::Reader> inner, Counter* counter) {
  if (!counter) return inner;
  return std::make_unique<CountingReader>(std::move(inner), *counter);
}

std::unique_ptr<buf::Writer> CountWrites(std::unique_ptr<buf::Writer> inner, Counter* counter) {
  if (!counter) return inner;
  return std::make_unique<CountingWriter>(std::move(inner), *counter);
}

}  // namespace kh::core::stats
