/*
 * Reports a routing decision as a JSON POST to an HTTP(S) URL or a unix socket, in the background
 * on a given executor. Fire builds the event while the flow's context is at hand, drops repeats
 * for the same user and hands the text to Post, whose coroutine parses the target, connects, sends
 * and reads the answer. One mutex guards the closing flag, the remembered users and the count of
 * running coroutines. Close stops new work and waits for that count to reach zero, so another
 * thread must be running the executor meanwhile.
 */
#include "core/app/router/webhook.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "core/common/log/log.h"
#include "core/common/platform/confine.h"
#include "core/common/stream/asio_adapter.h"
#include "core/common/stream/socket_stream.h"
#include "core/transport/internet/tls/plain_client.h"

namespace kh::app::router {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kCaller = "app/router";
constexpr auto kTimeout = std::chrono::seconds(5);
// A response body over 1,048,576 bytes makes the read fail, and the delivery is then logged as
// failed whatever its status was.
constexpr size_t kResponseBodyLimit = 1 << 20;

// For errors in the request itself, such as a bad URL; failures to deliver it are logged at Info
// instead.
void Warn(std::string_view what, const Error& cause) {
  log::LogError(Severity::Warning, Error::New(kCaller, what, cause));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The Host header: the host (IPv6 in brackets) and the port unless it is the scheme's default.
std::string HostHeader(const WebhookTarget& t) {
  if (t.kind == WebhookTarget::Kind::Unix) return t.host;
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  bool default_port = (t.kind == WebhookTarget::Kind::Http && t.port == 80) ||
                      (t.kind == WebhookTarget::Kind::Https && t.port == 443);
  return default_port ? host : host + ":" + std::to_string(t.port);
}

// Empty text becomes null, so the event keeps the same keys for every flow.
json::value TextOrNull(std::string s) { return s.empty() ? json::value(nullptr) : json::value(std::move(s)); }

// Connects to the target and returns the stream to speak HTTP on (TLS set up for https).
Task<Result<stream::StreamPtr>> Connect(const WebhookTarget& t, std::shared_ptr<stream::StreamPtr> slot) {
  auto ex = co_await asio::this_coro::executor;
  if (t.kind == WebhookTarget::Kind::Unix) {
    asio::local::stream_protocol::socket sock(ex);
    asio::local::stream_protocol::endpoint ep(UnixSocketAddress(t.socket));
    // as_tuple returns the error as a value. An exception would go unreported, since the
    // completion handler in Post ignores it.
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return FromSystem(ec);
    co_return stream::StreamPtr(std::make_unique<stream::UnixStream>(std::move(sock)));
  }
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return FromSystem(rec);
  asio::ip::tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return FromSystem(cec);
  stream::StreamPtr s = std::make_unique<stream::TcpStream>(std::move(sock));
  if (t.kind == WebhookTarget::Kind::Http) co_return s;
  tls::PlainClientSettings settings;
  settings.server_name = t.host;
  // The request is written as HTTP/1.1, so no other protocol may be negotiated.
  settings.alpn = {"http/1.1"};
  auto client = std::make_unique<tls::PlainClient>(std::move(s), std::move(settings));
  // Ownership moves into the slot on the next line, so the handshake goes through a raw pointer.
  // The time-out closes the stream but does not destroy it, which keeps the pointer valid.
  auto* raw = client.get();
  *slot = std::move(client);  // reachable by the time-out while the handshake runs
  auto hs = co_await raw->Handshake();
  if (!hs.ok()) co_return hs.error();
  co_return std::move(*slot);
}

}  // namespace

Result<WebhookTarget> ParseWebhookTarget(std::string_view url) {
  WebhookTarget t;
  if (url.starts_with('/') || url.starts_with('@')) {
    t.kind = WebhookTarget::Kind::Unix;
    t.host = "localhost";
    // The first ":/" separates socket and request path, and the slash stays with the path:
    // "/run/hook.sock:/events" gives socket "/run/hook.sock" and target "/events". Without a
    // separator the target is "/".
    if (size_t sep = url.find(":/"); sep != std::string_view::npos) {
      t.socket = std::string(url.substr(0, sep));
      t.target = std::string(url.substr(sep + 1));
    } else {
      t.socket = std::string(url);
      t.target = "/";
    }
    if (t.socket.empty() || t.socket == "@") return Error::New(kCaller, "empty unix socket name in ", url);
    // sockaddr_un holds 108 bytes and the socket layer keeps one for the terminating zero: a
    // longer name would fail at every delivery (silently, in the background) or, for "@@name",
    // be cut to a different name.
    if (t.socket.size() > kMaxUnixSocketName)
      return Error::New(kCaller, "unix socket name longer than ", kMaxUnixSocketName, " bytes in ", url);
    return t;
  }
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Error::New(kCaller, "invalid URL ", url, ": ", u.error().message());
  std::string scheme = AsciiLower(u->scheme());
  if (scheme == "http") {
    t.kind = WebhookTarget::Kind::Http;
    t.port = 80;
  } else if (scheme == "https") {
    t.kind = WebhookTarget::Kind::Https;
    t.port = 443;
  } else {
    return Error::New(kCaller, "unsupported protocol scheme \"", u->scheme(), "\"");
  }
  // An IPv6 host comes without its brackets, the form the resolver takes; HostHeader puts them
  // back.
  t.host = u->encoded_host_address().decode();
  if (t.host.empty()) return Error::New(kCaller, "no host in URL ", url);
  if (u->has_port()) {
    if (u->port_number() == 0) return Error::New(kCaller, "invalid port in URL ", url);
    t.port = u->port_number();
  }
  t.target = std::string(u->encoded_target());
  if (t.target.empty() || t.target[0] != '/') t.target = "/" + t.target;
  return t;
}

// Maps the "@" notation to Linux abstract addresses, which start with a zero byte and whose length
// is part of the name. "@name" becomes 5 bytes, "@@name" the same 5 bytes filled with zeros to
// 108, and a path stays as it is.
std::string UnixSocketAddress(std::string_view name) {
  if (name.starts_with("@@")) {
    std::string padded(name.substr(1));
    padded.resize(108, '\0');
    padded[0] = '\0';
    return padded;
  }
  if (name.starts_with('@')) return std::string(1, '\0') + std::string(name.substr(1));
  return std::string(name);
}

json::object WebhookEvent(const core::routing::Context& ctx, std::string_view outboundTag, int64_t unixTime) {
  json::object e;
  e["email"] = TextOrNull(ctx.GetUser());
  e["level"] = nullptr;
  e["protocol"] = TextOrNull(ctx.GetProtocol());
  e["network"] = std::string(net::NetworkSystemName(ctx.GetNetwork()));
  // Takes the first address only, and gives null when there is none. TCPDestination serves just to
  // format the pair; the flow's real network is reported under "network".
  auto endpoint = [&](const std::vector<net::Address>& ips, net::Port port) -> json::value {
    if (ips.empty()) return nullptr;
    return json::value(net::TCPDestination(ips.front(), port).NetAddr());
  };
  e["source"] = endpoint(ctx.GetSourceIPs(), ctx.GetSourcePort());
  if (std::string domain = ctx.GetTargetDomain(); !domain.empty())
    e["destination"] = net::TCPDestination(net::Address::Domain(domain), ctx.GetTargetPort()).NetAddr();
  else
    e["destination"] = endpoint(ctx.GetTargetIPs(), ctx.GetTargetPort());
  e["originalTarget"] = nullptr;
  e["routeTarget"] = nullptr;
  e["inboundTag"] = TextOrNull(ctx.GetInboundTag());
  e["inboundName"] = nullptr;
  e["inboundLocal"] = endpoint(ctx.GetLocalIPs(), ctx.GetLocalPort());
  e["outboundTag"] = TextOrNull(std::string(outboundTag));
  e["ts"] = unixTime;
  return e;
}

struct WebhookNotifier::Cleanup {
  explicit Cleanup(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
};

std::shared_ptr<WebhookNotifier> WebhookNotifier::Make(WebhookConfig config, asio::any_io_executor executor) {
  auto n = std::shared_ptr<WebhookNotifier>(new WebhookNotifier(std::move(config), std::move(executor)));
  // Starts only after the shared pointer exists, because StartCleanup calls shared_from_this,
  // which cannot work inside the constructor.
  if (n->config_.deduplication > 0) n->StartCleanup();
  return n;
}

WebhookNotifier::WebhookNotifier(WebhookConfig config, asio::any_io_executor executor)
    : config_(std::move(config)), executor_(std::move(executor)) {}

WebhookNotifier::~WebhookNotifier() = default;

void WebhookNotifier::Done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

// The loop holds a reference to the notifier, so dropping the last outside pointer does not end
// it; Close does. The count is set without the lock because no other thread has the notifier yet.
void WebhookNotifier::StartCleanup() {
  cleanup_ = std::make_shared<Cleanup>(executor_);
  running_ = 1;
  auto self = shared_from_this();
  auto loop = [self]() -> Task<void> {
    auto period = std::chrono::seconds(self->config_.deduplication);
    while (true) {
      self->cleanup_->timer.expires_after(period);
      auto [ec] = co_await self->cleanup_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(self->mu_);
      // The flag is checked as well as the error because a cancel has no effect on a wait that has
      // already expired.
      if (ec || self->closing_) break;
      auto now = std::chrono::steady_clock::now();
      // Only frees memory, since Fire checks the age itself. With a period of 60 s, an entry 59 s
      // old at one sweep stays until the next, at 119 s.
      std::erase_if(self->seen_, [&](const auto& kv) { return now - kv.second >= period; });
    }
  };
  asio::co_spawn(executor_, loop, [self](std::exception_ptr) { self->Done(); });
}

size_t WebhookNotifier::RememberedUsers() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void WebhookNotifier::Fire(const core::routing::Context& ctx, std::string_view outboundTag) {
  auto ts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  json::object event = WebhookEvent(ctx, outboundTag, ts.count());
  std::string email = ctx.GetUser();
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (config_.deduplication > 0 && !email.empty()) {
      auto now = std::chrono::steady_clock::now();
      auto it = seen_.find(email);
      // A dropped event does not renew the time: with 60 s, events at 0, 40 and 70 s are sent,
      // dropped and sent.
      if (it != seen_.end() && now - it->second < std::chrono::seconds(config_.deduplication)) return;
      seen_[email] = now;
    }
    // Counted under the same lock as the closing check, so Close cannot see zero and return while
    // this post is about to start.
    ++running_;
  }
  Post(json::serialize(event));
}

void WebhookNotifier::Post(std::string body) {
  auto self = shared_from_this();
  auto run = [self, body = std::move(body)]() -> Task<void> {
    auto target = ParseWebhookTarget(self->config_.url);
    if (!target) {
      Warn("webhook: request build failed: ", target.error());
      co_return;
    }
    if (target->kind == WebhookTarget::Kind::Unix) {
      // Only sockets the platform allows are reached; the confined path replaces the name.
      auto path = platform::ConfineWebhookSocket(target->socket);
      if (!path) {
        Warn("webhook: request build failed: ", path.error());
        co_return;
      }
      target->socket = std::move(*path);
    }
    http::request<http::string_body> req{http::verb::post, target->target, 11};
    req.set(http::field::host, HostHeader(*target));
    req.set(http::field::content_type, "application/json");
    // Configured headers replace those set above, Host and Content-Type included; prepare_payload
    // runs afterwards and sets the length from the body.
    for (const auto& [k, v] : self->config_.headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();

    // One deadline for the whole exchange: on expiry the stream is closed under the request.
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<stream::StreamPtr>();
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer deadline(ex, kTimeout);
    deadline.async_wait([slot, expired](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      if (*slot) (*slot)->close();
    });
    auto connected = co_await Connect(*target, slot);
    if (!connected) {
      deadline.cancel();
      log::LogError(Severity::Info,
                    Error::New(kCaller, "webhook: POST failed: ", *expired ? ErrIOTimeout() : connected.error()));
      co_return;
    }
    *slot = std::move(*connected);
    // The deadline may have passed while the slot was still empty, when the timer could only set
    // the flag; closing here makes the write fail.
    if (*expired) (*slot)->close();
    stream::AsioStream io(**slot);
    auto [wec, written] = co_await http::async_write(io, req, asio::as_tuple(asio::use_awaitable));
    Error failure;
    int status = 0;
    if (wec) {
      failure = FromSystem(wec);
    } else {
      boost::beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kResponseBodyLimit);
      auto [rec, read] = co_await http::async_read(io, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (rec) failure = FromSystem(rec);
      else status = parser.get().result_int();
    }
    deadline.cancel();
    (*slot)->close();
    if (failure) {
      log::LogError(Severity::Info, Error::New(kCaller, "webhook: POST failed: ", *expired ? ErrIOTimeout() : failure));
    } else if (status >= 400) {
      log::LogError(Severity::Warning, Error::New(kCaller, "webhook: POST returned status ", status));
    }
  };
  // The handler runs however the coroutine ends, so each count taken in Fire is given back once.
  asio::co_spawn(executor_, std::move(run), [self](std::exception_ptr) { self->Done(); });
}

void WebhookNotifier::Close() {
  std::unique_lock lock(mu_);
  if (closing_ && running_ == 0) return;
  closing_ = true;
  if (cleanup_) {
    auto c = cleanup_;
    // The timer is not thread-safe, so it is cancelled on the executor; the copied pointer keeps
    // it alive until then.
    asio::post(executor_, [c] { c->timer.cancel(); });
  }
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace kh::app::router
