// AsioStream: presents a kh::stream::Stream as an Asio AsyncReadStream/AsyncWriteStream, so that
// Beast (HTTP/1.1, WebSocket) and other Asio-generic code can run over any project stream.
//
// async_read_some / async_write_some complete with (error_code, bytes). End of stream maps to
// asio::error::eof and cancellation to asio::error::operation_aborted, as Asio code expects.
// The adapter does not own the stream.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/container/small_vector.hpp>

#include "core/common/stream/stream.h"

namespace kh::stream {

// Converts a core error to the error_code Asio-generic callers expect.
boost::system::error_code ToAsioError(const Error& e);

class AsioStream {
 public:
  using executor_type = Executor;
  explicit AsioStream(Stream& s) : s_(&s) {}

  executor_type get_executor() { return s_->get_executor(); }
  Stream& stream() { return *s_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [s = s_](auto handler, const MutableBufferSequence& buffers) {
          Vec<boost::asio::mutable_buffer> v(boost::asio::buffer_sequence_begin(buffers),
                                             boost::asio::buffer_sequence_end(buffers));
          auto ex = s->get_executor();
          boost::asio::co_spawn(
              ex,
              [s, v = std::move(v)]() mutable -> Task<Result<size_t>> {
                co_return co_await s->read_some(MutableBuffers(v.data(), v.size()));
              },
              [h = std::move(handler)](std::exception_ptr, Result<size_t> r) mutable {
                if (r.ok()) std::move(h)(boost::system::error_code(), *r);
                else std::move(h)(ToAsioError(r.error()), 0);
              });
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [s = s_](auto handler, const ConstBufferSequence& buffers) {
          Vec<boost::asio::const_buffer> v(boost::asio::buffer_sequence_begin(buffers),
                                           boost::asio::buffer_sequence_end(buffers));
          size_t total = boost::asio::buffer_size(buffers);
          auto ex = s->get_executor();
          boost::asio::co_spawn(
              ex,
              [s, v = std::move(v)]() mutable -> Task<Result<void>> {
                co_return co_await s->write(ConstBuffers(v.data(), v.size()));
              },
              [h = std::move(handler), total](std::exception_ptr, Result<void> r) mutable {
                if (r.ok()) std::move(h)(boost::system::error_code(), total);
                else std::move(h)(ToAsioError(r.error()), 0);
              });
        },
        token, buffers);
  }

 private:
  template <typename T>
  using Vec = boost::container::small_vector<T, 8>;
  Stream* s_;
};

}  // namespace kh::stream
