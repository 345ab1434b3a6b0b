/*
 * Carries proxied connections as gRPC calls, many of them sharing one HTTP/2 connection. Dial
 * finds or makes the Channel for the destination and settings, gets a connection from it, opens a
 * call and wraps that in a GrpcStream. Work on the connection and its calls runs on the channel's
 * strand, which stands in for a lock; a mutex guards only the process-wide channel map and
 * counters. Streams own their channel while the map refers to it weakly, so a channel goes away
 * with its last user.
 */
#include "core/transport/internet/grpc/grpc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <map>
#include <mutex>
#include <random>

#include "core/common/log/log.h"
#include "core/common/task/spawn.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/grpc/config.h"
#include "core/transport/internet/grpc/encoding.h"
#include "core/transport/internet/http2/client.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tls/config.h"

namespace kh::grpc {

namespace asio = boost::asio;
namespace internet = transport::internet;
using internet::MemoryStreamConfig;

namespace {

constexpr std::string_view kComponent = "transport/internet/grpc";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A closed call whose server has not ended it by then is reset.
constexpr auto kHalfCloseLinger = std::chrono::seconds(5);
constexpr double kBackoffBase = 0.5, kBackoffMultiplier = 1.5, kBackoffJitter = 0.2, kBackoffMax = 19;

// The reference can point into `settings`, so callers keep the settings alive while they use it.
const Config& TransportConfig(const MemoryStreamConfig& settings) {
  static const Config kDefault;
  auto own = core::SettingsAs<Config>(settings.ProtocolSettings);
  return own ? *own : kDefault;
}

// Guards both OpenedCounts and Channels. It is not held across a co_await.
std::mutex channels_mu;
std::map<std::string, int>& OpenedCounts() {
  // Never destroyed, so the map stays usable by code that runs while statics are torn down.
  static auto* m = new std::map<std::string, int>();
  return *m;
}

// The HTTP/2 connection of one (destination, settings), replaced when it has shut down. All its
// work runs on its strand.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `dialed_` is built from `strand_`, which therefore has to be declared before it.
  Channel(Executor ex, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings)
      : strand_(asio::make_strand(ex)), dest_(std::move(dest)), settings_(std::move(settings)), dialed_(strand_) {}

  Executor strand() const { return strand_; }

  // Runs on the strand: the usable connection, connecting when there is none.
  Task<Result<std::shared_ptr<http2::Connection>>> Get(Context ctx) {
    // The state may have changed again by the time a waiter resumes, so each wake-up tests it from
    // the start.
    for (;;) {
      if (conn_ && conn_->usable()) co_return conn_;
      // Nothing suspends between this test and `dialing_ = true`, so on the strand only one call
      // at a time connects.
      if (!dialing_) break;
      // Another call connects: wait for its outcome.
      co_await dialed_.async_wait(use_tuple);
      // The attempt this call waited for failed: share its error instead of starting one attempt
      // per waiter. If it succeeded but the connection is already unusable, the loop goes round
      // and this call may connect.
      if (!dialing_ && !conn_) co_return last_error_;
    }
    // During the back-off after a failure, calls fail at once with the last error and no new
    // attempt is made.
    if (last_error_ && std::chrono::steady_clock::now() < next_attempt_) co_return last_error_;
    dialing_ = true;
    // The timer serves as an event: it does not expire by itself, and waiters wake when it is
    // cancelled below. With an expiry in the past their waits would end at once and the loop above
    // would spin.
    dialed_.expires_at(asio::steady_timer::time_point::max());
    auto conn = co_await Connect(std::move(ctx));
    dialing_ = false;
    if (conn) {
      conn_ = std::move(*conn);
      last_error_ = {};
      failures_ = 0;
    } else {
      // Drops the old, unusable connection, since waiters recognise a failure by the empty
      // pointer.
      conn_.reset();
      last_error_ = conn.error();
      // The delay grows from 0.5 s to 0.75 s, 1.125 s and so on; the tenth failure in a row would
      // give 19.2 s and is cut to 19 s.
      double delay = std::min(kBackoffBase * std::pow(kBackoffMultiplier, failures_), kBackoffMax);
      // One generator per thread, as channels on other strands can get here at the same time.
      thread_local std::mt19937 rng{std::random_device{}()};
      // Spreads the delay by up to 20 percent either way. It comes after the cap, so the longest
      // wait is about 22.8 s.
      delay *= 1 + kBackoffJitter * std::uniform_real_distribution<double>(-1, 1)(rng);
      ++failures_;
      next_attempt_ = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
    }
    // Wakes the waiters only after the outcome is stored; they resume on this strand and read it.
    dialed_.cancel();
    if (!conn_) co_return last_error_;
    co_return conn_;
  }

