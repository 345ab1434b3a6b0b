// The engine's record layer and handshake state machine against a hostile server: the input is
// everything the "server" sends, cut into reads at sizes taken from the first bytes. The server's
// plaintext flight (ServerHello, HelloRetryRequest, and in TLS 1.2 the certificate, key exchange
// and hello-done messages) goes through the record reader, the reassembler and the message
// parsers; the handshake must end with an error or (for a valid flight) succeed, without reading
// past what was received.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/testing/scripted_stream.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"

using namespace kh;
using namespace kh::tls;
namespace asio = boost::asio;

namespace {
// The server's flight in pieces of `step`.
stream::StreamPtr ScriptStream(asio::io_context& io, ByteView data, size_t step) {
  auto s = std::make_unique<testing::ScriptedStream>(io.get_executor(),
                                                     testing::ScriptedStream::Options{.max_read = step});
  s->AddRead(data);
  return s;
}
}  // namespace

namespace {

// The whole run; kept out of the extern "C" entry, whose coroutine lambdas GCC 12 names alike.
int Run(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static auto config = [] {
    auto c = std::make_shared<ClientConfig>();
    c->shape = ChromeShape();
    c->server_name = "example.test";
    c->verify_certificates = false;
    return c;
  }();
  asio::io_context io;
  size_t step = static_cast<size_t>(data[0]) * 64 + 1;
  auto client = std::make_unique<Client>(ScriptStream(io, ByteView(data + 1, size - 1), step), config);
  client->set_verify_callback([](std::span<const Bytes>) -> Result<void> { return Ok(); });
  Client* c = client.get();
  asio::co_spawn(io, [c]() -> Task<void> {
    auto r = co_await c->Handshake();
    if (r) {
      char buf[256];
      for (int i = 0; i < 4; ++i)
        if (!co_await c->read_some(asio::buffer(buf))) break;
    }
  }, asio::detached);
  io.run();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
