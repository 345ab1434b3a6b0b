// DNS over HTTPS (and cleartext HTTP/2): see DoHServer in nameserver.h.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "core/app/dns/nameserver.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/http2/client.h"

namespace kh::app::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kCaller = "app/dns";
// A connection unused for this long is closed (the next query dials again).
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// A connection that has been silent this long is checked with a PING.
constexpr auto kReadIdleTimeout = std::chrono::seconds(45);
// A dial that has not finished by then fails, so that waiting queries do not hang on it.
constexpr auto kDialTimeout = std::chrono::seconds(16);
// Answers are small; anything much larger is not a DNS message.
constexpr size_t kMaxAnswer = 65535;

// A uniformly drawn whole number in [lo, hi).
int RandBetween(int lo, int hi) {
  // An empty or reversed range yields lo, which also keeps the modulus below from being zero.
  if (hi <= lo) return lo;
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = static_cast<uint32_t>(steady_clock::now().time_since_epoch().count());
  // With lo 100 and hi 301 the span is 201, so a draw of 1000 leaves a remainder of 196 and gives
  // 296; hi itself cannot come out.
  return lo + static_cast<int>(r % static_cast<uint32_t>(hi - lo));
}

}  // namespace

Result<DoHServer::Url> DoHServer::ParseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Error::New(kCaller, "invalid DNS over HTTPS address: ", text);
  u.scheme = LowerName(text.substr(0, sep));
  u.local = u.scheme == "https+local" || u.scheme == "h2c+local";
  u.h2c = u.scheme == "h2c" || u.scheme == "h2c+local";
  if (!u.h2c && u.scheme != "https" && u.scheme != "https+local")
    return Error::New(kCaller, "invalid DNS over HTTPS address: ", text);
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these characters. If there is none, end is npos, substr
  // takes the whole rest, and the path becomes "/".
  size_t end = rest.find_first_of("/?#");
  u.hostport = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) {
    std::string_view path = rest.substr(end);
    path = path.substr(0, path.find('#'));
    u.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  } else {
    u.path = "/";
  }
  if (u.hostport.empty() || u.hostport.find('@') != std::string::npos)
    return Error::New(kCaller, "invalid DNS over HTTPS address: ", text);
  net::Port default_port = u.h2c ? 80 : 443;
  // ParseDestination succeeds with a nonzero port when the address names one. Otherwise the text
  // is taken as a bare host and gets port 80 for h2c or 443 for https.
  if (auto d = net::ParseDestination("tcp:" + u.hostport); d.ok() && d->port != 0) {
    u.dest = *d;
  } else {
    std::string host = u.hostport;
    // Brackets around an IPv6 literal are removed before parsing, so "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    u.dest = net::TCPDestination(net::ParseAddress(host), default_port);
  }
  // This is the host without its port, which Dial uses as the TLS server name. The request's
  // authority is hostport, which keeps the port as written.
  u.host = u.dest.address.IsDomain() ? u.dest.address.Domain() : net::IPText(u.dest.address);
  if (u.host.empty()) return Error::New(kCaller, "invalid DNS over HTTPS address: ", text);
  return u;
}

// The base class is built first, while url is still whole; after url_ takes it over, the body has
// to read url_. The deps pointer is not moved into the base, because strand_ still needs its
// executor.
DoHServer::DoHServer(Url url, CacheSettings cache, ServerDepsPtr deps)
    : StreamServer((url.local ? "DOHL//" : "DOH//") + url.hostport, "DOH", cache, deps),
      url_(std::move(url)),
      strand_(asio::make_strand(deps->executor)) {
  log::LogInfo(Context(), kCaller, "DNS: created ", url_.local ? "DOHL" : "DOH", " client for ", url_.scheme, "://",
               url_.hostport, url_.path, ", with h2c ", url_.h2c ? "true" : "false");
}

DoHServer::~DoHServer() {
  // The connection is only touched on the strand; the last handle goes away there too.
  if (conn_) asio::post(strand_, [c = std::move(conn_)] { c->Close(); });
}

// Can be called off the strand: the connection state is changed in a posted handler, and self
// keeps the server alive until that handler has run.
void DoHServer::Close() {
  CachedServer::Close();
  auto self = std::static_pointer_cast<DoHServer>(shared_from_this());
  asio::post(strand_, [self] {
    // DialTask looks at this flag after its dial, so a dial that finishes after Close does not
    // install a new connection.
    self->closed_ = true;
    if (self->conn_) {
      self->conn_->Close();
      self->conn_.reset();
    }
    // Wakes IdleTask, which finds that conn_ is no longer its connection and ends now instead of
    // sleeping out the rest of its 300 seconds.
    if (auto cancel = std::exchange(self->cancel_idle_, nullptr)) cancel();
  });
}