 private:
  // One HTTP/2 connection: the socket, the security layer, the session's options.
  Task<Result<std::shared_ptr<http2::Connection>>> Connect(Context ctx) {
    const Config& c = TransportConfig(*settings_);
    // The connection serves later flows too: it does not end with the flow that opened it.
    Context dctx = ctx.WithoutCancel();
    auto conn = co_await internet::DialSystem(dctx, dest_, settings_->SocketSettings.get());
    if (!conn) co_return conn.error();
    if (!settings_->SecurityType.empty()) {
      auto secured = co_await internet::SecureClient(std::move(*conn), settings_->SecurityType, settings_->SecuritySettings,
                                                     internet::ContextWithDialSockopt(dctx, settings_->SocketSettings), dest_);
      if (!secured) co_return secured.error();
      conn = std::move(secured);
    }
    http2::ConnectionOptions o;
    // The health check hangs on the idle time-out: without one, HealthCheckTimeout has no effect.
    if (c.IdleTimeout > 0) {
      o.read_idle_timeout = std::chrono::seconds(c.IdleTimeout);
      if (c.HealthCheckTimeout > 0) o.ping_timeout = std::chrono::seconds(c.HealthCheckTimeout);
    }
    o.stream_window = c.InitialWindowsSize;
    {
      // Counts connections whose dial and security handshake succeeded, not attempts. The scope
      // releases the lock before the HTTP/2 connection is made.
      std::lock_guard lock(channels_mu);
      ++OpenedCounts()[dest_.String()];
    }
    co_return http2::NewConnection(std::move(*conn), o);
  }

