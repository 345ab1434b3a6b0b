/*
 * Answers address lookups from a per-server cache and asks the server when the cache cannot.
 * QueryIP tries the cache, Fetch joins callers that want the same name and families, and Exchange
 * subscribes to the cache's channels, sends the query and merges what arrives before the deadline.
 * Answers do not return through the sending call: StoreAnswer and ReportError hand them to the
 * cache, and Exchange receives them from its subscriptions. StreamServer adds a shared dial and
 * one exchange per stream. NewServer picks the kind of server from the configured address text.
 */
#include "core/app/dns/nameserver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/buf/multi_buffer.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/core/default_features.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/link_stream.h"
#include "core/transport/internet/tls/client.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::app::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kCaller = "app/dns";
constexpr auto kPendingLife = std::chrono::seconds(8);

// Gives a name the one form used as cache key, flight key and question name. An empty name becomes
// ".", the root.
std::string Fqdn(std::string d) {
  if (d.empty() || d.back() != '.') d.push_back('.');
  return d;
}

void LogDNS(std::string server, std::string domain, std::vector<net::Address> ips, std::string status,
            std::chrono::nanoseconds elapsed, Error err) {
  auto m = std::make_unique<log::DNSLog>();
  m->Server = std::move(server);
  m->Domain = std::move(domain);
  m->Result = std::move(ips);
  m->Status = std::move(status);
  m->Elapsed = elapsed;
  m->Err = std::move(err);
  log::Record(std::move(m));
}

// Turns what one subscription delivered into a merged result: `missing` when nothing came (null),
// the published error, or the record with its remaining life worked out for `now`.
Merged FromMessage(const PubMessage* msg, Error missing, TimePoint now) {
  if (!msg) return Merged{{}, 0, std::move(missing)};
  if (msg->Err) return Merged{{}, 0, msg->Err};
  return MergeRecords(msg->Record, msg->Record, msg->Record != nullptr, false, now);
}

}  // namespace

// A comes before AAAA; with both families off the list is empty.
std::vector<uint16_t> QueryTypes(IPOption o) {
  std::vector<uint16_t> t;
  if (o.IPv4Enable) t.push_back(kTypeA);
  if (o.IPv6Enable) t.push_back(kTypeAAAA);
  return t;
}

// ---------------------------------------------------------------------------------------------
// CachedServer

struct CachedServer::Flight {
  // Guards the fields below. Fetch takes flights_mu_ first and this one second when it joins a
  // flight; keep that order, or two callers can deadlock.
  std::mutex mu;
  bool done = false;
  // Has a meaning only once `done` is set.
  Result<LookupResult> result;
  // One channel for each caller that waits for the leader's result.
  std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> waiters;
};

// The initialisers count on name_, cache_ and deps_ being declared in this order: `name` is copied
// before it is moved into the cache, and deps->clock is read before `deps` is moved away.
CachedServer::CachedServer(std::string name, CacheSettings cache, ServerDepsPtr deps)
    : name_(name), cache_(std::make_shared<CacheController>(std::move(name), cache, deps->clock)), deps_(std::move(deps)) {}


// Stores an answer even when its answer section broke off; the records read before the bad one
// still count.
void CachedServer::StoreAnswer(const std::string& fqdn, uint16_t qtype, const PartialAnswer& a) {
  if (!a.answers_complete) log::LogInfo(Context(), kCaller, "failed to parse answer section for domain: ", fqdn);
  auto rec = std::make_shared<IPRecord>(RecordFromAnswer(a, cache_->Now()));
  // Done with caching disabled too, because Exchange gets its result through the cache's
  // subscriptions and in no other way.
  cache_->UpdateRecord(fqdn, qtype, std::move(rec));
  // Cleanup is pointless when nothing is cached, and also when stale records may be served without
  // an age limit (ServeExpiredTTL 0), since no record then becomes too old to use.
  if (!cache_->Settings().DisableCache && !(cache_->Settings().ServeStale && cache_->Settings().ServeExpiredTTL == 0) &&
      deps_->executor)
    cache_->StartCleanup(deps_->executor);
}

void CachedServer::Close() { cache_->StopCleanup(); }

