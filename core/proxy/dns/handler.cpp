#include "core/proxy/dns/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

#include "core/app/policy/manager.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/common/signal/notifier.h"
#include "core/common/signal/timer.h"
#include "core/common/stream/stream.h"
#include "core/core/instance.h"
#include "core/core/registry.h"

namespace kh::dns_outbound {

namespace asio = boost::asio;
using app::dns::kTypeA;
using app::dns::kTypeAAAA;

namespace {

// The name as rules and the DNS client see it: lower case, without the trailing dot.
std::string PlainName(std::string_view name) {
  std::string s = app::dns::LowerName(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// One DNS message and, for a datagram, the address it was sent to.
struct Msg {
  std::vector<uint8_t> bytes;
  std::optional<net::Destination> udp;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// One flow

// The state of one exchange. Every task of it runs on one strand, so the fields need no lock;
// hijacked lookups run as tasks of their own and hold the exchange alive until they end.
struct Handler::Exchange : std::enable_shared_from_this<Handler::Exchange> {
  std::shared_ptr<const Handler> h;
  Context ctx;
  pipe::Link& link;
  core::outbound::Dialer& dialer;
  net::Destination dest;  // where forwarded queries go
  bool flowTCP = false;
  Executor strand;
  std::shared_ptr<signal::ActivityTimer> timer;
  bool killed = false;
  signal::Notifier wakeRequests;  // ends the wait for the flow's next query

  // The forwarding connection, dialled by the first forwarded query.
  stream::StreamPtr conn;
  bool connClosed = false;
  signal::Notifier connChanged;  // the connection exists or is closed

  // Writes to the flow take turns: one at a time, in the order they asked.
  bool writing = false;
  std::deque<std::shared_ptr<signal::Notifier>> writeTurns;

  int hijacks = 0;          // lookups still running
  signal::Notifier hijackDone;

  std::vector<uint8_t> pending;  // bytes of a TCP flow not yet forming a whole message
  std::deque<Msg> queued;        // messages read from the flow, not yet handled

  Exchange(std::shared_ptr<const Handler> handler, Context c, pipe::Link& l, core::outbound::Dialer& d)
      : h(std::move(handler)), ctx(std::move(c)), link(l), dialer(d) {}

  // Ends the exchange: wakes the request task, closes the forwarding connection (its reads end),
  // and cuts a write to the flow that is stuck on a full pipe.
  void Kill() {
    if (killed) return;
    killed = true;
    wakeRequests.Signal();
    connClosed = true;
    if (conn) conn->close();
    connChanged.Signal();
    hijackDone.Signal();
    if (writing) link.Writer->Interrupt();
  }
  void EndSoon() {
    if (timer) timer->SetTimeout(std::chrono::nanoseconds(0));
  }

  Task<Result<Msg>> ReadFlowMessage();
  Task<Result<void>> WriteFlow(std::vector<uint8_t> bytes, std::optional<net::Destination> udp);
  Task<Result<void>> Forward(const std::vector<uint8_t>& bytes);
  Task<Result<Msg>> ReadForwarded();
  Task<Result<void>> Requests();
  Task<Result<void>> Responses();
  Task<Result<void>> Run();
  static Task<void> Hijack(std::shared_ptr<Exchange> self, Query q, std::optional<net::Destination> udp);
};

Task<Result<Msg>> Handler::Exchange::ReadFlowMessage() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (!queued.empty()) {
      Msg m = std::move(queued.front());
      queued.pop_front();
      co_return m;
    }
    if (killed) co_return ErrCanceled();
    auto read = co_await (link.Reader->ReadMultiBuffer() || wakeRequests.Wait());
    if (read.index() == 1) continue;  // killed: checked above
    auto& mb = std::get<0>(read);
    if (!mb) co_return mb.error();
    for (auto& b : *mb) {
      if (!flowTCP) {
        Msg m;
        m.bytes.assign(b.Bytes().begin(), b.Bytes().end());
        if (const net::Destination* to = b.UDP()) m.udp = *to;
        queued.push_back(std::move(m));
        continue;
      }
      pending.insert(pending.end(), b.Bytes().begin(), b.Bytes().end());
    }
    if (flowTCP) {
      auto frames = TakeFrames(pending);
      if (!frames) co_return frames.error();
      for (auto& f : *frames) queued.push_back(Msg{std::move(f), std::nullopt});
    }
  }
}

Task<Result<void>> Handler::Exchange::WriteFlow(std::vector<uint8_t> bytes, std::optional<net::Destination> udp) {
  if (flowTCP && bytes.empty()) co_return Ok();  // a zero-length message is not written
  // Wait for our turn; the writer hands it to the next waiter when done.
  if (writing) {
    auto turn = std::make_shared<signal::Notifier>();
    writeTurns.push_back(turn);
    co_await turn->Wait();
  }
  writing = true;
  auto passOn = [this] {
    if (writeTurns.empty()) {
      writing = false;
      return;
    }
    auto next = std::move(writeTurns.front());
    writeTurns.pop_front();
    next->Signal();
  };
  if (killed) {
    passOn();
    co_return ErrClosedPipe();
  }
  buf::MultiBuffer mb;
  if (flowTCP) {
    buf::MergeBytes(mb, Frame(bytes));
  } else {
    // One datagram is one buffer, whatever its size.
    buf::Buffer b = bytes.size() > static_cast<size_t>(buf::Size) ? buf::Buffer::NewWithSize(static_cast<int32_t>(bytes.size()))
                                                                  : buf::Buffer::New();
    (void)b.Write(bytes);
    if (udp) b.SetUDP(*udp);
    mb.push_back(std::move(b));
  }
  auto r = co_await link.Writer->WriteMultiBuffer(std::move(mb));
  passOn();
  co_return r;
}

Task<Result<void>> Handler::Exchange::Forward(const std::vector<uint8_t>& bytes) {
  if (connClosed) co_return Error::New(kComponent, "outbound connection closed");
  if (!conn) {
    auto dialed = co_await dialer.Dial(ctx, dest);
    if (!dialed) {
      Error e = Error::New(kComponent, "failed to dial outbound connection").Base(dialed.error()).AtWarning();
      log::LogWithContext(ctx, Severity::Warning, e);
      co_return e;
    }
    if (connClosed) {
      (*dialed)->close();
      co_return Error::New(kComponent, "outbound connection closed");
    }
    conn = std::move(*dialed);
    connChanged.Signal();
  }
  if (dest.network == net::Network::TCP) {
    if (bytes.empty()) co_return Ok();
    const std::vector<uint8_t> framed = Frame(bytes);
    co_return co_await conn->write(asio::buffer(framed));
  }
  co_return co_await conn->write(asio::buffer(bytes));
}

Task<Result<Msg>> Handler::Exchange::ReadForwarded() {
  while (!conn && !connClosed) co_await connChanged.Wait();
  if (!conn || connClosed) co_return ErrEOF();
  Msg m;
  if (dest.network == net::Network::TCP) {
    uint8_t len[2];
    KH_CO_TRY(co_await stream::ReadFull(*conn, asio::buffer(len)));
    // The 2-byte length bounds an answer from the server to 65535 bytes.
    m.bytes.resize(static_cast<size_t>(len[0]) << 8 | len[1]);
    KH_CO_TRY(co_await stream::ReadFull(*conn, asio::buffer(m.bytes)));
    co_return m;
  }
  m.bytes.resize(kMaxForwardedMessage);
  auto n = co_await conn->read_some(asio::buffer(m.bytes));
  if (!n) co_return n.error();
  m.bytes.resize(*n);
  co_return m;
}

Task<void> Handler::Exchange::Hijack(std::shared_ptr<Exchange> self, Query q, std::optional<net::Destination> udp) {
  const std::string name = PlainName(q.question.Name);
  const bool v4 = q.question.Type == kTypeA;
  core::dns::IPOption option{v4, !v4, true};
  Result<core::dns::LookupResult> r = Error::New(kComponent, "no DNS client");
  if (self->h->client_) r = co_await self->h->client_->LookupIP(name, option);
  uint16_t rcode = 0;
  std::vector<net::Address> ips;
  uint32_t ttl = 0;
  bool answer = true;
  if (r) {
    ips = std::move(r->IPs);
    ttl = r->TTL;
  } else if (auto code = core::dns::RCodeOf(r.error())) {
    rcode = *code;
  } else if (!core::dns::IsEmptyResponse(r.error())) {
    // No answer at all: the querier times out rather than caching a wrong one.
    log::LogWithContext(self->ctx, Severity::Info, Error::New(kComponent, "ip query").Base(r.error()));
    answer = false;
  }
  if (answer && !self->killed) {
    auto wire = BuildIPAnswer(q, ips, ttl, rcode);
    if (!wire) {
      log::LogWithContext(self->ctx, Severity::Info, Error::New(kComponent, "pack message").Base(wire.error()));
      self->EndSoon();
    } else if (auto w = co_await self->WriteFlow(std::move(*wire), udp); !w) {
      log::LogWithContext(self->ctx, Severity::Info, Error::New(kComponent, "write IP answer").Base(w.error()));
      self->EndSoon();
    }
  }
  if (--self->hijacks == 0) self->hijackDone.Signal();
}

Task<Result<void>> Handler::Exchange::Requests() {
  const bool own = h->client_ && h->client_->IsOwnLink(ctx);
  for (;;) {
    auto m = co_await ReadFlowMessage();
    if (!m) {
      if (IsNormalEnd(m.error())) break;
      co_return m.error();
    }
    timer->Update();
    if (own) {
      KH_CO_TRY(co_await Forward(m->bytes));
      continue;
    }
    auto q = ParseQuery(m->bytes);
    if (!q) {
      log::LogWithContext(ctx, Severity::Info, q.error());
      continue;
    }
    const std::string name = PlainName(q->question.Name);
    const uint16_t type = q->question.Type;
    Decision d = h->Decide(type, name);
    if (d.action == RuleAction::Hijack && type != kTypeA && type != kTypeAAAA) {
      log::LogErrorf(ctx, kComponent, "can only hijack A/AAAA records");
      d.action = RuleAction::Return;
    } else if (d.action == RuleAction::Return) {
      log::LogInfo(ctx, kComponent, "rejected type ", type, " query for domain ", name);
    }
    switch (d.action) {
      case RuleAction::Direct:
        KH_CO_TRY(co_await Forward(m->bytes));
        break;
      case RuleAction::Drop:
        log::LogInfo(ctx, kComponent, "blocked type ", type, " query for domain ", name);
        break;
      case RuleAction::Hijack:
        ++hijacks;
        asio::co_spawn(strand, Hijack(shared_from_this(), std::move(*q), m->udp), asio::detached);
        break;
      case RuleAction::Return: {
        auto answer = BuildCodeAnswer(*q, d.rcode);
        if (!answer) co_return Error::New(kComponent, "pack reject message").Base(answer.error());
        if (auto w = co_await WriteFlow(std::move(*answer), m->udp); !w)
          co_return Error::New(kComponent, "write reject answer").Base(w.error());
        break;
      }
    }
  }
  // The querier has no more to ask; answers still being looked up are delivered before the
  // exchange ends (a TCP client may half-close right after its query).
  while (hijacks > 0 && !killed) co_await hijackDone.Wait();
  co_return Ok();
}

Task<Result<void>> Handler::Exchange::Responses() {
  for (;;) {
    auto m = co_await ReadForwarded();
    if (!m) {
      if (IsNormalEnd(m.error()) || connClosed) co_return Ok();
      co_return m.error();
    }
    timer->Update();
    KH_CO_TRY(co_await WriteFlow(std::move(m->bytes), std::nullopt));
  }
}

Task<Result<void>> Handler::Exchange::Run() {
  using namespace asio::experimental::awaitable_operators;
  std::weak_ptr<Exchange> weak = weak_from_this();
  auto killer = [weak] {
    if (auto self = weak.lock()) self->Kill();
  };
  // The caller's cancellation ends the exchange, unless only the idle time-out may end this flow.
  Context base = session::TimeoutOnlyFromContext(ctx) ? ctx.WithoutCancel() : ctx;
  Executor ex = strand;
  auto registration = base.OnCancel([ex, killer] { asio::post(ex, killer); });
  const auto policy = h->policy_ ? h->policy_->ForLevel(h->config_->user_level) : app::policy::DefaultSession();
  timer = signal::ActivityTimer::CancelAfterInactivity(strand, killer, policy.Timeouts.ConnectionIdle);

  auto requests = [this]() -> Task<Result<void>> {
    auto r = co_await Requests();
    EndSoon();
    co_return r;
  };
  auto responses = [this]() -> Task<Result<void>> {
    auto r = co_await Responses();
    EndSoon();
    co_return r;
  };
  auto both = co_await (requests() && responses());
  registration.Release();
  Kill();
  timer.reset();
  while (hijacks > 0) co_await hijackDone.Wait();
  conn.reset();
  Error first = !std::get<0>(both) ? std::get<0>(both).error() : (!std::get<1>(both) ? std::get<1>(both).error() : Error());
  if (first) co_return Error::New(kComponent, "connection ends").Base(first);
  co_return Ok();
}

// ---------------------------------------------------------------------------------------------
// The handler

Result<std::shared_ptr<Handler>> Handler::New(std::shared_ptr<const Config> config) {
  std::shared_ptr<Handler> h(new Handler(std::move(config)));
  for (const DNSRuleConfig& rc : h->config_->rule) {
    Rule r;
    r.types = rc.q_type;
    std::sort(r.types.begin(), r.types.end());
    r.types.erase(std::unique(r.types.begin(), r.types.end()), r.types.end());
    if (!rc.domain.empty()) {
      auto m = geodata::DomainReg().BuildDomainMatcher(rc.domain);
      if (!m) return m.error();
      r.domain = *m;
    }
    r.action = rc.action;
    r.rcode = rc.r_code;
    h->rules_.push_back(std::move(r));
  }
  return h;
}

void Handler::Init(std::shared_ptr<core::dns::Client> client, std::shared_ptr<core::policy::Manager> pm) {
  client_ = std::move(client);
  policy_ = std::move(pm);
}

Handler::Decision Handler::Decide(uint16_t qtype, std::string_view name) const {
  for (const Rule& r : rules_) {
    if (!r.types.empty() && !std::binary_search(r.types.begin(), r.types.end(), qtype)) continue;
    if (r.domain && !r.domain->MatchAny(name)) continue;
    return {r.action, r.rcode};
  }
  if (qtype == kTypeA || qtype == kTypeAAAA) return {RuleAction::Hijack, 0};
  return {RuleAction::Return, 0};
}

Task<Result<void>> Handler::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty() || obs->back()->Target.network == net::Network::Unknown)
    co_return Error::New(kComponent, "invalid outbound");
  std::shared_ptr<session::Outbound> ob = obs->back();
  ob->Name = "dns";
  // The queries are answered here (a dial comes later, if at all): the inbound may answer its
  // client now, which a client that waits for that answer before it sends its query needs.
  session::SubmitOutboundDialedToOriginator(ctx);