  Executor strand_;
  net::Destination dest_;
  std::shared_ptr<const MemoryStreamConfig> settings_;
  // From here down the fields are used by Get alone, on the strand, and so need no lock.
  std::shared_ptr<http2::Connection> conn_;
  bool dialing_ = false;
  asio::steady_timer dialed_;  // cancelled when a connection attempt ends
  Error last_error_;
  // Failures in a row; a success sets it back to 0.
  int failures_ = 0;
  std::chrono::steady_clock::time_point next_attempt_;
};

// Settings are compared by address, so equal settings in two objects get separate channels. A live
// channel holds its settings, which keeps their address from being reused under its key.
struct ChannelKey {
  std::string dest;
  const void* settings;
  friend bool operator<(const ChannelKey& a, const ChannelKey& b) {
    return std::tie(a.dest, a.settings) < std::tie(b.dest, b.settings);
  }
};

// Channels live while a call of theirs does: the last proxied connection to end closes the
// HTTP/2 connection on its own executor, so no connection outlives the core that made it.
std::map<ChannelKey, std::weak_ptr<Channel>>& Channels() {
  static auto* m = new std::map<ChannelKey, std::weak_ptr<Channel>>();
  return *m;
}

std::shared_ptr<Channel> ChannelFor(Executor ex, const net::Destination& dest, std::shared_ptr<const MemoryStreamConfig> settings) {
  // Held over look-up and insertion, so that two simultaneous dials with the same key end up with
  // one channel.
  std::lock_guard lock(channels_mu);
  auto& m = Channels();
  // Expired entries go first. Besides bounding the map, this removes keys whose settings address
  // may by now belong to another object.
  for (auto it = m.begin(); it != m.end();) it = it->second.expired() ? m.erase(it) : std::next(it);
  auto& slot = m[ChannelKey{dest.String(), settings.get()}];
  auto channel = slot.lock();
  if (!channel) {
    // Only the first caller's executor is used: the channel's strand runs on it for all later
    // callers too.
    channel = std::make_shared<Channel>(std::move(ex), dest, std::move(settings));
    // The map keeps a weak reference, so the returned pointer is what holds the channel alive.
    slot = channel;
  }
  return channel;
}

// The text of a gRPC status that is not OK, from the trailers (or the headers of a response
// without body); empty for OK or none.
std::string StatusText(const std::vector<http2::Header>& fields) {
  std::string status, message;
  for (const auto& [k, v] : fields) {
    if (k == "grpc-status") status = v;
    if (k == "grpc-message") message = v;
  }
  // A missing status counts as no error. Status "14" with message "down" gives "rpc error: code =
  // 14 desc = down".
  if (status.empty() || status == "0") return {};
  return "rpc error: code = " + status + " desc = " + message;
}

// One proxied connection: a call whose reads and writes run on the channel's strand.
class GrpcStream final : public stream::Stream {
 public:
  // `strand_` is declared before `channel_`, so the strand is read from the argument before the
  // pointer is moved away.
  GrpcStream(Executor ex, std::shared_ptr<Channel> channel, std::shared_ptr<http2::Connection> conn,
             std::shared_ptr<http2::Call> call, bool multi, net::Destination dest)
      : ex_(std::move(ex)), strand_(channel->strand()), channel_(std::move(channel)), conn_(std::move(conn)),
        call_(std::move(call)), multi_(multi), dest_(std::move(dest)) {}
  // Dropping the stream ends the call just as close() does; after an explicit close() this does
  // nothing.
  ~GrpcStream() override { close(); }
  using Stream::read_some;
  using Stream::write;

