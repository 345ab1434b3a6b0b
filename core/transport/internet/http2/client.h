// A small HTTP/2 client on nghttp2 over one established stream (TLS that agreed on "h2", or
// cleartext HTTP/2 with prior knowledge). DNS over HTTPS and the REALITY spider use it; later the
// gRPC and XHTTP transports and downloads.
//
// One Connection is one HTTP/2 session. Several requests may be in flight at once (multiplexed
// streams); every coroutine that uses a Connection must run on the executor of the stream beneath
// it. Response bodies are bounded: a body longer than `max_body` fails that request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/stream/stream.h"
#include "core/common/task/task.h"

namespace kh::http2 {

using Header = std::pair<std::string, std::string>;  // lower-case name, value

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;             // ":authority"
  std::string path = "/";            // ":path"
  std::vector<Header> headers;       // regular headers, in order
  std::vector<uint8_t> body;         // sent with END_STREAM after it; empty: none
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::vector<uint8_t> body;
};

struct ConnectionOptions {
  size_t max_body = 1 << 20;
  // Bound of one response's header list (names, values and 32 bytes per field, as HTTP/2
  // counts it); a longer list fails that request.
  size_t max_header_bytes = 64 << 10;
  // Health check: when nothing has been received for `read_idle_timeout` (zero: never), a PING
  // is sent, and when nothing arrives within `ping_timeout` after it the connection fails (a
  // peer that vanished without closing is noticed instead of hanging every request).
  std::chrono::milliseconds read_idle_timeout{0};
  std::chrono::milliseconds ping_timeout{15000};
  // The receive window of each stream announced to the peer; 0: the default (4 MiB).
  int32_t stream_window = 0;
};

// One request whose body and response body stream (a gRPC call): the request's headers go out
// at once, its body is written piece by piece, the response arrives as it comes. One task writes
// and one reads; every call must run on the executor of the connection's stream. Received data
// is buffered only up to the stream's window: the peer may send more once it has been read.
class Call {
 public:
  virtual ~Call() = default;
  // The response's status and headers (no body), waiting for them; not beside Read.
  virtual Task<Result<Response>> ResponseHeaders() = 0;
  // Sends `data` as request body; completes once the session has taken all of it (the peer's
  // flow control is the back-pressure).
  virtual Task<Result<void>> Write(std::span<const uint8_t> data) = 0;
  // Ends the request body (END_STREAM); the response may go on.
  virtual void CloseSend() = 0;
  // Some response body bytes (at least one), errc::eof after the response ended normally, or the
  // stream's failure (reset, connection lost).
  virtual Task<Result<size_t>> Read(std::span<uint8_t> out) = 0;
  // The trailers, once Read gave errc::eof.
  virtual const std::vector<Header>& trailers() const = 0;
  // Resets the stream (CANCEL) unless it has ended; pending operations fail.
  virtual void Cancel() = 0;
  // Waits until the stream has ended in both directions, at most `limit`; true when it has.
  virtual Task<bool> WaitEnded(std::chrono::milliseconds limit) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one request and waits for its whole response.
  virtual Task<Result<Response>> RoundTrip(Request request) = 0;
  // Opens a streaming request (see Call). The request's `body` is ignored. When the peer's
  // limit of concurrent streams is reached the request waits in the session until a stream ends.
  virtual Result<std::unique_ptr<Call>> OpenCall(Request request) = 0;
  // Whether new requests can still be sent (no GOAWAY received, stream beneath not failed).
  virtual bool usable() const = 0;
  // Ends the session (GOAWAY when possible) and closes the stream beneath; requests in flight fail.
  virtual void Close() = 0;
};

// Takes over `stream` and starts the session (client preface and SETTINGS are sent on the first
// request).
std::shared_ptr<Connection> NewConnection(stream::StreamPtr stream, ConnectionOptions options = {});

}  // namespace kh::http2
