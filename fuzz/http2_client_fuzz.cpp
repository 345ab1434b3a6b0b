// The HTTP/2 client against a hostile server: the input (after its first byte) is everything the
// server sends, cut into reads of a size the first byte picks (0: all of it already buffered, so
// that reads complete at once). Two requests are in flight on one
// connection (stream 1 and 3); nghttp2's callbacks (headers, data, stream close, GOAWAY) must end
// each request with a response within its bounds or an error, and the connection must finish
// once the server's bytes end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/transport/internet/http2/client.h"
#include "fuzz/script_stream.h"

using namespace kh;
namespace asio = boost::asio;

namespace {

using fuzz::ScriptStream;

constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxHeaderBytes = 2048;

}  // namespace

namespace {

// The whole run; kept out of the extern "C" entry, whose coroutine lambdas GCC 12 names alike.
int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  const size_t step = 1 + static_cast<size_t>(data[0]) * 16;
  http2::ConnectionOptions options;
  options.max_body = kMaxBody;
  options.max_header_bytes = kMaxHeaderBytes;
  auto conn = http2::NewConnection(ScriptStream(io, std::span(data + 1, size - 1), step, data[0] == 0), options);
  int finished = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&, i]() -> Task<void> {
      http2::Request r;
      r.method = i == 0 ? "GET" : "POST";
      r.authority = "dns.test";
      r.path = "/dns-query";
      r.headers = {{"accept", "application/dns-message"}};
      if (i == 1) r.body = {0, 1, 2, 3};
      auto resp = co_await conn->RoundTrip(std::move(r));
      if (resp) {
        if (resp->body.size() > kMaxBody) __builtin_trap();
        if (resp->status < 100 || resp->status > 999) __builtin_trap();
      }
      ++finished;
    }, asio::detached);
  }
  // The server's bytes have ended: no request may be left waiting (a time limit, so that a
  // request that waits forever is reported instead of hanging the run).
  io.run_for(std::chrono::seconds(10));
  if (finished != 2) __builtin_trap();
  conn->Close();
  io.run();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
