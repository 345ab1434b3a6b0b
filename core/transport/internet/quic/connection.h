// A small QUIC (RFC 9000) endpoint on ngtcp2 with GnuTLS for the TLS 1.3 handshake, over one Asio
// UDP socket. Enough for request/response protocols that put one exchange on each bidirectional
// stream (DNS over QUIC, later HTTP/3): the handshake with ALPN and certificate checks, timers,
// bidirectional streams with flow control, the idle time-out and closing.
//
// A client connection owns a connected UDP socket. A server connection shares its listener's
// socket; the listener routes datagrams to it (see Listener).
//
// Threading: a connection and its streams must only be used from the executor they were created
// on (a strand or a single-threaded io_context). ngtcp2 and GnuTLS stay inside connection.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/errors/result.h"
#include "core/common/task/task.h"

struct ngtcp2_pkt_hd;

namespace kh::tls {
class TrustStore;
class KeyLog;
}

namespace kh::quic {

struct ClientConfig {
  // Name the certificate must be valid for, and the server name indication when it is a domain.
  std::string server_name;
  std::vector<std::string> alpn;  // offered protocols, in preference order
  // Roots the server's certificate must chain to; nullptr: the system roots.
  std::shared_ptr<const tls::TrustStore> roots;
  std::chrono::milliseconds handshake_timeout{8000};
  std::chrono::milliseconds idle_timeout{30000};
  // Runs on the UDP socket after it is opened and before it is connected (to bind it to an
  // interface, for example); nullptr: nothing.
  std::function<void(int fd)> prepare_socket;
  // Receives the TLS secrets in the NSS key log format when set (to decrypt packet captures);
  // nullptr: no key log.
  std::shared_ptr<tls::KeyLog> keylog;
};

struct ServerConfig {
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM private key
  std::vector<std::string> alpn;  // accepted protocols; a client offering none of them is refused
  std::chrono::milliseconds idle_timeout{30000};
};

class Connection;

// One bidirectional stream.
class Stream {
 public:
  ~Stream();
  int64_t id() const { return id_; }
  // Queues `data` (and the end of the sending side when `fin`) and waits until the connection has
  // taken all of it into packets (flow control may hold it back).
  Task<Result<void>> Write(std::span<const uint8_t> data, bool fin);
  // Reads up to out.size() bytes; 0 once the peer has finished its side and everything is read.
  // A reset stream or an ended connection is an error.
  Task<Result<size_t>> Read(std::span<uint8_t> out);
  // Reads exactly out.size() bytes; an early end is an error.
  Task<Result<void>> ReadFull(std::span<uint8_t> out);
  // Abandons both directions (RESET_STREAM and STOP_SENDING with `app_error`).
  void Reset(uint64_t app_error);

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<Connection> conn_;
  int64_t id_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `remote` and completes the handshake, including the certificate check.
  static Task<Result<std::shared_ptr<Connection>>> Dial(Executor ex, boost::asio::ip::udp::endpoint remote,
                                                        ClientConfig config);

  // Opens a new bidirectional stream, waiting while the peer's stream limit is reached.
  Task<Result<StreamPtr>> OpenStream();
  // Waits for the next stream the peer opens.
  Task<Result<StreamPtr>> AcceptStream();
  // Whether new streams can still be opened (handshake done, not closing, draining or closed).
  bool usable() const;
  // Why the connection ended, once it has.
  Error close_reason() const;
  std::string negotiated_protocol() const;
  // Sends CONNECTION_CLOSE with the application error code and ends the connection; waiting
  // operations fail. Safe to call more than once.
  void Close(uint64_t app_error = 0);

 private:
  friend class Stream;
  friend class Listener;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A server socket: accepts connections and routes each datagram to its connection by the
// destination connection ID.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  static Result<std::shared_ptr<Listener>> New(Executor ex, boost::asio::ip::udp::endpoint local, ServerConfig config);
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Waits for the next connection whose handshake has completed.
  Task<Result<ConnectionPtr>> Accept();
  // Closes every connection (with CONNECTION_CLOSE) and the socket.
  void Close();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Result<ConnectionPtr> AcceptNew(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kh::quic