  auto x = std::make_shared<Exchange>(shared_from_this(), ctx, link, dialer);
  x->flowTCP = ob->Target.network == net::Network::TCP;
  x->dest = ob->Target;
  const RewriteServer& rw = config_->rewrite_server;
  if (rw.network) x->dest.network = *rw.network;
  if (rw.address) x->dest.address = *rw.address;
  if (rw.port != 0) x->dest.port = rw.port;
  log::LogInfo(ctx, kComponent, "handling DNS traffic to ", x->dest.String());

  x->strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(x->strand, x->Run(), asio::use_awaitable);
}

Result<void> RegisterDnsOutbound() {
  KH_TRY(RegisterConfigRecord());
  return core::RegisterConfig<Config>([](const Context& ctx, const Config& c) -> Result<core::ObjectPtr> {
    auto h = Handler::New(std::make_shared<const Config>(c));
    if (!h) return h.error();
    std::shared_ptr<Handler> handler = *h;
    KH_TRY(core::RequireFeatures(
        ctx, [handler](std::shared_ptr<core::dns::Client> client, std::shared_ptr<core::policy::Manager> pm) {
          handler->Init(std::move(client), std::move(pm));
        }));
    return core::ObjectPtr(handler);
  });
}

}  // namespace kh::dns_outbound
