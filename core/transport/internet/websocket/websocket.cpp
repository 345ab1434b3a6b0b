/*
 * Dials WebSocket connections and presents them as project streams. Dial either connects at once
 * or, when Ed is set, returns a DelayDialStream that connects on its first write; both ways run
 * DialWebSocket, which opens the socket, adds the security layer, performs the upgrade and wraps
 * the result in a WsStream. The Beast stream lives in a Session held by shared pointers, so the
 * heartbeat and closing coroutines can still use it after the WsStream is gone. MessageStream
 * wraps a session whose handshake is already done. RegisterWebSocketTransport makes the dialer and
 * settings known under "websocket".
 */
#include "core/transport/internet/websocket/websocket.h"
#include "core/transport/internet/websocket/beast_layer.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/json/value.hpp>

#include "core/common/log/log.h"
#include "core/common/task/spawn.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/security_layer.h"

namespace kh::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace internet = transport::internet;
using internet::MemoryStreamConfig;

namespace {

constexpr std::string_view kComponent = "transport/internet/websocket";
constexpr auto kHandshakeTimeout = std::chrono::seconds(8);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A close frame from the peer and a plain end of the connection both become EOF, so a reader sees
// either as the ordinary end of the stream.
Error FromBeast(const boost::system::error_code& ec) {
  if (ec == ws::error::closed || ec == asio::error::eof) return ErrEOF();
  return FromSystem(ec);
}

// Everything one connection's tasks share: the copy tasks, the heartbeat and the closing task,
// which may outlive the stream object.
struct Session {
  explicit Session(ws::stream<NextLayer>&& w) : ws(std::move(w)), heartbeat(ws.get_executor()) {}
  // Must stay declared before heartbeat: members are initialised in declaration order, and the
  // timer takes its executor from ws.
  ws::stream<NextLayer> ws;
  asio::steady_timer heartbeat;
  // Set once by WsStream::close, before the close frame is sent. From then on new reads and writes
  // fail and the heartbeat ends.
  bool closed = false;
  // True while async_ping is pending; CloseSession polls it before sending the close frame.
  bool ping_in_flight = false;
};

// Waits first and pings afterwards, so the first ping leaves one period after the start. A failed
// ping ends this loop without closing the stream.
Task<void> Heartbeat(std::shared_ptr<Session> s, std::chrono::seconds period) {
  while (!s->closed) {
    s->heartbeat.expires_after(period);
    auto [ec] = co_await s->heartbeat.async_wait(use_tuple);
    // close() cancels the timer, which shows up as an error. The flag covers a wait that had
    // already expired when close() ran.
    if (ec || s->closed) co_return;
    // Set before suspending, so that a CloseSession starting during the ping sees it.
    s->ping_in_flight = true;
    auto [pec] = co_await s->ws.async_ping({}, use_tuple);
    s->ping_in_flight = false;
    if (pec) co_return;
  }
}

// Sends the close frame (status 1000) and closes the socket, at most kCloseTimeout after the start.
Task<void> CloseSession(std::shared_ptr<Session> s) {
  auto ex = s->ws.get_executor();
  auto deadline = std::make_shared<asio::steady_timer>(ex, kCloseTimeout);
  // On expiry the stream below is closed, so that a ping or close handshake with an unresponsive
  // peer does not hold up this coroutine. Cancelling the timer delivers an error, and the handler
  // then does nothing. The handler keeps the session alive by holding s.
  deadline->async_wait([s](boost::system::error_code ec) {
    if (!ec) s->ws.next_layer().stream().close();
  });
  // A ping in flight finishes first: one control frame is written at a time.
  asio::steady_timer wait(ex);
  while (s->ping_in_flight) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(use_tuple);
  }
  // No close frame is sent when the session has already ended, for example after the peer closed
  // it.
  if (s->ws.is_open()) co_await s->ws.async_close(ws::close_code::normal, use_tuple);
  deadline->cancel();
  s->ws.next_layer().stream().close();
}