// Publishes a failure to the exchange that waits for this name and type, which can then end at
// once and not at its deadline.
void CachedServer::ReportError(const std::string& fqdn, uint16_t qtype, Error err) {
  cache_->PublishError(fqdn, qtype, std::move(err));
}

// Builds and packs one query. An empty result means the error has already been published, so the
// caller should just stop and not report it again.
std::optional<CachedServer::PackedQuery> CachedServer::PackQuery(const std::string& fqdn, uint16_t qtype, uint16_t id,
                                                                 const QueryOptions& qo) {
  auto m = BuildQuery(id, fqdn, qtype, qo);
  if (!m.ok()) {
    ReportError(fqdn, qtype, Error::New(kCaller, "failed to build dns query for ", fqdn).Base(m.error()));
    return std::nullopt;
  }
  auto wire = Pack(*m);
  if (!wire.ok()) {
    ReportError(fqdn, qtype, Error::New(kCaller, "failed to pack dns query").Base(wire.error()));
    return std::nullopt;
  }
  return PackedQuery{std::move(*m), std::move(*wire)};
}

// With caching on there are three ways out: a live record is returned, an expired one may be
// returned while a refresh runs, and otherwise the caller waits for Fetch.
Task<Result<LookupResult>> CachedServer::QueryIP(Context ctx, std::string domain, std::vector<uint8_t> client_ip,
                                                 IPOption option, std::chrono::milliseconds timeout) {
  std::string fqdn = Fqdn(std::move(domain));
  if (cache_->Settings().DisableCache) {
    log::LogDebug(ctx, kCaller, "DNS cache is disabled. Querying IP for ", fqdn, " at ", name_);
    co_return co_await Fetch(ctx, fqdn, client_ip, option, timeout);
  }
  Merged m = cache_->FindRecords(fqdn, option.IPv4Enable, option.IPv6Enable);
  // Only "not found" counts as a miss. Another error held by the cache is a cached answer like
  // addresses are, and is returned without asking the server.
  if (!IsRecordNotFound(m.Err)) {
    if (m.TTL > 0) {
      log::LogDebug(ctx, kCaller, name_, " cache HIT ", fqdn, " -> ", IPList(m.IPs));
      LogDNS(name_, fqdn, m.IPs, "cache HIT:", {}, m.Err);
      if (m.Err) co_return m.Err;
      co_return LookupResult{m.IPs, static_cast<uint32_t>(m.TTL)};
    }
    const CacheSettings& s = cache_->Settings();
    // An expired record has a TTL of zero or below, so -TTL is its age since expiry in seconds.
    // With ServeExpiredTTL 60, a TTL of -59 is still served and -60 is not; 0 sets no limit.
    if (s.ServeStale && (s.ServeExpiredTTL == 0 || -m.TTL < static_cast<int64_t>(s.ServeExpiredTTL))) {
      log::LogDebug(ctx, kCaller, name_, " cache OPTIMISTE ", fqdn, " -> ", IPList(m.IPs));
      LogDNS(name_, fqdn, m.IPs, "cache OPTIMISTE:", {}, m.Err);
      // Refresh in the background, detached from the caller.
      auto self = shared_from_this();
      // The lambda captures nothing and takes its arguments by value. They live in the coroutine's
      // own frame, which outlasts this call; captures would be gone with the lambda object.
      auto refresh = [](std::shared_ptr<CachedServer> self, Context ctx, std::string fqdn,
                        std::vector<uint8_t> client_ip, IPOption option) -> Task<void> {
        (void)co_await self->Fetch(ctx, fqdn, client_ip, option, std::chrono::seconds(8));
      };
      // WithoutCancel keeps the refresh going when the caller's context is cancelled; its own
      // limit of 8 seconds ends it.
      asio::co_spawn(co_await asio::this_coro::executor, refresh(self, ctx.WithoutCancel(), fqdn, client_ip, option),
                     asio::detached);
      if (m.Err) co_return m.Err;
      // A TTL of 1 second makes the client ask again soon, when the refreshed record may be there.
      co_return LookupResult{m.IPs, 1};
    }
  }
  co_return co_await Fetch(ctx, fqdn, client_ip, option, timeout);
}

