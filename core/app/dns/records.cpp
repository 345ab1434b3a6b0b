/*
 * Asks one DNS server for the records of a single name and type, and gives back their raw data
 * with the smallest TTL. QueryRecordsAt chooses the transport from the server text, packs the
 * query and arms a timer that cancels a child context. It then awaits OverHttps or OverUdp, which
 * both dial a fresh connection and return unparsed wire bytes. ReadAnswer does the final check of
 * those bytes against the question, whichever way they came.
 */
#include "core/app/dns/records.h"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

#include "core/app/dns/message.h"
#include "core/app/dns/nameserver.h"
#include "core/common/signal/close_on_cancel.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/dns_records.h"
#include "core/transport/internet/http2/client.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::app::dns {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "app/dns";
constexpr size_t kMaxAnswer = 65535;

uint32_t Random32() {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && LowerName(s.substr(0, prefix.size())) == prefix;
}

// Names go into queries and are compared with answers in their absolute form.
std::string Fqdn(std::string_view name) {
  std::string s(name);
  // An empty name becomes ".", the root, and a name that already ends in a dot stays as it is.
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// The answer records of the question's type, checked against the question.
Result<core::dns::RecordAnswer> ReadAnswer(std::span<const uint8_t> wire, const core::dns::RecordQuery& q,
                                           std::optional<uint16_t> id) {
  auto a = ParseAnswer(wire);
  if (!a) return a.error();
  // `id` is empty for DNS over HTTPS, so the ID is compared only for answers that came over UDP.
  if (!a->Head.Response || (id && a->Head.ID != *id)) return Error::New(kCaller, "not an answer to the query");
  if (!AnswersQuestion(*a, Fqdn(q.domain), q.type)) return Error::New(kCaller, "answer to another question");
  // Checked after the question, so that an error code belonging to another question is not
  // reported as the result of this one.
  if (a->Head.RCode != kRCodeSuccess) return core::dns::ErrRCode(a->Head.RCode);
  core::dns::RecordAnswer out;
  bool first = true;
  for (const auto& r : a->Answers) {
    // Records of other types, such as a CNAME ahead of the wanted ones, are passed over. When none
    // match, the result is a success with no rdatas.
    if (r.Type != q.type) continue;
    out.rdatas.push_back(r.Data);
    // The first match sets the TTL outright, so the initial value of `out.ttl` never enters the
    // minimum: 300, 60, 120 gives 60.
    out.ttl = first ? r.TTL : std::min(out.ttl, r.TTL);
    first = false;
  }
  return out;
}

Task<Result<std::vector<uint8_t>>> OverHttps(Context ctx, const DoHServer::Url& url, std::vector<uint8_t> query,
                                             const core::dns::RecordQuery& q,
                                             std::shared_ptr<const tls::TrustStore> roots) {
  auto dialed = co_await transport::internet::DialSystem(ctx, url.dest, q.sockopt.get());
  if (!dialed) co_return dialed.error();
  stream::StreamPtr conn = std::move(*dialed);
  const Executor ex = co_await asio::this_coro::executor;
  if (!url.h2c) {
    auto cfg = std::make_shared<tls::ClientConfig>();
    cfg->shape = tls::ChromeShape();
    cfg->server_name = url.host;
    cfg->alpn = {"h2"};
    cfg->roots = std::move(roots);
    auto c = std::make_unique<tls::Client>(std::move(conn), cfg);
    Result<void> h;
    {
      // The guard covers the handshake alone; once the HTTP/2 connection owns the stream,
      // cancellation closes that connection instead.
      signal::CloseOnCancel guard(ctx, ex, *c);
      h = co_await c->Handshake();
    }
    if (!h) co_return Error::New(kCaller, "TLS handshake failed").Base(h.error());
    // A handshake can succeed without the server choosing a protocol, and HTTP/2 must not be
    // spoken to a server that did not pick it.
    if (c->negotiated_protocol() != "h2")
      co_return Error::New(kCaller, "the server did not agree on HTTP/2 (ALPN \"", c->negotiated_protocol(), "\")");
    conn = std::move(c);
  }
  http2::ConnectionOptions opts;
  opts.max_body = kMaxAnswer;
  auto h2 = http2::NewConnection(std::move(conn), opts);
  http2::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = url.hostport;
  req.path = url.path;
  utils::Headers h;
  h.Set("Accept", "application/dns-message");
  h.Set("Content-Type", "application/dns-message");
  utils::TryDefaultHeadersWith(h, "fetch");
  // The length asked for lies between 100 and 999: a random value of 1234 leaves 334 and gives
  // 434.
  h.Set("X-Padding", utils::H2Base62Pad(100 + static_cast<int>(Random32() % 900)));
  for (const auto& [name, value] : h.Fields()) req.headers.emplace_back(name, value);
  req.body = std::move(query);
  Result<http2::Response> resp = Error::New(kCaller, "no response");
  {
    // Closing the connection on cancellation is what ends a pending RoundTrip; the captured
    // pointer keeps the connection alive for the callback.
    auto reg = ctx.OnCancel([c = h2] { c->Close(); });
    resp = co_await h2->RoundTrip(std::move(req));
  }
  h2->Close();
  if (!resp) co_return resp.error();
  if (resp->status != 200) co_return Error::New(kCaller, fmt::format("DOH server returned code {}", resp->status));
  co_return std::move(resp->body);
}

Task<Result<std::vector<uint8_t>>> OverUdp(Context ctx, net::Destination dest, std::vector<uint8_t> query,
                                           const core::dns::RecordQuery& q, uint16_t id) {
  auto dialed = co_await transport::internet::DialSystem(ctx, dest, q.sockopt.get());
  if (!dialed) co_return dialed.error();
  stream::StreamPtr conn = std::move(*dialed);
  // Declared after `conn`, so it is destroyed before the stream it refers to.
  signal::CloseOnCancel guard(ctx, co_await asio::this_coro::executor, *conn);
  KH_CO_TRY(co_await conn->write(asio::buffer(query)));
  std::vector<uint8_t> packet(kMaxAnswer);
  // There is no limit on skipped datagrams; the loop ends with a matching answer, a read error, or
  // the cancellation that the caller's timer triggers.
  for (;;) {
    auto n = co_await conn->read_some(asio::buffer(packet));
    if (!n) co_return ctx.Done() ? ctx.Err() : n.error();
    // Datagrams that are not the answer (another ID, not a response) are skipped.
    auto a = ParseAnswer(std::span<const uint8_t>(packet.data(), *n));
    if (a && a->Head.Response && a->Head.ID == id) {
      // Cut to this datagram's length, because the buffer is reused and may hold the tail of an
      // earlier, longer one.
      packet.resize(*n);
      co_return packet;
    }
  }
}

}  // namespace

