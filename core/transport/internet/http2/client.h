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
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one request and waits for its whole response.
  virtual Task<Result<Response>> RoundTrip(Request request) = 0;
  // Whether new requests can still be sent (no GOAWAY received, stream beneath not failed).
  virtual bool usable() const = 0;
  // Ends the session (GOAWAY when possible) and closes the stream beneath; requests in flight fail.
  virtual void Close() = 0;
};

// Takes over `stream` and starts the session (client preface and SETTINGS are sent on the first
// request).
std::shared_ptr<Connection> NewConnection(stream::StreamPtr stream, ConnectionOptions options = {});

}  // namespace kh::http2
