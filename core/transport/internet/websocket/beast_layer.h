// Boost.Beast's WebSocket stream over a project stream: the next layer owns the stream and
// presents it as an Asio stream; ending the session or a failed operation closes it. Included by
// the .cpp files that run WebSocket sessions (client transport, test server) only: it pulls in
// Beast.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include <vector>

#include "core/common/stream/asio_adapter.h"

namespace kh::websocket {

class NextLayer {
 public:
  using executor_type = Executor;
  explicit NextLayer(stream::StreamPtr s) : s_(std::move(s)), asio_(*s_) {}

  executor_type get_executor() { return asio_.get_executor(); }
  stream::Stream& stream() { return *s_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return asio_.async_read_some(b, std::forward<Token>(t));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return asio_.async_write_some(b, std::forward<Token>(t));
  }

 private:
  stream::StreamPtr s_;
  stream::AsioStream asio_;
};

// Found by Beast through argument-dependent lookup.
inline void beast_close_socket(NextLayer& layer) { layer.stream().close(); }
inline void teardown(boost::beast::role_type, NextLayer& layer, boost::system::error_code& ec) {
  layer.stream().close();
  ec = {};
}
template <typename Handler>
void async_teardown(boost::beast::role_type, NextLayer& layer, Handler&& handler) {
  layer.stream().close();
  boost::asio::post(layer.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code()); });
}

// The project stream over an established WebSocket session (either role): each write one binary
// message, the messages read as one byte stream after `prefix` (early data a server took from
// the handshake), close with the close frame (status 1000, bounded by 5 s).
stream::StreamPtr MessageStream(boost::beast::websocket::stream<NextLayer>&& established, std::vector<uint8_t> prefix);

}  // namespace kh::websocket