// Starts one exchange per enabled record type and returns without waiting. With both families
// disabled nothing is sent.
void DoHServer::SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                          steady_clock::time_point deadline) {
  log::LogInfo(ctx, kCaller, name_, " querying DNS for: ", fqdn);
  for (uint16_t t : {kTypeA, kTypeAAAA}) {
    if ((t == kTypeA && !option.IPv4Enable) || (t == kTypeAAAA && !option.IPv6Enable)) continue;
    // The coroutine is detached, so it gets a shared pointer to the server and its own copies of
    // the arguments; nothing of this call's frame is needed later.
    asio::co_spawn(strand_, Exchange(shared_from_this(), ctx, fqdn, t, client_ip, deadline), asio::detached);
  }
}

Task<void> DoHServer::Exchange(std::shared_ptr<CachedServer> keep, Context ctx, std::string fqdn, uint16_t qtype,
                               std::vector<uint8_t> client_ip, steady_clock::time_point deadline) {
  // A server named by a domain would have to resolve its own name through itself.
  if (name_ + "." == "DOH//" + fqdn) {
    log::LogErrorf(ctx, kCaller, name_, " tries to resolve itself! Use IP or set \"hosts\" instead");
    // The coroutine is detached and has no result to return, so the failure is reported under the
    // name and type that were asked for.
    ReportError(fqdn, qtype, Error::New(kCaller, "tries to resolve itself!", name_));
    co_return;
  }
  // The upper bound is exclusive, so this gives 100 to 300. It is drawn anew for each exchange, so
  // the A and AAAA queries for one name usually differ in padding.
  const auto padding = static_cast<size_t>(RandBetween(100, 301));
  co_await ExchangeOnStream(std::move(keep), std::move(ctx), std::move(fqdn), qtype, std::move(client_ip), padding,
                            deadline);
}

// Posts the query and returns the response body, for status 200 alone. At most two attempts are
// made, and both run against the same deadline, so a retry does not lengthen the caller's wait.
Task<Result<std::vector<uint8_t>>> DoHServer::RoundTrip(Context ctx, std::vector<uint8_t> query,
                                                        steady_clock::time_point deadline) {
  utils::Headers h;
  h.Set("Accept", "application/dns-message");
  h.Set("Content-Type", "application/dns-message");
  utils::TryDefaultHeadersWith(h, "fetch");
  // Drawn once before the loop, so a second attempt sends the same header, between 100 and 999
  // long by the argument given.
  h.Set("X-Padding", utils::H2Base62Pad(RandBetween(100, 1000)));

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // An absolute expiry: when a request finishes first its wait is cancelled, but the expiry stays,
  // and the wait of a second attempt still ends at the deadline.
  timer.expires_at(deadline);
  // One more try on a fresh connection when the shared one ended under the request (the server
  // restarted or went away); a failure on a live connection is the answer.
  for (int attempt = 0;; ++attempt) {
    http2::Request req;
    req.method = "POST";
    req.scheme = "https";
    req.authority = url_.hostport;
    req.path = url_.path;
    for (const auto& [name, value] : h.Fields()) req.headers.emplace_back(name, value);
    // Copied rather than moved, because a second attempt has to send the same bytes. The request
    // is built afresh on each pass since the step below moves it away.
    req.body = query;

    auto step = [&]() -> Task<Result<http2::Response>> {
      auto conn = co_await GetConnection(ctx);
      if (!conn.ok()) co_return conn.error();
      auto c = *conn;
      auto r = co_await c->RoundTrip(std::move(req));
      // Sorts the failures: closed_pipe marks one where the connection itself is gone, and that
      // mark is what the retry test below looks for. An error on a connection that is still usable
      // passes unchanged.
      if (!r.ok() && !c->usable()) co_return Error::Wrap(errc::closed_pipe, r.error());
      co_return r;
    };
    auto op = step();
    // Whichever finishes first wins and the other is cancelled: index 0 is the response, index 1
    // the deadline. The lambda captures by reference, so step and req have to outlive this await.
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return Error::New(kCaller, "DOH query timed out").Base(Error(errc::deadline_exceeded));
    auto resp = std::get<0>(std::move(r));
    if (!resp.ok()) {
      if (attempt == 0 && resp.error().Is(errc::closed_pipe)) continue;
      co_return resp.error();
    }
    if (resp->status != 200) co_return Error::New(kCaller, fmt::format("DOH server returned code {}", resp->status));
    co_return std::move(resp->body);
  }
}

