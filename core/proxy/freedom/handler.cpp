#include "core/proxy/freedom/handler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/app/policy/manager.h"
#include "core/common/log/log.h"
#include "core/common/net/asio_address.h"
#include "core/common/session/session.h"
#include "core/common/signal/flow_cancel.h"
#include "core/common/signal/killable_reader.h"
#include "core/common/signal/notifier.h"
#include "core/common/signal/timer.h"
#include "core/core/default_features.h"
#include "core/core/features/dns.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/core/stats/counting.h"
#include "core/proxy/forward/flow.h"
#include "core/proxy/forward/retry.h"
#include "core/proxy/forward/splice.h"
#include "core/proxy/freedom/flow.h"
#include "core/proxy/freedom/fragment.h"
#include "core/proxy/freedom/proxy_protocol.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"

namespace kh::freedom {

namespace asio = boost::asio;
using transport::internet::DomainStrategy;
using net::StrategyRow;
using forward::SleepFor;

namespace {

struct AttemptResult {
  stream::StreamPtr conn;
  const FinalRule* blocked = nullptr;
  net::Destination dest;
};

}  // namespace

Task<Result<void>> Handler::Flow::Uplink() {
  Result<void> r;
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
  signal::KillableReader input(*link.Reader, killed);
  if (dialDest.network == net::Network::UDP) {
    if (!h.config_->Noises.empty()) log::LogDebug(ctx, kComponent, "NOISE ", h.config_->Noises.size(), " noise(s)");
    if (cone) {
      FlowWriter w(*this);
      r = co_await buf::Copy(input, w, activity);
    } else {
      // Not a plain UDP socket: plain sequential writes, noises first.
      if (!h.config_->Noises.empty()) {
        if (auto nr = co_await WriteNoises(); !nr) r = nr.error();
      }
      if (r) {
        auto w = buf::NewWriter(*conn);
        r = co_await buf::Copy(input, *w, activity);
      }
    }
  } else if (h.config_->Fragment) {
    const Fragment& f = *h.config_->Fragment;
    log::LogDebug(ctx, kComponent, "FRAGMENT ", f.PacketsFrom, " ", f.PacketsTo, " ", f.LengthMin, " ", f.LengthMax,
                  " ", f.IntervalMin, " ", f.IntervalMax, " ", f.MaxSplitMin, " ", f.MaxSplitMax);
    FragmentWriter w(*conn, f);
    r = co_await buf::Copy(input, w, activity);
  } else {
    auto w = buf::NewWriter(*conn);
    r = co_await buf::Copy(input, *w, activity);
  }
  if (!r) {
    Error e = Error::New(kComponent, "failed to process request").Base(r.error());
    Fail(e);
    co_return e;
  }
  // A spliced response updates no activity; shortening the timer now would cut it mid-transfer.
  if (!splice.started()) timer->SetTimeout(policy.Timeouts.DownlinkOnly);
  co_return Ok();
}

Task<Result<void>> Handler::Flow::Downlink() {
  Result<void> r;
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
  if (dialDest.network == net::Network::UDP && cone) {
    FlowReader reader(*this);
    r = co_await buf::Copy(reader, *link.Writer, activity);
  } else if (auto inbound = session::InboundFromContext(ctx);
             dialDest.network == net::Network::TCP && forward::UseSplice() && forward::IsPlainTcpSocket(raw.conn) &&
             inbound && forward::IsPlainTcpSocket(core::stats::PeelCounting(inbound->Conn).conn)) {
    // The response of a flow whose both ends are plain TCP sockets: batches go through the link
    // until every hop allows splicing, then the kernel moves the rest into the inbound's socket.
    r = co_await forward::CopyRawConnIfExist(ctx, *raw.conn, raw.read, *link.Writer, *timer, splice,
                                             {.component = kComponent, .name_plain_copy_errors = false});
  } else {
    auto reader = buf::NewReader(*conn);
    r = co_await buf::Copy(*reader, *link.Writer, activity);
  }
  if (!r) {
    Error e = Error::New(kComponent, "failed to process response").Base(r.error());
    Fail(e);
    co_return e;
  }
  downlink_done = true;
  timer->SetTimeout(policy.Timeouts.UplinkOnly);
  (void)link.Writer->Close();
  co_return Ok();
}

Result<std::shared_ptr<Handler>> Handler::New(std::shared_ptr<const Config> config) {
  std::shared_ptr<Handler> h(new Handler(std::move(config)));
  auto rules = BuildFinalRules(h->config_->FinalRules);
  if (!rules) return rules.error();
  h->rules_ = std::move(*rules);
  return h;
}

Task<Result<void>> Handler::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  using namespace asio::experimental::awaitable_operators;
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty() || !obs->back()->Target.IsValid())
    co_return Error::New(kComponent, "target not specified.");
  std::shared_ptr<session::Outbound> ob = obs->back();
  ob->Name = "freedom";
  ob->UdpFollowsOriginalFamily = true;
  forward::DeclareSplice(*ob, session::SpliceState::Allowed);
  auto inbound = session::InboundFromContext(ctx);

  Flow flow(*this, ctx, link);
  flow.def = inbound ? DefaultRuleForInbound(inbound->Name) : nullptr;
  flow.policy = policy_ ? policy_->ForLevel(config_->UserLevel) : app::policy::DefaultSession();

  // Cancellation of the flow (the parent context, unless only the timer may end it, or the
  // timer's expiry) ends both copies on the flow's executor. It exists before the dial, so that a
  // cancelled flow also ends a dial or a security handshake still under way.
  const Executor ex = co_await asio::this_coro::executor;
  auto kill = [&flow] { flow.Kill(); };
  signal::FlowCancel cancel(ctx, ex, kill, flow.policy.Timeouts.ConnectionIdle);
  flow.timer = cancel.timer();
  // Dials end with the flow; a security layer of the stream settings is bounded by the level's
  // "handshake" timeout.
  const Context dial_ctx = cancel.DialContext(flow.policy.Timeouts.Handshake);

  // The redirect: a fixed address and/or port for every flow.
  net::Destination dest = ob->Target;
  if (const auto& o = config_->DestinationOverride) {
    if (o->Address && !IsAnyIP(*o->Address)) {
      dest.address = *o->Address;
      flow.udpOverrideAddr = o->Address;
    }
    if (o->Port != 0) {
      dest.port = o->Port;
      flow.udpOverridePort = o->Port;
    }
  }
  flow.dialDest = dest;
  const net::Address original = ob->OriginalTarget.IsValid() ? ob->OriginalTarget.address : ob->Target.address;
  std::optional<net::Address> gateway;
  if (ob->HasGateway) gateway = ob->Gateway;

  // One attempt: resolve when asked, match the final rules, dial.
  auto attempt = [&](int n) -> Task<Result<AttemptResult>> {
    net::Destination d = dest;
    const bool resolveFirst = d.address.IsDomain() && NeedResolveBeforeRules(rules_, flow.def, d.network);
    if (net::RowOf(config_->DomainStrategy).resolve != StrategyRow::kNone && d.address.IsDomain()) {
      DomainStrategy s = config_->DomainStrategy;
      if (!gateway) s = net::FollowOriginalFamily(s, d.network, original);
      const std::string domain = d.address.Domain();
      auto ips = co_await transport::internet::LookupForIP(domain, s, gateway);
      if (!ips || ips->empty()) {
        Error cause = ips ? core::dns::ErrEmptyResponse() : ips.error();
        Error e = Error::New(kComponent, "failed to get IP address for domain ", domain).Base(cause);
        log::LogWithContext(ctx, Severity::Info, e);
        if (net::IsForceStrategy(s) || resolveFirst) co_return e;
      } else {
        d.address = PickRandom(*ips);
        log::LogInfo(ctx, kComponent, "dialing to ", d.String());
      }
    } else if (resolveFirst) {
      const std::string domain = d.address.Domain();
      std::vector<net::Address> ips;
      if (n == 0) {
        auto [v4, v6] = utils::CheckRoutes();
        if (v4) ips = co_await ResolveSystem(domain, 4);
        if (ips.empty() && v6) ips = co_await ResolveSystem(domain, 6);
      } else {
        ips = co_await ResolveSystem(domain, 0);
      }
      if (ips.empty()) co_return Error::New(kComponent, "failed to get IP address for domain ", domain);
      d.address = PickRandom(ips);
      log::LogInfo(ctx, kComponent, "dialing to ", d.String());
    }
    AttemptResult out;
    out.dest = d;
    if (const FinalRule* rule = MatchFinalRules(rules_, flow.def, d.network, d.address, d.port);
        rule && rule->action == RuleAction::Block) {
      out.blocked = rule;
      co_return out;
    }
    auto conn = co_await dialer.Dial(dial_ctx, d);
    if (!conn) co_return conn.error();
    out.conn = std::move(*conn);
    co_return out;
  };

  // Up to five attempts, waiting 0, 100, 200, 300, 400 ms after the failures; none once the flow
  // has ended.
  auto got = co_await forward::Retry<AttemptResult>(dial_ctx, 5, std::chrono::milliseconds(100), attempt);
  if (!got) co_return Error::New(kComponent, "failed to open connection to ", dest.String()).Base(got.error());

  if (got->blocked) {
    // Hold the flow open, discarding its input, then cut it; nothing is sent anywhere.
    const Range delay = got->blocked->blockDelay.value_or(Range{30, 90});
    const uint64_t secs = std::min(delay.Min + RandBetween(0, delay.Max - delay.Min + 1), kMaxWaitMs / 1000);
    log::LogInfo(ctx, kComponent, "blocked target: ", got->dest.String(), ", blackholing connection for ",
                 log::FormatDuration(std::chrono::seconds(secs)));
    auto discard = [&]() -> Task<void> {
      for (;;) {
        auto mb = co_await link.Reader->ReadMultiBuffer();
        if (!mb) co_return;
      }
    };
    auto expire = [&]() -> Task<void> { co_await SleepFor(std::chrono::seconds(secs)); };
    auto which = co_await (discard() || expire());
    if (which.index() == 1) {
      link.Reader->Interrupt();
      link.Writer->Interrupt();
      log::LogInfo(ctx, kComponent, "closed blackholed connection to blocked target: ", got->dest.String());
    }
    (void)link.Writer->Close();
    co_return Ok();
  }

  flow.conn = std::move(got->conn);
  flow.raw = core::stats::PeelCounting(flow.conn.get());
  ob->Conn = flow.conn.get();
  const net::Destination dialed = got->dest;

  if (config_->ProxyProtocol == 1 || config_->ProxyProtocol == 2) {
    net::Destination source = inbound ? inbound->Source : net::Destination{};
    auto header = ProxyProtocolHeader(config_->ProxyProtocol, source, flow.conn->remote_address());
    if (auto r = co_await flow.conn->write(asio::buffer(header)); !r) {
      flow.conn->close();
      co_return Error::New(kComponent, "failed to set PROXY protocol v", config_->ProxyProtocol).Base(r.error());
    }
  }

  log::LogInfo(ctx, kComponent, "connection opened to ", dialed.String(), ", local endpoint ",
               flow.conn->local_address().NetAddr(), ", remote endpoint ", flow.conn->remote_address().NetAddr());

  if (dialed.network == net::Network::UDP) co_await flow.OpenFullCone(dialed, ex);

  co_await (flow.Uplink() && flow.Downlink());

  flow.timer.reset();
  cancel.Stop();
  flow.CloseConnections();
  ob->Conn = nullptr;
  if (flow.first_error) co_return Error::New(kComponent, "connection ends").Base(flow.first_error);
  co_return Ok();
}

Result<void> RegisterFreedom() {
  KH_TRY(RegisterConfigRecord());
  return core::RegisterConfig<Config>([](const Context& ctx, const Config& c) -> Result<core::ObjectPtr> {
    auto h = Handler::New(std::make_shared<const Config>(c));
    if (!h) return h.error();
    std::shared_ptr<Handler> handler = *h;
    KH_TRY(core::RequireFeatures(ctx, [handler](std::shared_ptr<core::policy::Manager> pm) {
      handler->SetPolicyManager(std::move(pm));
    }));
    return core::ObjectPtr(handler);
  });
}

}  // namespace kh::freedom