// The first caller for a key is the leader and runs the exchange; the others wait for its result
// and return a copy. A leader's error is shared in the same way.
Task<Result<LookupResult>> CachedServer::Fetch(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip,
                                               IPOption option, std::chrono::milliseconds timeout) {
  // Concurrent fetches of one name and family set share one exchange.
  std::string key = fqdn + (option.IPv4Enable && option.IPv6Enable ? "46" : option.IPv4Enable ? "4" : "6");
  std::shared_ptr<Flight> flight;
  bool leader = false;
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> wake;
  {
    std::lock_guard lock(flights_mu_);
    // operator[] inserts an empty pointer for a new key, so a null here means that no exchange is
    // running and this caller leads.
    auto& f = flights_[key];
    if (!f) {
      f = std::make_shared<Flight>();
      leader = true;
    }
    flight = f;
    if (!leader) {
      // `done` is checked and the channel added under one lock. Otherwise the leader could finish
      // in between, and this caller would wait for a wake-up that has already been sent.
      std::lock_guard fl(flight->mu);
      if (!flight->done) {
        // Room for one message lets the leader's try_send succeed before this caller has begun to
        // receive. Awaiting this_coro::executor completes without suspending, so the locks are not
        // held over a suspension.
        wake = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
            co_await asio::this_coro::executor, 1);
        flight->waiters.push_back(wake);
      }
    }
  }
  if (!leader) {
    if (wake) (void)co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard fl(flight->mu);
    co_return flight->result;
  }
  Result<LookupResult> r = co_await Exchange(ctx, fqdn, client_ip, option, timeout);
  {
    // The key goes before the result is set. Callers that joined did so under this lock and are in
    // the waiter list by now; later ones start a new exchange.
    std::lock_guard lock(flights_mu_);
    flights_.erase(key);
  }
  std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> waiters;
  {
    std::lock_guard fl(flight->mu);
    flight->done = true;
    flight->result = r;
    // The list is taken out under the lock and signalled after it is released, so a woken caller
    // does not find flight->mu still held for the whole loop.
    waiters.swap(flight->waiters);
  }
  for (auto& w : waiters) (void)w->try_send(boost::system::error_code{});
  co_return r;
}

// Sends one query per wanted family and waits for both under a single deadline, which is also
// handed to SendQuery.
Task<Result<LookupResult>> CachedServer::Exchange(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip,
                                                  IPOption option, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto start = steady_clock::now();
  auto deadline = start + timeout;
  std::shared_ptr<PubChannel> sub4, sub6;
  // Both subscriptions must exist before SendQuery runs; a quick answer would otherwise be
  // published with nobody listening.
  if (option.IPv4Enable) sub4 = cache_->Subscribe(ex, fqdn, kTypeA);
  if (option.IPv6Enable) sub6 = cache_->Subscribe(ex, fqdn, kTypeAAAA);
  SendQuery(ctx, fqdn, client_ip, option, deadline);

  // Waits for one message or the deadline. The deadline is absolute, so waiting in turn does not
  // add up: with a timeout of 4 seconds, a first wait of 3 leaves 1 for the second.
  auto wait = [&](std::shared_ptr<PubChannel> sub) -> Task<std::optional<PubMessage>> {
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    // The || operator finishes with whichever side completes first and cancels the other. Index 0
    // is the channel; a timeout or a channel error gives an empty result.
    auto r = co_await (sub->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      auto [ec, msg] = std::get<0>(std::move(r));
      if (!ec) co_return std::move(msg);
    }
    co_return std::nullopt;
  };
  Error deadline_err = Error(errc::deadline_exceeded);
  std::optional<PubMessage> m4, m6;
  if (sub4) m4 = co_await wait(sub4);
  if (sub6) m6 = co_await wait(sub6);
  TimePoint now = cache_->Now();
  Merged r4 = sub4 ? FromMessage(m4 ? &*m4 : nullptr, deadline_err, now) : Merged{};
  Merged r6 = sub6 ? FromMessage(m6 ? &*m6 : nullptr, deadline_err, now) : Merged{};
  Merged out;
  if (sub4 && !sub6) {
    out = r4;
  } else if (sub6 && !sub4) {
    out = r6;
  } else {
    // With both families wanted, addresses from one are enough: the other's error or timeout is
    // then dropped.
    out.IPs = r4.IPs;
    out.IPs.insert(out.IPs.end(), r6.IPs.begin(), r6.IPs.end());
    if (!out.IPs.empty()) {
      // 300 seconds is the ceiling for a combined answer, and only families with addresses lower
      // it. TTLs of 600 and 120 give 120; 600 and 900 give 300.
      out.TTL = 300;
      if (!r4.IPs.empty()) out.TTL = std::min(out.TTL, r4.TTL);
      if (!r6.IPs.empty()) out.TTL = std::min(out.TTL, r6.TTL);
    } else {
      // Two failures with the same text, such as two timeouts, are reported once.
      out.Err = (r4.Err.String() == r6.Err.String()) ? r4.Err : Combine({r4.Err, r6.Err});
    }
  }
  // An answer that is just expiring gets at least 1 second. Without this a TTL of -5 would wrap to
  // 4294967291 in the cast below.
  if (out.TTL < 0 || (out.TTL == 0 && !IsRecordNotFound(out.Err))) out.TTL = 1;
  LogDNS(name_, fqdn, out.IPs, "got answer:", steady_clock::now() - start, out.Err);
  if (out.Err) co_return out.Err;
  co_return LookupResult{out.IPs, static_cast<uint32_t>(out.TTL)};
}

