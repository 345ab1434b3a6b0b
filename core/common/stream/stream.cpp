/*
 * Holds the shared parts of Stream, the socket-backed implementation and the mapping of core
 * errors to Asio codes. The one-buffer overloads wrap their buffer in a span and go through the
 * virtual calls, so ReadFull() works over any layer. Socket operations return failures as results
 * through FromSystem() instead of throwing.
 */
#include "core/common/stream/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include "core/common/stream/socket_stream.h"

namespace kh::stream {

namespace asio = boost::asio;
// Makes an awaited operation yield (error, count) as a tuple, so a socket error arrives as a value
// and not as an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<Result<void>> Stream::shutdown_write() {
  close();
  co_return Ok();
}

Task<Result<size_t>> Stream::read_some(asio::mutable_buffer b) {
  // Has to await here: the span points at `b` in this coroutine's frame, which must live until the
  // read completes.
  co_return co_await read_some(MutableBuffers(&b, 1));
}

Task<Result<void>> Stream::write(asio::const_buffer b) {
  co_return co_await write(ConstBuffers(&b, 1));
}

Task<Result<void>> ReadFull(Stream& s, asio::mutable_buffer b) {
  // Each read shrinks `b` from the front: for 10 bytes arriving as 4 and 6, its size goes 10, 6,
  // 0. An empty buffer succeeds without reading.
  while (b.size() > 0) {
    auto n = co_await s.read_some(b);
    // Bytes read before the failure stay in the caller's buffer, but their count is not reported.
    if (!n) co_return n.error();
    b += *n;
  }
  co_return Ok();
}

namespace {
template <typename Socket>
net::Network NetworkOf() {
  if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) return net::Network::UDP;
  else if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) return net::Network::TCP;
  else return net::Network::UNIX;
}

template <typename Socket, typename Endpoint>
net::Destination ToDestination(const Endpoint& ep) {
  auto d = net::DestinationFromSockaddr(ep.data(), static_cast<unsigned>(ep.size()), NetworkOf<Socket>());
  // An address that cannot be converted gives an empty Destination, the same value the callers
  // return when the endpoint query fails.
  return d ? *d : net::Destination{};
}
}  // namespace

template <typename Socket>
Task<Result<size_t>> SocketStream<Socket>::read_some(MutableBuffers buffers) {
  if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) {
    // Datagram sockets have no async_read_some in Asio, so the receive call takes its place.
    auto [ec, n] = co_await socket_.async_receive(buffers, kTuple);
    if (ec) co_return FromSystem(ec);
    co_return n;
  } else {
    auto [ec, n] = co_await socket_.async_read_some(buffers, kTuple);
    if (ec) co_return FromSystem(ec);
    co_return n;
  }
}

template <typename Socket>
Task<Result<void>> SocketStream<Socket>::write(ConstBuffers buffers) {
  if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) {
    // A datagram socket sends each buffer sequence as one datagram.
    auto [ec, n] = co_await socket_.async_send(buffers, kTuple);
    if (ec) co_return FromSystem(ec);
  } else {
    // A single stream send may accept just part of the data; async_write repeats it until all
    // buffers are sent or an error occurs.
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    if (ec) co_return FromSystem(ec);
  }
  co_return Ok();
}

template <typename Socket>
Task<Result<void>> SocketStream<Socket>::shutdown_write() {
  boost::system::error_code ec;
  // Ends the sending side alone, so reads can go on, unlike the base version, which closes the
  // stream.
  socket_.shutdown(Socket::shutdown_send, ec);
  co_return FromSystem(ec);
}

template <typename Socket>
void SocketStream<Socket>::close() {
  boost::system::error_code ec;
  // The overload taking `ec` does not throw, and the error is dropped because close() has no way
  // to return it.
  socket_.close(ec);
}

template <typename Socket>
net::Destination SocketStream<Socket>::local_address() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return {};
  return ToDestination<Socket>(ep);
}

template <typename Socket>
net::Destination SocketStream<Socket>::remote_address() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return {};
  return ToDestination<Socket>(ep);
}

template <typename Socket>
bool SocketStream<Socket>::is_datagram() const {
  return std::is_same_v<Socket, asio::ip::udp::socket>;
}

// These provide the definitions that the extern declarations in socket_stream.h refer to.
template class SocketStream<asio::ip::tcp::socket>;
template class SocketStream<asio::ip::udp::socket>;
template class SocketStream<asio::local::stream_protocol::socket>;

}  // namespace kh::stream

#include "core/common/stream/asio_adapter.h"

namespace kh::stream {

boost::system::error_code ToAsioError(const Error& e) {
  if (!e) return {};
  // Core conditions are tested before the underlying cause, so Asio callers get the codes they
  // compare against, such as eof.
  if (e.Is(errc::eof)) return boost::asio::error::eof;
  if (e.Is(errc::canceled)) return boost::asio::error::operation_aborted;
  if (e.Is(errc::io_timeout)) return boost::asio::error::timed_out;
  if (e.Is(errc::closed_pipe)) return boost::asio::error::broken_pipe;
  std::error_code c = e.Cause().code();
  if (c) return boost::system::error_code(c);
  // An error without a system code must still map to a nonzero one, or the caller would take the
  // failure for success.
  return boost::asio::error::fault;
}

}  // namespace kh::stream