  // Stream
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    if (closed_) co_return ErrClosedPipe();
    if (pending_pos_ == pending_.size()) {
      // The coroutine gets plain pointers to `reader_` and `headers_checked_`, so the stream must
      // outlive a read in progress, and reads must not overlap.
      auto next = co_await asio::co_spawn(strand_, NextBlock(call_, &reader_, multi_, &headers_checked_), asio::use_awaitable);
      if (!next) {
        // The end of the stream is passed on unwrapped, so that callers can tell it from a
        // failure.
        if (next.error().Is(errc::eof)) co_return next.error();
        co_return Error::New(kComponent, "failed to fetch hunk from gRPC tunnel").Base(next.error());
      }
      pending_ = std::move(*next);
      pending_pos_ = 0;
    }
    // What does not fit stays for the next read: a 10-byte block read through a 4-byte buffer
    // comes as 4, 4 and 2 bytes.
    size_t n = asio::buffer_copy(buffers, asio::buffer(pending_.data() + pending_pos_, pending_.size() - pending_pos_));
    pending_pos_ += n;
    co_return n;
  }
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    if (closed_) co_return ErrClosedPipe();
    std::vector<std::span<const uint8_t>> blocks;
    for (const auto& b : buffers) blocks.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
    // Encoding copies the data, so the strand does not touch the caller's buffers. A write of no
    // bytes still sends a message, the bare five-byte prefix.
    auto message = std::make_shared<std::vector<uint8_t>>(EncodeMessage(blocks, multi_));
    auto w = co_await asio::co_spawn(strand_, WriteOn(call_, std::move(message)), asio::use_awaitable);
    if (!w) co_return Error::New(kComponent, "failed to send data over gRPC tunnel").Base(w.error());
    co_return Ok();
  }
  // Half-closes the call: the server sees the end of the request stream and ends the response.
  void close() override {
    if (closed_) return;
    closed_ = true;
    // Returns without waiting. Linger has its own references to the call and the channel, so the
    // stream can be destroyed straight away, and the fresh context keeps it apart from the flow's.
    task::Spawn(strand_, Linger(call_, channel_), Context(), kComponent);
  }
  Executor get_executor() override { return ex_; }
  net::Destination remote_address() const override { return dest_; }

 private:
  // The next non-empty block of the response, in order.
  static Task<Result<std::vector<uint8_t>>> NextBlock(std::shared_ptr<http2::Call> call, MessageReader* reader,
                                                      bool multi, bool* headers_checked) {
    // Done once, by the first read, so a refused call is reported there and not by Dial.
    if (!*headers_checked) {
      auto h = co_await call->ResponseHeaders();
      if (!h) co_return h.error();
      if (h->status != 200) co_return Error::New(kComponent, "unexpected HTTP status ", h->status);
      // A call that fails without a body carries its gRPC status in the headers instead of the
      // trailers.
      if (auto s = StatusText(h->headers); !s.empty()) co_return Error::New(kComponent, s);
      *headers_checked = true;
    }
    std::vector<uint8_t> buf(16 << 10);
    for (;;) {
      // Uses up the complete messages already buffered before waiting for more bytes from the
      // call.
      for (;;) {
        auto m = reader->Next();
        if (!m) co_return m.error();
        if (!*m) break;
        auto blocks = DecodeHunks(**m, multi);
        if (!blocks) co_return blocks.error();
        std::vector<uint8_t> out;
        // Copied, because the blocks point into the reader's buffer, which the next call on the
        // reader may move.
        for (auto b : *blocks) out.insert(out.end(), b.begin(), b.end());
        // Messages without data are passed over, so read_some does not report 0 bytes for them.
        if (!out.empty()) co_return out;
      }
      auto n = co_await call->Read(buf);
      if (!n) {
        if (n.error().Is(errc::eof)) {
          // Leftover bytes mean the last message was cut off, so this end is an error and not a
          // normal one.
          if (reader->buffered() > 0) co_return Error::New(kComponent, "response ended inside a message");
          // Trailers follow the body, so the final status can be judged only here. With status 0
          // or none, the eof below is returned.
          if (auto s = StatusText(call->trailers()); !s.empty()) co_return Error::New(kComponent, s);
        }
        co_return n.error();
      }
      reader->Append(std::span<const uint8_t>(buf.data(), *n));
    }
  }

  static Task<Result<void>> WriteOn(std::shared_ptr<http2::Call> call, std::shared_ptr<std::vector<uint8_t>> message) {
    // The coroutine's own parameters keep the call and the message alive until the write has
    // finished.
    co_return co_await call->Write(*message);
  }

  // The call and its channel stay until the server has ended the response (or the linger ran
  // out and the call is reset).
  static Task<void> Linger(std::shared_ptr<http2::Call> call, std::shared_ptr<Channel> channel) {
    call->CloseSend();
    // (A co_await inside the condition of an if is miscompiled by g++ 12.)
    const bool ended = co_await call->WaitEnded(kHalfCloseLinger);
    if (!ended) call->Cancel();
  }

  Executor ex_;
  Executor strand_;
  // Keeps the channel's entry in the map valid, so later dials with the same key share its
  // connection.
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<http2::Connection> conn_;
  std::shared_ptr<http2::Call> call_;
  bool multi_;
  net::Destination dest_;
  MessageReader reader_;  // used on the strand only
  bool headers_checked_ = false;
  // The block fetched last; the bytes from `pending_pos_` on have not been read yet.
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  bool closed_ = false;
};

// The first match wins: the configured authority, the TLS server name, the destination's domain,
// then its network address. With "reality" the domain is left out, so a domain destination falls
// through to NetAddr().
std::string Authority(const Config& c, const MemoryStreamConfig& s, const net::Destination& dest) {
  if (!c.Authority.empty()) return c.Authority;
  if (auto t = core::SettingsAs<tls::Config>(s.SecuritySettings); t && !t->ServerName.empty()) return t->ServerName;
  if (s.SecurityType != "reality" && dest.address.IsDomain()) return dest.address.Domain();
  return dest.NetAddr();
}