// Opens a stream to the server, either directly through the system (`local`) or through the
// dispatcher.
Task<Result<stream::StreamPtr>> CachedServer::DialServer(Context ctx, net::Destination dest, bool local, Executor ex) {
  if (local) co_return co_await transport::internet::DialSystem(ctx, dest, nullptr);
  // Loaded once, so the null check and the call below use the same pointer.
  auto dispatcher = deps_->dispatcher.load();
  if (!dispatcher) co_return Error::New(kCaller, "no dispatcher for DNS queries to ", name_);
  auto link = dispatcher->Dispatch(ctx, dest);
  if (!link.ok()) co_return link.error();
  co_return stream::StreamPtr(std::make_unique<transport::internet::LinkStream>(
      std::move(ex), std::move(link->Reader), std::move(link->Writer), dest, false));
}

// Runs TLS over `conn`, which it takes over. With require_alpn the server must have chosen exactly
// `alpn`; without it any choice is accepted.
Task<Result<stream::StreamPtr>> CachedServer::SecureServer(Context ctx, stream::StreamPtr conn, std::string server_name,
                                                           std::string alpn, bool require_alpn) {
  auto cfg = std::make_shared<tls::ClientConfig>();
  cfg->shape = tls::ChromeShape();
  cfg->server_name = std::move(server_name);
  cfg->alpn = {alpn};
  cfg->roots = deps_->tls_roots;
  auto c = std::make_unique<tls::Client>(std::move(conn), cfg);
  // Cancelling closes the client, which ends a handshake in progress. `reg` is declared after `c`
  // so that it is destroyed first, while the client behind `raw` still exists on the failing
  // paths.
  auto reg = ctx.OnCancel([raw = c.get()] { raw->close(); });
  if (auto h = co_await c->Handshake(); !h.ok()) co_return Error::New(kCaller, "TLS handshake failed").Base(h.error());
  if (require_alpn && c->negotiated_protocol() != alpn)
    co_return Error::New(kCaller, "the server did not agree on ALPN \"", alpn, "\" (it chose \"", c->negotiated_protocol(),
                         "\")");
  co_return stream::StreamPtr(std::move(c));
}

// ---------------------------------------------------------------------------------------------
// One query per stream (DNS over HTTPS and over QUIC)

StreamServer::StreamServer(std::string name, std::string_view kind, CacheSettings cache, ServerDepsPtr deps)
    : CachedServer(std::move(name), cache, std::move(deps)), kind_(kind) {}

