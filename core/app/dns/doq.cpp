// DNS over QUIC: see DoQServer in nameserver.h.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app/dns/nameserver.h"
#include "core/common/log/log.h"
#include "core/common/net/asio_address.h"
#include "core/core/default_features.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/quic/connection.h"

namespace kh::app::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kCaller = "app/dns";
// Used when the address gives no port, or port 0.
constexpr net::Port kDefaultPort = 853;
// The handshake (and with it the dial) gives up after this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(8);
// The connection ends after this long without traffic; the next query dials again.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// RFC 9250 error codes: DOQ_NO_ERROR, DOQ_REQUEST_CANCELLED.
constexpr uint64_t kDoQNoError = 0x0;
constexpr uint64_t kDoQRequestCancelled = 0x3;

}  // namespace

// Parses the address and builds the server in a shared_ptr, which it needs because Close and
// SendQuery call shared_from_this.
Result<std::shared_ptr<DoQServer>> DoQServer::New(std::string address, CacheSettings cache, ServerDepsPtr deps) {
  size_t sep = address.find("://");
  if (sep == std::string::npos) return Error::New(kCaller, "invalid DNS over QUIC address: ", address);
  std::string_view rest = std::string_view(address).substr(sep + 3);
  std::string hostport(rest.substr(0, rest.find_first_of("/?#")));
  if (hostport.empty() || hostport.find('@') != std::string::npos)
    return Error::New(kCaller, "invalid DNS over QUIC address: ", address);
  std::string host;
  net::Port port = kDefaultPort;
  if (auto d = net::ParseDestination("udp:" + hostport); d.ok() && d->port != 0) {
    host = d->address.IsDomain() ? d->address.Domain() : net::IPText(d->address);
    port = d->port;
  } else {
    host = hostport;
    // An IPv6 literal without a port still has its brackets here; "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return Error::New(kCaller, "invalid DNS over QUIC address: ", address);
  // The rest view points into address, so address may be moved only now that the view is no longer
  // used.
  return std::shared_ptr<DoQServer>(new DoQServer(std::move(address), std::move(host), port, cache, std::move(deps)));
}

// The whole address serves as the server's name. The deps pointer is copied into the base, not
// moved, because strand_ reads its executor afterwards.
DoQServer::DoQServer(std::string address, std::string host, net::Port port, CacheSettings cache, ServerDepsPtr deps)
    : StreamServer(std::move(address), "DOQ", cache, deps),
      host_(std::move(host)),
      port_(port),
      strand_(asio::make_strand(deps->executor)) {
  log::LogInfo(Context(), kCaller, "DNS: created DNS over QUIC client for ", name_);
}

DoQServer::~DoQServer() {
  // The connection is only touched on the strand.
  if (conn_) asio::post(strand_, [c = std::move(conn_)] { c->Close(kDoQNoError); });
}

// The connection is closed in a handler on the strand, with self keeping the server alive until
// then. The closed_ flag makes a dial still in progress discard its connection.
void DoQServer::Close() {
  CachedServer::Close();
  auto self = std::static_pointer_cast<DoQServer>(shared_from_this());
  asio::post(strand_, [self] {
    self->closed_ = true;
    if (self->conn_) {
      self->conn_->Close(kDoQNoError);
      self->conn_.reset();
    }
  });
}

void DoQServer::SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                          steady_clock::time_point deadline) {
  log::LogInfo(ctx, kCaller, name_, " querying DNS for: ", fqdn);
  for (uint16_t t : {kTypeA, kTypeAAAA}) {
    if ((t == kTypeA && !option.IPv4Enable) || (t == kTypeAAAA && !option.IPv6Enable)) continue;
    // The zero is the padding size, where the HTTPS server passes 100 to 300. No check for
    // resolving itself is needed, since Dial finds the host through the system resolver.
    asio::co_spawn(strand_, ExchangeOnStream(shared_from_this(), ctx, fqdn, t, client_ip, 0, deadline), asio::detached);
  }
}

