/*
 * Turns an accepted connection into the byte stream the server goes on to read, depending on the
 * configured transport. A raw connection is handed back as it came, while the other two types
 * first run the server's half of an HTTP handshake and wrap the connection in a new stream. Each
 * handshake owns the connection it is given, so a refusal or an I/O failure comes back as an error
 * in place of a stream. Payload that arrives along with a handshake is passed on with the new
 * stream.
 */
#include "tests/peers/vless_server/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include "core/infra/conf/json.h"
#include "core/proxy/vless/base64url.h"
#include "core/transport/internet/tcp/http_header.h"
#include "core/transport/internet/websocket/beast_layer.h"
#include "tests/peers/vless_server/wire.h"

namespace kh::peers::vless_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;

namespace {

// Makes awaited Asio calls return their error code in a tuple instead of throwing, so failures can
// be turned into a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "/ws?ed=2048" has its '?' at index 3 and gives "/ws"; without a '?', find returns npos and the
// whole target is kept.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Bytes read past the upgrade request, delivered before the stream's own.
class PrefixStream final : public stream::Stream {
 public:
  PrefixStream(stream::StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    // A read served from the prefix never also waits on the inner stream, so it may return fewer
    // bytes than the buffers could hold.
    if (pos_ < prefix_.size()) {
      size_t n = asio::buffer_copy(buffers, asio::buffer(prefix_.data() + pos_, prefix_.size() - pos_));
      pos_ += n;
      co_return n;
    }
    co_return co_await inner_->read_some(buffers);
  }
  Task<Result<void>> write(stream::ConstBuffers buffers) override { co_return co_await inner_->write(buffers); }
  Task<Result<void>> shutdown_write() override { co_return co_await inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  net::Destination local_address() const override { return inner_->local_address(); }
  net::Destination remote_address() const override { return inner_->remote_address(); }
  // Null while prefix bytes are pending, so a walk down the layers such as Innermost stops here
  // and cannot skip them.
  Stream* lower() override { return pos_ < prefix_.size() ? nullptr : inner_.get(); }

 private:
  stream::StreamPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

Task<Result<stream::StreamPtr>> AcceptHttpUpgrade(const TransportOptions& o, stream::StreamPtr conn) {
  tcp::HeadReader reader;
  std::string rest;
  uint8_t chunk[4096];
  while (!reader.Done()) {
    auto n = co_await conn->read_some(asio::buffer(chunk));
    if (!n) co_return n.error();
    auto used = reader.Feed(std::span<const uint8_t>(chunk, *n));
    if (!used) co_return used.error();
    // The last chunk may reach beyond the head: with 300 bytes read and 180 used, the remaining
    // 120 are kept for PrefixStream.
    if (reader.Done()) rest.assign(reinterpret_cast<const char*>(chunk) + *used, *n - *used);
  }
  const std::string& head = reader.head();
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  // "GET /up?ed=1 HTTP/1.1" gives sp1 = 3 and sp2 = 12, so the target is the 8 characters between.
  // With one space or none the two are equal and the target stays empty.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  const std::string_view target = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string_view();
  // Lowercasing a copy makes the header match in any case, while the path is still compared as
  // sent. The line breaks on both sides pin the match to one whole header line.
  const bool upgrade = conf::Lower(head).find("\r\nupgrade: websocket\r\n") != std::string::npos;
  if (line.substr(0, sp1) != "GET" || PathOf(target) != o.path || !upgrade) {
    (void)co_await conn->write(asio::buffer(std::string_view("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
    co_return Error::New(kCaller, "refused upgrade request: ", line);
  }
  constexpr std::string_view kAnswer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  if (auto w = co_await conn->write(asio::buffer(kAnswer)); !w) co_return w.error();
  co_return stream::StreamPtr(std::make_unique<PrefixStream>(std::move(conn), std::move(rest)));
}

Task<Result<stream::StreamPtr>> AcceptWebSocket(const TransportOptions& o, stream::StreamPtr conn) {
  ws::stream<websocket::NextLayer> w(std::move(conn));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  auto [ec, n] = co_await http::async_read(w.next_layer(), buffer, req, kTuple);
  if (ec) co_return FromSystem(ec);
  if (PathOf(req.target()) != o.path || !ws::is_upgrade(req)) {
    co_return Error::New(kCaller, "refused WebSocket request for ", std::string_view(req.target()));
  }
  std::string protocol(req[http::field::sec_websocket_protocol]);
  std::vector<uint8_t> early;
  if (!protocol.empty()) {
    auto decoded = vless::DecodeBase64RawURL(protocol);
    if (!decoded) co_return Error::New(kCaller, "early data that is not URL-safe Base64");
    early = std::move(*decoded);
  }
  // Must be set before async_accept, which builds the answer. The lambda holds its own copy of the
  // value because the stream, moved out at the end, outlives this coroutine's locals.
  w.set_option(ws::stream_base::decorator([protocol](ws::response_type& res) {
    if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
  }));
  // The request was already read above to check its path, so it is passed in and accept does not
  // wait for another.
  auto [aec] = co_await w.async_accept(req, kTuple);
  if (aec) co_return FromSystem(aec);
  co_return websocket::MessageStream(std::move(w), std::move(early));
}

}  // namespace

Task<Result<stream::StreamPtr>> AcceptTransport(const TransportOptions& options, stream::StreamPtr conn) {
  switch (options.type) {
    case Transport::Raw:
      co_return std::move(conn);
    case Transport::WebSocket:
      co_return co_await AcceptWebSocket(options, std::move(conn));
    case Transport::HttpUpgrade:
      co_return co_await AcceptHttpUpgrade(options, std::move(conn));
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  co_return Error::New(kCaller, "unknown transport");
}

}  // namespace kh::peers::vless_server