// Lets many queries share one dial: the first caller starts it and the rest only wait. No lock
// guards the dial fields, so this and DialDone must run on one strand. `start` must only launch
// the dial; if DialDone ran inside it, this caller would not be in the waiter list yet.
Task<Result<void>> StreamServer::AwaitDial(const std::function<void()>& start) {
  uint64_t generation = dial_generation_;
  if (!dialing_) {
    dialing_ = true;
    start();
  }
  auto waiter = std::make_shared<signal::Notifier>();
  dial_waiters_.push_back(waiter);
  KH_CO_TRY(co_await waiter->Wait());
  // The error belongs to this wait only if a dial has ended since it began. An unchanged
  // generation means that dial_error_ is left over from an earlier one.
  if (dial_generation_ != generation && dial_error_) co_return dial_error_;
  co_return Ok();
}

// Ends the current dial; an empty `err` means success. The fields are set before anyone is
// signalled, so a woken caller sees the new state.
void StreamServer::DialDone(Error err) {
  dialing_ = false;
  ++dial_generation_;
  dial_error_ = std::move(err);
  // Moved out first, so a caller that dials again joins a fresh list and not the one being walked.
  auto waiters = std::move(dial_waiters_);
  dial_waiters_.clear();
  for (auto& w : waiters) w->Signal();
}

Error StreamServer::ClosedDialError() const {
  return Error::New(kCaller, "failed to dial ", name_, ": the DNS client is closed");
}

// Runs one query on its own stream. Each way out has either stored an answer or reported an error,
// so the waiting exchange need not run into its deadline. The unnamed first parameter keeps the
// server alive while this coroutine runs.
Task<void> StreamServer::ExchangeOnStream(std::shared_ptr<CachedServer>, Context ctx, std::string fqdn, uint16_t qtype,
                                          std::vector<uint8_t> client_ip, size_t padding,
                                          steady_clock::time_point deadline) {
  QueryOptions qo;
  qo.client_ip = client_ip;
  qo.padding = padding;
  // ID 0: the stream ties the answer to its query.
  auto q = PackQuery(fqdn, qtype, 0, qo);
  if (!q) co_return;
  auto body = co_await RoundTrip(ctx, std::move(q->wire), deadline);
  if (!body.ok()) {
    log::LogErrorf(ctx, kCaller, "failed to retrieve response for ", fqdn, " > ", body.error());
    ReportError(fqdn, qtype, body.error());
    co_return;
  }
  auto a = ParseAnswer(*body);
  if (!a.ok()) {
    Error e = Error::New(kCaller, "failed to parse DNS response").Base(a.error());
    log::LogErrorf(ctx, kCaller, "failed to handle ", kind_, " response for ", fqdn, " > ", e);
    ReportError(fqdn, qtype, e);
    co_return;
  }
  // The response bit is checked here because AnswersQuestion leaves the header to its caller. The
  // ID is not compared, as the stream already ties the answer to the query.
  if (!a->Head.Response || !AnswersQuestion(*a, fqdn, qtype)) {
    ReportError(fqdn, qtype, Error::New(kCaller, "DNS response does not match the query"));
    co_return;
  }
  StoreAnswer(fqdn, qtype, *a);
}

// ---------------------------------------------------------------------------------------------
// System resolver, fake DNS, kinds not built yet

Task<Result<LookupResult>> LocalServer::QueryIP(Context ctx, std::string domain, std::vector<uint8_t>,
                                                IPOption option, std::chrono::milliseconds) {
  // Created on the first lookup and shared by all LocalServer objects. The client address and
  // timeout parameters are ignored, and nothing is cached here.
  static const auto resolver = core::NewSystemDnsClient();
  core::dns::IPOption o{option.IPv4Enable, option.IPv6Enable, false};
  auto r = co_await resolver->LookupIP(domain, o);
  if (r.ok()) {
    log::LogInfo(ctx, kCaller, "Localhost got answer: ", domain, " -> ", IPList(r->IPs));
    LogDNS("localhost", domain, r->IPs, "got answer:", {}, {});
  } else {
    LogDNS("localhost", domain, {}, "got answer:", {}, r.error());
  }
  co_return r;
}