// Gives each query its own stream on the shared connection, so concurrent queries do not wait for
// one another's answers. Both attempts share one deadline.
Task<Result<std::vector<uint8_t>>> DoQServer::RoundTrip(Context ctx, std::vector<uint8_t> query,
                                                        steady_clock::time_point deadline) {
  std::vector<uint8_t> frame;
  frame.reserve(query.size() + 2);
  // The message is preceded by its length in two bytes, high byte first: 300 bytes give 0x01 0x2C.
  // The prefix can express at most 65535.
  frame.push_back(static_cast<uint8_t>(query.size() >> 8));
  frame.push_back(static_cast<uint8_t>(query.size()));
  frame.insert(frame.end(), query.begin(), query.end());

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // One more try on a fresh connection when the shared one ended under the query (the server
  // restarted, closed it, or it timed out); a failure on a live connection is the answer.
  for (int attempt = 0;; ++attempt) {
    auto step = [&]() -> Task<Result<std::vector<uint8_t>>> {
      auto conn = co_await GetConnection(ctx);
      if (!conn.ok()) co_return conn.error();
      auto c = *conn;
      // Marks an error as closed_pipe when the connection is gone, which allows one retry. On a
      // connection still in use, such as after a stream reset by the server, the error is final.
      auto ended = [&](Error e) { return c->usable() ? e : Error::Wrap(errc::closed_pipe, e); };
      auto stream = co_await c->OpenStream();
      if (!stream.ok()) co_return ended(stream.error());
      auto s = *stream;
      // Once a stream is open, failures go through here, so that the stream is given up with a
      // reset. A failed OpenStream has no stream to reset and uses ended alone.
      auto fail = [&](Error e) {
        s->Reset(kDoQRequestCancelled);
        return ended(e);
      };
      // The query and the end of our side of the stream.
      if (auto w = co_await s->Write(frame, true); !w.ok()) co_return fail(w.error());
      uint8_t len[2];
      if (auto r = co_await s->ReadFull(len); !r.ok()) co_return fail(r.error());
      // The shift binds tighter than the or, so 0x01 0x2C gives 300. The buffer gets exactly this
      // size, and ReadFull then has to fill it.
      std::vector<uint8_t> answer(static_cast<size_t>(len[0]) << 8 | len[1]);
      // A zero length cannot hold a DNS message and is refused before the second read.
      if (answer.empty()) co_return fail(Error::New(kCaller, "empty DNS over QUIC answer"));
      if (auto r = co_await s->ReadFull(answer); !r.ok()) co_return fail(r.error());
      co_return answer;
    };
    auto op = step();
    // Index 1 means the deadline came first, which cancels the step. The step refers to locals of
    // this loop pass, so it must finish before the pass ends.
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return Error::New(kCaller, "DOQ query timed out").Base(Error(errc::deadline_exceeded));
    auto answer = std::get<0>(std::move(r));
    if (!answer.ok()) {
      // Tries again once, and GetConnection then replaces the connection that is no longer usable.
      if (attempt == 0 && answer.error().Is(errc::closed_pipe)) continue;
      co_return answer.error();
    }
    co_return answer;
  }
}

// Needs no idle bookkeeping of its own: the idle timeout is set on the QUIC connection in Dial, so
// asking usable() is enough before sharing it.
Task<Result<std::shared_ptr<quic::Connection>>> DoQServer::GetConnection(Context ctx) {
  // Runs on the strand, like everything that touches conn_.
  for (;;) {
    if (conn_ && !conn_->usable()) {
      conn_->Close(kDoQNoError);
      conn_.reset();
    }
    if (conn_) co_return conn_;
    auto self = std::static_pointer_cast<DoQServer>(shared_from_this());
    const std::function<void()> start = [self, ctx] {
      // The dial may serve several waiting queries, so cancelling the one that started it must not
      // stop it.
      asio::co_spawn(self->strand_, DialTask(self, ctx.WithoutCancel()), asio::detached);
    };
    KH_CO_TRY(co_await AwaitDial(start));
  }
}

// Sets no timer of its own, unlike the HTTPS version; the handshake timeout given in Dial bounds
// the connection attempt.
Task<void> DoQServer::DialTask(std::shared_ptr<DoQServer> self, Context ctx) {
  auto c = co_await self->Dial(ctx);
  Error err;
  if (!c.ok()) {
    err = Error::New(kCaller, "failed to dial ", self->name_).Base(c.error());
  } else if (self->closed_) {
    (*c)->Close(kDoQNoError);
    err = self->ClosedDialError();
  } else {
    // Stored before DialDone, so that queries woken by it find the connection when they loop in
    // GetConnection.
    self->conn_ = *c;
  }
  self->DialDone(std::move(err));
}

Task<Result<std::shared_ptr<quic::Connection>>> DoQServer::Dial(Context ctx) {
  // A direct socket: a server named by a domain is found through the system resolver, and the
  // socket passes through the dialer's controllers (which bind it to the physical interface
  // while the tunnel is up) like every other direct socket.
  auto found = co_await core::LookupSystem(host_);
  if (!found) co_return Error::New(kCaller, "failed to resolve ", host_).Base(found.error());
  if (found->empty()) co_return Error::New(kCaller, "failed to resolve ", host_, ": no address");
  // Only the first address is tried. The reference stays valid because found lives in this
  // coroutine's frame.
  const net::Address& ip = found->front();
  asio::ip::udp::endpoint remote(net::ToAsio(ip), port_);
  log::LogInfo(ctx, kCaller, "DNS: dialing ", name_, " directly (detour local)");
  quic::ClientConfig cfg;
  // The target is computed into the hook's own capture, so the hook does not depend on the locals
  // here.
  cfg.prepare_socket = [where = net::UDPDestination(ip, port_).NetAddr()](int fd) {
    transport::internet::ApplyDialerControllers("udp", where, fd);
  };
  // The configured host is used as the server name, not the address it resolved to.
  cfg.server_name = host_;
  cfg.alpn = {"http/1.1", "h2", "doq"};
  cfg.roots = deps_->tls_roots;
  cfg.handshake_timeout = kHandshakeTimeout;
  cfg.idle_timeout = kIdleTimeout;
  auto c = co_await quic::Connection::Dial(strand_, remote, cfg);
  if (!c.ok()) co_return c.error();
  // Three protocols are offered above, so a completed handshake does not yet prove that the server
  // speaks DNS here. Any choice but "doq" closes the connection and fails the dial.
  if ((*c)->negotiated_protocol() != "doq") {
    (*c)->Close(kDoQNoError);
    co_return Error::New(kCaller, "the server did not agree on DNS over QUIC (ALPN \"", (*c)->negotiated_protocol(),
                         "\")");
  }
  co_return *c;
}

}  // namespace kh::app::dns