// A stream handle over a Session. Closing it returns at once and leaves the close frame to a
// spawned coroutine with its own reference to the session, so the handle may be destroyed right
// after.
class WsStream final : public stream::Stream {
 public:
  WsStream(std::shared_ptr<Session> s, std::vector<uint8_t> prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  ~WsStream() override { close(); }
  using Stream::read_some;
  using Stream::write;

  // Stream
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    if (s_->closed) co_return ErrClosedPipe();
    // The loop below returns on received bytes or an error, so a read with no room for bytes must
    // be answered here.
    if (asio::buffer_size(buffers) == 0) co_return size_t{0};
    // Early data is handed out before anything is read from the socket: a 5-byte prefix read with
    // a 3-byte buffer gives 3 bytes, then 2, and the next read goes to the session.
    if (prefix_pos_ < prefix_.size()) {
      size_t n = asio::buffer_copy(buffers, asio::buffer(prefix_.data() + prefix_pos_, prefix_.size() - prefix_pos_));
      prefix_pos_ += n;
      co_return n;
    }
    // Messages form one byte stream: an empty message (or frame) gives nothing and the read goes on.
    for (;;) {
      auto [ec, n] = co_await s_->ws.async_read_some(buffers, use_tuple);
      // Bytes are checked before the error, so data that arrives together with an error still
      // reaches the caller.
      if (n > 0) co_return n;
      if (ec) co_return FromBeast(ec);
    }
  }
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    if (s_->closed) co_return ErrClosedPipe();
    auto [ec, n] = co_await s_->ws.async_write(buffers, use_tuple);
    if (ec) co_return FromBeast(ec);
    co_return Result<void>();
  }
  void close() override {
    // The destructor calls close() as well, so a second call must not start a second CloseSession.
    if (s_->closed) return;
    s_->closed = true;
    s_->heartbeat.cancel();
    task::Spawn(s_->ws.get_executor(), CloseSession(s_), Context(), kComponent);
  }
  Executor get_executor() override { return s_->ws.get_executor(); }
  net::Destination local_address() const override { return s_->ws.next_layer().stream().local_address(); }
  net::Destination remote_address() const override { return s_->ws.next_layer().stream().remote_address(); }
  Stream* lower() override { return &s_->ws.next_layer().stream(); }

 private:
  std::shared_ptr<Session> s_;
  std::vector<uint8_t> prefix_;  // early data a server took from the handshake, read first
  size_t prefix_pos_ = 0;
};

// The stream of a dial with early data: nothing is dialled before the first write.
class DelayDialStream final : public stream::Stream {
 public:
  // The timer serves as an event: it is set to a time that does not come, and Raise moves it into
  // the past to wake the waiters. The context is a child with its own cancel function, so close()
  // can stop a dial in progress.
  DelayDialStream(Executor ex, Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings,
                  uint32_t ed)
      : ex_(ex),
        dest_(std::move(dest)),
        settings_(std::move(settings)),
        ed_(ed),
        dialed_(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())) {
    std::tie(ctx_, cancel_) = ctx.WithCancel();
    // The end of the context wakes a reader waiting for the dial, on the stream's executor.
    on_cancel_ = ctx_.OnCancel([ex, weak = std::weak_ptr<asio::steady_timer>(dialed_)] {
      // The posted work holds the timer weakly, so it does nothing if the stream has been
      // destroyed before it runs.
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) Raise(*t);
      });
    });
  }
  ~DelayDialStream() override {
    // Drops the registration before close() cancels the context it is registered on.
    on_cancel_.Release();
    close();
  }
  using Stream::read_some;
  using Stream::write;

  // Stream
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    while (!conn_ && !closed_ && !ctx_.Done()) co_await dialed_->async_wait(use_tuple);
    // A woken reader tells three cases apart: the stream was closed, the context ended before a
    // connection existed, or the dial succeeded and the read goes to the connection.
    if (closed_) co_return ErrClosedPipe();
    if (!conn_) co_return Error::New(kComponent, "unexpected EOF").WithCode(make_error_code(errc::eof));
    co_return co_await conn_->read_some(buffers);
  }
  // The first write does the dialling, and later ones pass straight to the connection. A reader
  // that arrives earlier waits until this is done.
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    if (closed_) co_return ErrClosedPipe();
    if (conn_) co_return co_await conn_->write(buffers);
    const size_t total = asio::buffer_size(buffers);
    std::optional<std::vector<uint8_t>> early;
    // Early data is all or nothing. With an ed of 2048, a first write of 2048 bytes travels inside
    // the handshake, while one of 2049 bytes is sent as a normal message afterwards.
    if (total <= ed_) {
      early.emplace(total);
      asio::buffer_copy(asio::buffer(*early), buffers);
    }
    auto conn = co_await DialWebSocket(ctx_, dest_, settings_, early);
    if (!conn) {
      // A failed dial ends the stream: a waiting reader wakes, and later writes get ErrClosedPipe
      // instead of dialling again.
      close();
      co_return Error::New(kComponent, "failed to dial WebSocket").Base(conn.error());
    }
    // close() may have run while the dial was suspended. It could not reach this connection, which
    // is not yet in conn_, so it is closed here.
    if (closed_) {
      (*conn)->close();
      co_return ErrClosedPipe();
    }
    // Stored before the signal, because a woken reader looks at conn_ to see whether the dial
    // succeeded.
    conn_ = std::move(*conn);
    Raise(*dialed_);
    // These bytes already went out with the request; writing them again would send them twice.
    if (early) co_return Result<void>();
    co_return co_await conn_->write(buffers);
  }
  void close() override {
    if (closed_) return;
    // Set before the cancel and the signal, so that whatever wakes up finds the stream closed.
    closed_ = true;
    if (cancel_) cancel_();
    Raise(*dialed_);
    if (conn_) conn_->close();
  }
  Executor get_executor() override { return ex_; }
  net::Destination local_address() const override { return conn_ ? conn_->local_address() : net::Destination{}; }
  net::Destination remote_address() const override { return conn_ ? conn_->remote_address() : net::Destination{}; }
  Stream* lower() override { return conn_.get(); }

 private:
  // The signal: waiters wake, and later waits end at once.
  static void Raise(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::min()); }

  Executor ex_;
  Context ctx_;
  Context::CancelFunc cancel_;
  Context::Registration on_cancel_;
  net::Destination dest_;
  std::shared_ptr<const MemoryStreamConfig> settings_;
  uint32_t ed_;
  std::shared_ptr<asio::steady_timer> dialed_;  // raised once the dial is over or the stream closed
  stream::StreamPtr conn_;
  bool closed_ = false;
};