// `q` is taken by value and lives in this coroutine's frame, so the helpers may hold references to
// it while they are awaited. `roots` matters only for the https scheme.
Task<Result<core::dns::RecordAnswer>> QueryRecordsAt(Context ctx, core::dns::RecordQuery q,
                                                     std::shared_ptr<const tls::TrustStore> roots) {
  const bool doh = StartsWithFold(q.server, "https://") || StartsWithFold(q.server, "h2c://");
  std::optional<DoHServer::Url> url;
  net::Destination udp;
  if (doh) {
    auto u = DoHServer::ParseUrl(q.server);
    if (!u) co_return u.error();
    url = std::move(*u);
  } else {
    // Any other URL (or a bare host[:port]) names a server of plain DNS over UDP.
    std::string_view hostport = q.server;
    if (size_t sep = hostport.find("://"); sep != std::string_view::npos) hostport.remove_prefix(sep + 3);
    hostport = hostport.substr(0, hostport.find_first_of("/?#"));
    std::string host(hostport);
    net::Port port = 53;
    if (auto split = transport::internet::SplitHostPort(hostport)) {
      host = split->first;
      // Only the port text is being parsed here; the loopback address is a placeholder that is
      // never dialled.
      auto p = net::ParseDestination("udp:127.0.0.1:" + split->second);
      if (!p || p->port == 0) co_return Error::New(kCaller, "invalid DNS server address: ", q.server);
      port = p->port;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) co_return Error::New(kCaller, "invalid DNS server address: ", q.server);
    udp = net::UDPDestination(net::ParseAddress(host), port);
  }

  // DNS over HTTPS ties the answer to its stream and sends ID 0; over UDP a random ID does it.
  const uint16_t id = doh ? 0 : NewQueryID();
  auto message = BuildQuery(id, Fqdn(q.domain), q.type, {});
  if (!message) co_return message.error();
  auto wire = Pack(*message);
  if (!wire) co_return wire.error();

  // The whole query ends at its deadline or with the caller's context.
  auto [qctx, cancel] = ctx.WithCancel();
  asio::steady_timer timer(co_await asio::this_coro::executor, kRecordQueryTimeout);
  // Shared with the handler because cancelling the timer only queues it, and it can run after this
  // coroutine's frame is gone.
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait([timed_out, cancel = cancel](boost::system::error_code ec) {
    // An error code means the timer was cancelled before it expired.
    if (ec) return;
    *timed_out = true;
    cancel();
  });
  Result<std::vector<uint8_t>> answer = Error::New(kCaller, "no answer");
  if (doh) answer = co_await OverHttps(qctx, *url, std::move(*wire), q, std::move(roots));
  else answer = co_await OverUdp(qctx, udp, std::move(*wire), q, id);
  timer.cancel();
  cancel();
  if (!answer) {
    // The flag tells the deadline apart from the caller's own cancellation, since both reach the
    // transports through the same context.
    if (*timed_out) co_return Error::New(kCaller, "DNS query timed out").Base(answer.error());
    co_return answer.error();
  }
  co_return ReadAnswer(*answer, q, doh ? std::nullopt : std::optional<uint16_t>(id));
}

}  // namespace kh::app::dns