Task<Result<LookupResult>> FakeServer::QueryIP(Context ctx, std::string domain, std::vector<uint8_t>,
                                               IPOption option, std::chrono::milliseconds) {
  if (!deps_->fakedns) co_return Error::New(kCaller, "Unable to locate a fake DNS Engine");
  auto ips = deps_->fakedns->GetFakeIPForDomain3(domain, option.IPv4Enable, option.IPv6Enable);
  // No address for the wanted families is reported as an empty response, not as a success with an
  // empty list.
  if (ips.empty()) co_return core::dns::ErrEmptyResponse();
  log::LogInfo(ctx, kCaller, "FakeDNS", " got answer: ", domain, " -> ", IPList(ips));
  // The TTL of 1 second keeps callers from holding on to a fake address for long.
  co_return LookupResult{ips, 1};
}

Task<Result<LookupResult>> UnimplementedServer::QueryIP(Context, std::string, std::vector<uint8_t>, IPOption,
                                                        std::chrono::milliseconds) {
  co_return Error::New(kCaller, kind_, " is not implemented yet (server ", name_, ")");
}

// Checks the special names first, then the URL schemes, and takes what is left as a plain UDP
// server.
Result<ServerPtr> NewServer(const net::Endpoint& ep, CacheSettings cache, ServerDepsPtr deps) {
  net::Address addr = ep.address.AsAddress();
  std::string text = addr.IsDomain() ? addr.Domain() : net::IPText(addr);
  // Used for matching only. The URL is taken from `text`, since the letter case of a path can
  // matter.
  std::string lower = LowerName(text);
  if (lower == "localhost") return ServerPtr(std::make_shared<LocalServer>());
  if (lower == "fakedns") return ServerPtr(std::make_shared<FakeServer>(std::move(deps)));
  size_t sep = lower.find("://");
  if (sep != std::string::npos && addr.IsDomain()) {
    std::string scheme = lower.substr(0, sep);
    // Lowering ASCII letters keeps the length, so a position found in `lower` also fits `text`.
    std::string rest = text.substr(sep + 3);
    // Cuts at the first slash, question mark or hash: "dns.example:853/x" gives "dns.example:853".
    std::string hostport = rest.substr(0, rest.find_first_of("/?#"));
    if (scheme == "https" || scheme == "h2c" || scheme == "https+local" || scheme == "h2c+local") {
      auto url = DoHServer::ParseUrl(text);
      if (!url.ok()) return url.error();
      return ServerPtr(std::make_shared<DoHServer>(std::move(*url), cache, std::move(deps)));
    }
    if (scheme == "quic+local") {
      auto q = DoQServer::New(text, cache, std::move(deps));
      if (!q.ok()) return q.error();
      return ServerPtr(*q);
    }
    bool tls = scheme == "tls" || scheme == "tls+local";
    if (tls || scheme == "tcp" || scheme == "tcp+local") {
      // Neither an empty host nor user information before an "@" is accepted.
      if (hostport.empty() || hostport.find('@') != std::string::npos)
        return Error::New(kCaller, "invalid DNS server address: ", text);
      const net::Port default_port = tls ? 853 : 53;
      net::Destination dest;
      if (auto d = net::ParseDestination("tcp:" + hostport); d.ok() && d->port != 0) {
        dest = *d;
      } else {
        // No port in the URL.
        std::string host = hostport;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        dest = net::TCPDestination(net::ParseAddress(host), default_port);
      }
      if (dest.address.IsDomain() && dest.address.Domain().empty())
        return Error::New(kCaller, "invalid DNS server address: ", text);
      // The certificate must be valid for the host as written, or for the address.
      std::string tls_name;
      if (tls) tls_name = dest.address.IsDomain() ? dest.address.Domain() : net::IPText(dest.address);
      bool local = scheme.ends_with("+local");
      return ServerPtr(std::make_shared<TCPServer>(dest, local, cache, std::move(deps), std::move(tls_name)));
    }
  }
  // Port 0 means that none was configured and becomes 53.
  net::Port port = ep.port == 0 ? 53 : static_cast<net::Port>(ep.port);
  return ServerPtr(std::make_shared<UDPServer>(net::UDPDestination(addr, port), cache, std::move(deps)));
}

}  // namespace kh::app::dns