// A view of the configured headers with the names canonical, the browser defaults applied.
utils::Headers RequestHeaders(const Config& c) {
  utils::Headers h;
  for (const auto& [name, value] : c.Header) h.Set(CanonicalHeaderKey(name), value);
  utils::TryDefaultHeadersWith(h, "ws");
  return h;
}

// The reference may point into the settings, so the caller must keep them alive while using it.
// Settings of another type, or none, give the shared defaults.
const Config& TransportConfig(const MemoryStreamConfig& settings) {
  static const Config kDefault;
  auto own = core::SettingsAs<Config>(settings.ProtocolSettings);
  return own ? *own : kDefault;
}

}  // namespace

// Encodes for use in a Sec-WebSocket-Protocol header, whose values are HTTP tokens and cannot hold
// "/" or "=". The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string Base64Url(std::span<const uint8_t> data) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 4 input bytes need 4 * 2
  // + 1 = 9. It returns 8, and the resize drops the terminator.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  return out;
}

// Connects and performs the upgrade, sending early_data, when given, inside the request. The
// arguments are taken by value because the coroutine uses them after suspending; its copy of
// settings also keeps the Config behind c alive.
Task<Result<stream::StreamPtr>> DialWebSocket(Context ctx, net::Destination dest,
                                              std::shared_ptr<const MemoryStreamConfig> settings,
                                              std::optional<std::vector<uint8_t>> early_data) {
  const Config& c = TransportConfig(*settings);
  const bool tls = settings->SecurityType == "tls";
  std::string server_name;
  if (auto t = core::SettingsAs<tls::Config>(settings->SecuritySettings)) server_name = t->ServerName;

  // The socket, then TLS with the hello of a browser opening a WebSocket.
  auto conn = co_await internet::DialSystem(ctx, dest, settings->SocketSettings.get());
  if (!conn) co_return conn.error();
  if (!settings->SecurityType.empty()) {
    // The upgrade is an HTTP/1.1 request, so the security layer must not negotiate HTTP/2.
    Context sctx = internet::ContextWithDialSockopt(tls::ContextWithHttp11Only(ctx), settings->SocketSettings);
    auto secured = co_await internet::SecureClient(std::move(*conn), settings->SecurityType, settings->SecuritySettings,
                                                   sctx, dest);
    if (!secured) {
      log::LogErrorf(ctx, kComponent, "failed to dial to ", dest.NetAddr());
      co_return secured.error();
    }
    conn = std::move(secured);
  }

  const std::string url = HandshakeUrl(tls, dest, c.Path);
  auto session = std::make_shared<Session>(ws::stream<NextLayer>(std::move(*conn)));
  auto& w = session->ws;
  w.binary(true);
  // Sends each message as a single frame instead of splitting it.
  w.auto_fragment(false);
  // Zero lifts the limit on message size, since the peer may put any amount of the byte stream
  // into one message.
  w.read_message_max(0);
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  // A quiet connection is not an error, so there is no idle timeout; pings are left to Heartbeat.
  timeouts.idle_timeout = ws::stream_base::none();
  timeouts.keep_alive_pings = false;
  w.set_option(timeouts);
  utils::Headers headers = RequestHeaders(c);
  std::string protocol = early_data ? Base64Url(*early_data) : std::string();
  // Runs inside async_handshake, while headers and protocol are still alive in this frame. set
  // replaces earlier values, and the early data comes last so that it wins over a configured
  // Sec-WebSocket-Protocol.
  w.set_option(ws::stream_base::decorator([&headers, &protocol, early = early_data.has_value()](ws::request_type& req) {
    if (!headers.Get("User-Agent")) req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers.Fields()) req.set(name, value);
    if (early) req.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  ws::response_type response;
  auto [ec] = co_await w.async_handshake(response, RequestHost(c.Host, server_name, dest), RequestPath(c.Path), use_tuple);
  if (ec) {
    std::string status;
    if (response.result_int() != 0)
      status = std::to_string(response.result_int()) + " " + std::string(response.reason());
    // No WebSocket session exists yet, so there is no close frame to send and the stream below is
    // closed directly.
    session->ws.next_layer().stream().close();
    co_return Error::New(kComponent, "failed to dial to (", url, "): ", status).Base(FromBeast(ec));
  }
  // The decorator refers to this frame's headers: later requests of the stream (none) must not use it.
  w.set_option(ws::stream_base::decorator([](ws::request_type&) {}));
  // Heartbeat gets its own reference to the session, and it stops when the WsStream closes.
  if (c.HeartbeatPeriod > 0)
    task::Spawn(w.get_executor(), Heartbeat(session, std::chrono::seconds(c.HeartbeatPeriod)), ctx, kComponent);
  co_return stream::StreamPtr(std::make_unique<WsStream>(std::move(session), std::vector<uint8_t>()));
}

// The caller must have completed the handshake. The message options match those of a dialled
// session, but no heartbeat is started and the timeouts stay as the caller set them.
stream::StreamPtr MessageStream(ws::stream<NextLayer>&& established, std::vector<uint8_t> prefix) {
  established.binary(true);
  established.auto_fragment(false);
  established.read_message_max(0);
  return std::make_unique<WsStream>(std::make_shared<Session>(std::move(established)), std::move(prefix));
}

// With early data enabled, success here does not mean the server was reached: a dial error shows
// up at the first write instead.
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings) {
  log::LogInfo(ctx, kComponent, "creating connection to ", dest.String());
  const Config& c = TransportConfig(*settings);
  if (c.Ed > 0) {
    // There is no connection to take an executor from yet, so the delayed stream uses that of the
    // calling coroutine.
    auto ex = co_await asio::this_coro::executor;
    co_return stream::StreamPtr(std::make_unique<DelayDialStream>(ex, std::move(ctx), std::move(dest), std::move(settings), c.Ed));
  }
  auto conn = co_await DialWebSocket(std::move(ctx), std::move(dest), std::move(settings), std::nullopt);
  if (!conn) co_return Error::New(kComponent, "failed to dial WebSocket").Base(conn.error());
  co_return conn;
}

// Registers the dialer, a creator for default settings and the parser of "wsSettings", in that
// order.
Result<void> RegisterWebSocketTransport() {
  KH_TRY(internet::RegisterTransportDialer(
      "websocket", [](Context ctx, net::Destination dest, internet::MemoryStreamConfigPtr settings) {
        return websocket::Dial(std::move(ctx), std::move(dest), std::move(settings));
      }));
  KH_TRY(internet::RegisterProtocolConfigCreator("websocket", [] { return std::make_shared<const Config>(); }));
  return internet::RegisterTransportSettingsBuilder("websocket", [](const boost::json::value& v) -> Result<core::TypedMessage> {
    auto c = ParseWsSettings(v);
    if (!c) return c.error();
    return core::TypedMessage(std::make_shared<const Config>(std::move(*c)));
  });
}

}  // namespace kh::websocket