// Returns the shared connection, dialling first if there is none. After a successful wait it goes
// round again and checks conn_ afresh, because the connection may have ended before this coroutine
// resumed.
Task<Result<std::shared_ptr<http2::Connection>>> DoHServer::GetConnection(Context ctx) {
  // Runs on the strand, like everything that touches conn_.
  for (;;) {
    auto now = steady_clock::now();
    if (conn_ && (!conn_->usable() || now - last_used_ > kIdleTimeout)) {
      conn_->Close();
      conn_.reset();
    }
    if (conn_) {
      // Each use moves the idle limit forward; IdleTask reads this value when it wakes.
      last_used_ = now;
      co_return conn_;
    }
    auto self = std::static_pointer_cast<DoHServer>(shared_from_this());
    const std::function<void()> start = [self, ctx] {
      // The dial serves whichever queries are waiting, so it is cut loose from the cancellation of
      // the query that happened to start it.
      asio::co_spawn(self->strand_, DialTask(self, ctx.WithoutCancel()), asio::detached);
    };
    KH_CO_TRY(co_await AwaitDial(start));
  }
}

// Runs one dial, installs its connection and reports the outcome. Each branch leads to DialDone,
// with an empty error for success; a path that skipped it would leave the waiting queries without
// a result.
Task<void> DoHServer::DialTask(std::shared_ptr<DoHServer> self, Context ctx) {
  auto [dctx, cancel] = ctx.WithCancel();
  asio::steady_timer timer(self->strand_, kDialTimeout);
  auto dial = self->Dial(dctx);
  auto r = co_await (std::move(dial) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The context stays alive with the connection: a dispatched flow ends when it is cancelled.
  if (r.index() == 1) cancel();
  Error err;
  if (r.index() == 1) {
    err = Error::New(kCaller, "failed to dial ", self->name_, ": timed out");
  } else if (auto s = std::get<0>(std::move(r)); !s.ok()) {
    err = Error::New(kCaller, "failed to dial ", self->name_).Base(s.error());
  } else if (self->closed_) {
    err = self->ClosedDialError();
  } else {
    http2::ConnectionOptions o;
    o.max_body = kMaxAnswer;
    o.read_idle_timeout = kReadIdleTimeout;
    self->conn_ = http2::NewConnection(std::move(*s), o);
    // Has to be set before anyone looks at the new connection. On a redial after a long pause the
    // old value could be over 300 seconds back, and GetConnection would close the fresh connection
    // at once.
    self->last_used_ = steady_clock::now();
    asio::co_spawn(self->strand_, IdleTask(self, self->conn_), asio::detached);
  }
  self->DialDone(std::move(err));
}

// Closes one connection once it has been idle for kIdleTimeout. It sleeps holding weak pointers,
// so it keeps neither the server nor the connection alive.
Task<void> DoHServer::IdleTask(std::weak_ptr<DoHServer> weak, std::weak_ptr<http2::Connection> conn) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  if (auto self = weak.lock()) {
    // The callback holds the timer weakly, so calling it after this task has ended does nothing.
    self->cancel_idle_ = [w = std::weak_ptr<asio::steady_timer>(timer)] {
      if (auto t = w.lock()) t->cancel();
    };
  }
  for (;;) {
    {
      auto self = weak.lock();
      auto c = conn.lock();
      if (!self || !c || self->conn_ != c) co_return;  // replaced, closed or gone
      // Wakes do not have to mean idleness. If the connection was last used at second 100, the
      // wake at second 300 finds 200 seconds of silence and sets the timer to second 400.
      if (steady_clock::now() - self->last_used_ >= kIdleTimeout) {
        self->conn_.reset();
        c->Close();
        co_return;
      }
      timer->expires_at(self->last_used_ + kIdleTimeout);
    }
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Opens the stream for HTTP/2. For h2c the plain connection is returned as it is; otherwise a TLS
// layer that offers "h2" goes on top.
Task<Result<stream::StreamPtr>> DoHServer::Dial(Context ctx) {
  auto content = std::make_shared<session::Content>();
  content->Protocol = "https";
  content->SkipDNSResolve = true;
  Context fctx = ctx.With(content);
  if (url_.h2c && !url_.local) {
    // An outbound whose TLS server name is "fromMitm" secures this cleartext flow itself.
    fctx = session::ContextWithMitmAlpn11(fctx, true);
    fctx = session::ContextWithMitmServerName(fctx, url_.host);
  }
  auto conn = co_await DialServer(fctx, url_.dest, url_.local, strand_);
  if (!conn.ok() || url_.h2c) co_return conn;
  co_return co_await SecureServer(ctx, std::move(*conn), url_.host, "h2", true);
}

}  // namespace kh::app::dns
