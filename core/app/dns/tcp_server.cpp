// DNS over TCP and over TLS: one connection per query, through the dispatcher or, for the local
// kinds, a direct socket.
#include "core/app/dns/nameserver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/buf/multi_buffer.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"

namespace kh::app::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kCaller = "app/dns";

}  // namespace

// An empty `tls_name` means plain TCP throughout the class. The base gets a name that tells the
// variants apart, such as "TCP//" or, for a local TLS server, "TLSL//", followed by the address.
// The base is initialised before the members, so `dest` and `tls_name` are read there before they
// are moved from.
TCPServer::TCPServer(net::Destination dest, bool local, CacheSettings cache, ServerDepsPtr deps, std::string tls_name)
    : CachedServer(std::string(tls_name.empty() ? "TCP" : "TLS") + (local ? "L//" : "//") + dest.NetAddr(), cache,
                   std::move(deps)),
      dest_(std::move(dest)),
      local_(local),
      tls_name_(std::move(tls_name)) {}

// Only starts one exchange per record type and returns; results come later through StoreAnswer or
// ReportError.
void TCPServer::SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                          steady_clock::time_point deadline) {
  log::LogInfo(ctx, kCaller, name_, " querying DNS for: ", fqdn);
  for (uint16_t t : QueryTypes(option)) {
    asio::co_spawn(deps_->executor, Exchange(shared_from_this(), ctx, fqdn, t, client_ip, deadline), asio::detached);
  }
}

// The unnamed first parameter lives in the coroutine's frame and so keeps the server alive until
// the exchange ends, since the coroutine is detached.
Task<void> TCPServer::Exchange(std::shared_ptr<CachedServer>, Context ctx, std::string fqdn, uint16_t qtype, std::vector<uint8_t> client_ip,
                               steady_clock::time_point deadline) {
  QueryOptions qo;
  qo.client_ip = client_ip;
  auto q = PackQuery(fqdn, qtype, NewQueryID(), qo);
  if (!q) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // A child context lets this exchange be cancelled without touching the one for the other record
  // type.
  auto [cancel_ctx, cancel] = ctx.WithCancel();
  auto rt = RoundTrip(cancel_ctx, std::move(q->wire));
  // RoundTrip returns failures as values, so whichever side finishes first decides the outcome,
  // and index 1 means that the deadline passed.
  auto r = co_await (std::move(rt) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  cancel();
  if (r.index() == 1) {
    ReportError(fqdn, qtype, Error(errc::deadline_exceeded));
    co_return;
  }
  auto answer = std::get<0>(std::move(r));
  if (!answer.ok()) {
    ReportError(fqdn, qtype, answer.error());
    co_return;
  }
  auto a = ParseAnswer(*answer);
  if (!a.ok()) {
    ReportError(fqdn, qtype, Error::New(kCaller, "failed to parse DNS response").Base(a.error()));
    co_return;
  }
  // The connection carries just this query, yet the reply must still repeat its ID and question
  // before it may reach StoreAnswer.
  if (a->Head.ID != q->message.Head.ID || !AnswersQuestion(*a, fqdn, qtype)) {
    ReportError(fqdn, qtype, Error::New(kCaller, "DNS response does not match the query"));
    co_return;
  }
  StoreAnswer(fqdn, qtype, *a);
}

Task<Result<stream::StreamPtr>> TCPServer::Dial(Context ctx) {
  auto content = std::make_shared<session::Content>();
  content->Protocol = tls_name_.empty() ? "dns" : "tls";
  content->SkipDNSResolve = true;
  auto conn = co_await DialServer(ctx.With(content), dest_, local_, co_await asio::this_coro::executor);
  // A failed dial and a plain TCP connection are both returned as they are; only the TLS kind goes
  // on. "dot" is the registered ALPN name for DNS over TLS.
  if (!conn.ok() || tls_name_.empty()) co_return conn;
  co_return co_await SecureServer(ctx, std::move(*conn), tls_name_, "dot", false);
}

Task<Result<std::vector<uint8_t>>> TCPServer::RoundTrip(Context ctx, std::vector<uint8_t> query) {
  // The length goes first, high byte first: a 500-byte query is preceded by 1 and 244. Prefix and
  // query share one buffer and go out in one write.
  std::vector<uint8_t> framed = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  auto s = co_await Dial(ctx);
  if (!s.ok()) co_return Error::New(kCaller, "failed to dial namesever").Base(s.error());
  auto& stream = **s;
  // Closing the stream makes a pending read or write fail, which is how a cancelled context ends
  // the waits below. The callback refers to the stream in this frame, so it is released before the
  // frame goes.
  auto reg = ctx.OnCancel([&stream] { stream.close(); });
  if (auto w = co_await stream.write(asio::buffer(framed)); !w.ok())
    co_return Error::New(kCaller, "failed to send query").Base(w.error());
  uint8_t len[2];
  if (auto r = co_await stream::ReadFull(stream, asio::buffer(len)); !r.ok())
    co_return Error::New(kCaller, "failed to read response length").Base(r.error());
  // Two bytes can name at most 65535, which bounds this allocation.
  std::vector<uint8_t> body(static_cast<size_t>(len[0] << 8 | len[1]));
  if (auto r = co_await stream::ReadFull(stream, asio::buffer(body)); !r.ok())
    co_return Error::New(kCaller, "failed to read response").Base(r.error());
  reg.Release();
  stream.close();
  co_return body;
}

}  // namespace kh::app::dns