struct Opened {
  std::shared_ptr<http2::Connection> conn;
  std::shared_ptr<http2::Call> call;
};

// On the channel's strand: the connection, then a call on it.
Task<Result<Opened>> OpenOn(std::shared_ptr<Channel> channel, Context ctx, http2::Request req) {
  // Get and OpenCall both need the strand, which is why DialCall spawns this whole coroutine
  // there.
  auto conn = co_await channel->Get(std::move(ctx));
  if (!conn) co_return conn.error();
  auto call = (*conn)->OpenCall(std::move(req));
  if (!call) co_return call.error();
  // Shared, because Linger and reads or writes in progress hold the call besides the stream.
  co_return Opened{std::move(*conn), std::shared_ptr<http2::Call>(std::move(*call))};
}

Task<Result<stream::StreamPtr>> DialCall(Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings) {
  const Config& c = TransportConfig(*settings);
  // The stream reports the dialing flow's executor as its own, while its calls hop to the
  // channel's strand and back.
  auto ex = co_await asio::this_coro::executor;
  auto channel = ChannelFor(ex, dest, settings);
  http2::Request req;
  req.method = "POST";
  // The scheme follows the security layer: any security type at all gives "https".
  req.scheme = settings->SecurityType.empty() ? "http" : "https";
  req.authority = Authority(c, *settings, dest);
  req.path = CallPath(c.ServiceName, c.MultiMode);
  // gRPC over HTTP/2 requires "te: trailers", as the call's status arrives in the trailers.
  req.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  // An empty text, as the bare-client keyword gives, leaves the header out altogether.
  if (auto ua = UserAgentText(c.UserAgent); !ua.empty()) req.headers.emplace_back("user-agent", ua);
  CallNames names = ServiceNames(c.ServiceName);
  log::LogDebug(ctx, kComponent, c.MultiMode ? "using gRPC multi mode service name: `" : "using gRPC tun mode service name: `",
                names.service, "` stream name: `", c.MultiMode ? names.multi : names.tun, "`");
  auto opened = co_await asio::co_spawn(channel->strand(), OpenOn(channel, ctx, std::move(req)), asio::use_awaitable);
  if (!opened) co_return Error::New(kComponent, "Cannot dial gRPC").Base(opened.error());
  co_return stream::StreamPtr(std::make_unique<GrpcStream>(ex, channel, std::move(opened->conn),
                                                           std::move(opened->call), c.MultiMode, dest));
}

}  // namespace

// A running total for the destination over all settings; it does not go down when connections
// close, and is 0 for a destination not yet reached.
int ConnectionsOpened(const net::Destination& dest) {
  std::lock_guard lock(channels_mu);
  auto it = OpenedCounts().find(dest.String());
  return it == OpenedCounts().end() ? 0 : it->second;
}

Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings) {
  // Logged first, because `ctx` and `dest` are moved away in the next statement.
  log::LogInfo(ctx, kComponent, "creating connection to ", dest.String());
  auto conn = co_await DialCall(std::move(ctx), std::move(dest), std::move(settings));
  if (!conn) co_return Error::New(kComponent, "failed to dial gRPC").Base(conn.error());
  co_return conn;
}

// Registers the dialer, the default settings and the settings parser under the one name "grpc";
// the first registration that fails ends the function with its error.
Result<void> RegisterGrpcTransport() {
  KH_TRY(internet::RegisterTransportDialer(
      "grpc", [](Context ctx, net::Destination dest, internet::MemoryStreamConfigPtr settings) {
        return grpc::Dial(std::move(ctx), std::move(dest), std::move(settings));
      }));
  KH_TRY(internet::RegisterProtocolConfigCreator("grpc", [] { return std::make_shared<const Config>(); }));
  return internet::RegisterTransportSettingsBuilder("grpc", [](const boost::json::value& v) -> Result<core::TypedMessage> {
    auto c = ParseGrpcSettings(v);
    if (!c) return c.error();
    return core::TypedMessage(std::make_shared<const Config>(std::move(*c)));
  });
}

}  // namespace kh::grpc
