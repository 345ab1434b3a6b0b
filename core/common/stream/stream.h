// Stream: the one type-erased async byte stream that every transport and security layer wraps
// and returns (TCP socket, TLS, REALITY, WebSocket, gRPC, ...).
//
// Contract:
// - At most one read_some and one write are in flight at a time (one reader task, one writer).
// - read_some completes with at least one byte, or with an error; the orderly end of the peer's
//   data is errc::eof. It reads into several buffers at once where the layer can (readv).
// - write completes when every byte of every buffer was accepted by the layer, or with an error.
// - close() ends both directions at once; pending operations complete with an error. It may be
//   called from any task of the connection's strand and more than once.
// - A layer never reads ahead without exposing what it buffered (see the TLS engine's
//   take_plaintext / take_raw_input); lower() gives the layer beneath, so a flow can drop to the
//   raw socket without losing a byte.
#pragma once

#include <boost/asio/buffer.hpp>

#include <memory>
#include <span>

#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/common/task/task.h"

namespace kh::stream {

using MutableBuffers = std::span<const boost::asio::mutable_buffer>;
using ConstBuffers = std::span<const boost::asio::const_buffer>;

class Stream {
 public:
  virtual ~Stream() = default;

  virtual Task<Result<size_t>> read_some(MutableBuffers buffers) = 0;
  virtual Task<Result<void>> write(ConstBuffers buffers) = 0;
  // Half-close: no more writes (FIN on a TCP socket). Layers without it close entirely.
  virtual Task<Result<void>> shutdown_write();
  virtual void close() = 0;

  virtual Executor get_executor() = 0;
  virtual net::Destination local_address() const { return {}; }
  virtual net::Destination remote_address() const { return {}; }
  // The layer beneath, or nullptr for a socket.
  virtual Stream* lower() { return nullptr; }
  // The socket descriptor for a raw socket (splice, socket options), -1 for other layers.
  virtual int native_handle() const { return -1; }
  // True for a connected datagram socket: each read_some gives one datagram.
  virtual bool is_datagram() const { return false; }

  // Convenience: one buffer.
  Task<Result<size_t>> read_some(boost::asio::mutable_buffer b);
  Task<Result<void>> write(boost::asio::const_buffer b);
};

using StreamPtr = std::unique_ptr<Stream>;

// Reads exactly b.size() bytes (end of stream before that is errc::eof).
Task<Result<void>> ReadFull(Stream& s, boost::asio::mutable_buffer b);

}  // namespace kh::stream
