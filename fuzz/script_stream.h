// A stream for fuzz targets that plays the peer: it gives the input in reads of at most `step`
// bytes, then end of stream, and accepts every write.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <span>

#include "core/common/stream/stream.h"

namespace kh::fuzz {

class ScriptStream final : public stream::Stream {
 public:
  // `buffered`: reads complete at once (a layer that holds the peer's bytes already, as TLS with
  // records buffered); otherwise each read first lets the other tasks run, as a socket's read
  // waits for the peer while the client's writes go out.
  ScriptStream(boost::asio::io_context& io, std::span<const uint8_t> data, size_t step, bool buffered)
      : io_(io), data_(data), step_(step), buffered_(buffered) {}
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    if (!buffered_)
      for (int i = 0; i < 3; ++i) co_await boost::asio::post(io_, boost::asio::use_awaitable);
    if (data_.empty()) co_return Error(errc::eof);
    boost::asio::mutable_buffer b = buffers[0];
    const size_t n = std::min({b.size(), step_, data_.size()});
    std::memcpy(b.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return n;
  }
  Task<Result<void>> write(stream::ConstBuffers) override { co_return Ok(); }
  void close() override { data_ = {}; }
  Executor get_executor() override { return io_.get_executor(); }

 private:
  boost::asio::io_context& io_;
  std::span<const uint8_t> data_;
  size_t step_;
  bool buffered_;
};

}  // namespace kh::fuzz
