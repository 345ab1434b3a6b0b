// Stream implementations over Asio sockets: TCP, connected UDP and Unix stream sockets.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/common/stream/stream.h"

namespace kh::stream {

// Owns one socket and adapts it to Stream. The members are defined in stream.cpp and instantiated
// there for the three socket types below, so a further type needs its own instantiation there to
// link. Where UDP needs different calls, the member chooses at compile time.
template <typename Socket>
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  using Stream::read_some;
  using Stream::write;

  Task<Result<size_t>> read_some(MutableBuffers buffers) override;
  Task<Result<void>> write(ConstBuffers buffers) override;
  Task<Result<void>> shutdown_write() override;
  void close() override;
  Executor get_executor() override { return socket_.get_executor(); }
  net::Destination local_address() const override;
  net::Destination remote_address() const override;
  // Asio's native_handle() is not const, hence the cast; the socket keeps ownership of the
  // descriptor.
  int native_handle() const override { return const_cast<Socket&>(socket_).native_handle(); }
  bool is_datagram() const override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

using TcpStream = SocketStream<boost::asio::ip::tcp::socket>;
using UdpStream = SocketStream<boost::asio::ip::udp::socket>;
using UnixStream = SocketStream<boost::asio::local::stream_protocol::socket>;

// Stops including files from instantiating the out-of-line members again; keep this list equal to
// the one at the end of the SocketStream code in stream.cpp.
extern template class SocketStream<boost::asio::ip::tcp::socket>;
extern template class SocketStream<boost::asio::ip::udp::socket>;
extern template class SocketStream<boost::asio::local::stream_protocol::socket>;

}  // namespace kh::stream
