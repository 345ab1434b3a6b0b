/*
 * Carries flows from the core out through an outbound protocol and keeps the set of outbound
 * handlers. Dispatch resolves the target if asked to, picks a multiplexing route and runs the
 * protocol, which calls back into Dial for its connection; Dial either uses the transport or, for
 * a chained handler, feeds a pair of pipes to the next handler's Dispatch. The last outbound
 * record in the context is shared by these steps and holds target, gateway and connection. The
 * manager finds handlers by tag, selects tags by prefix and refuses chains that form a cycle.
 */
#include "core/app/proxyman/outbound.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "core/common/log/log.h"
#include "core/core/features/policy.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/core/stats/counting.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/link_stream.h"
#include "core/transport/internet/security.h"

namespace kh::app::proxyman {

namespace asio = boost::asio;
using conf::TargetStrategy;

namespace {

constexpr std::string_view kComponent = "app/proxyman/outbound";

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Readdresses datagrams read from the inbound side: those sent to `from` now go to `to`.
class ReaddressReader final : public buf::TimeoutReader {
 public:
  ReaddressReader(std::unique_ptr<buf::TimeoutReader> inner, net::Destination from, net::Destination to)
      : inner_(std::move(inner)), from_(std::move(from)), to_(std::move(to)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto r = co_await inner_->ReadMultiBuffer();
    // Only a successful read is rewritten; an error passes through as it came.
    if (r) Rewrite(*r);
    co_return r;
  }
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override {
    auto r = co_await inner_->ReadMultiBufferTimeout(d);
    if (r) Rewrite(*r);
    co_return r;
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  void Rewrite(buf::MultiBuffer& mb) const {
    // Datagrams without an address of their own, or with one other than from_, pass unchanged, so
    // other peers on the same flow are not redirected.
    for (auto& b : mb)
      if (b.UDP() && *b.UDP() == from_) b.SetUDP(to_);
  }
  std::unique_ptr<buf::TimeoutReader> inner_;
  net::Destination from_, to_;
};

// Readdresses datagrams written back to the inbound side: those from `from` appear to come from `to`.
class ReaddressWriter final : public buf::Writer {
 public:
  ReaddressWriter(std::unique_ptr<buf::Writer> inner, net::Destination from, net::Destination to)
      : inner_(std::move(inner)), from_(std::move(from)), to_(std::move(to)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (auto& b : mb)
      if (b.UDP() && *b.UDP() == from_) b.SetUDP(to_);
    co_return co_await inner_->WriteMultiBuffer(std::move(mb));
  }
  Result<void> Close() override { return inner_->Close(); }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<buf::Writer> inner_;
  net::Destination from_, to_;
};

// Converts by number, so both enumerations have to keep the same values in the same order. A
// strategy added to one alone would be read as a different one.
transport::internet::DomainStrategy ToDomainStrategy(TargetStrategy s) {
  return static_cast<transport::internet::DomainStrategy>(static_cast<int>(s));
}

std::shared_ptr<session::Outbound> CurrentOutbound(const Context& ctx) {
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty()) return nullptr;
  // The last record belongs to the current hop: DialChained appends one for each further hop.
  return obs->back();
}

// The handler owns its protocol, so the protocol gets only a weak reference back; a strong one
// kept by it would form a cycle and neither would be freed.
struct CreationValue {
  std::weak_ptr<core::outbound::Handler> handler;
  transport::internet::MemoryStreamConfigPtr stream;
};

void InterruptBoth(pipe::Link& link) {
  // Either end may be absent, so each is tested.
  if (link.Reader) link.Reader->Interrupt();
  if (link.Writer) link.Writer->Interrupt();
}

}  // namespace

// Classification ------------------------------------------------------------------------------

Outcome ClassifyOutcome(const Error& e) {
  if (!e) return {};
  // The root cause decides, not the wrapping around it. A closed pipe is no failure but interrupts
  // the writer; end of stream and cancellation count as a normal end; anything else is a failure
  // to report.
  Error cause = e.Cause();
  if (cause.Is(errc::closed_pipe)) return {false, WriterEnd::Interrupt};
  if (cause.Is(errc::eof) || cause.Is(errc::canceled)) return {};
  return {true, WriterEnd::Interrupt};
}

TargetStrategy StrategyForTarget(TargetStrategy s, const net::Destination& target, const net::Destination& original) {
  // Only UDP with a known original IP address is adjusted. UseIP then becomes UseIP46 for an IPv4
  // original and UseIP64 for an IPv6 one, and ForceIP likewise, which puts the family the client
  // already uses first. Strategies that name a family stay as configured.
  if (target.network != net::Network::UDP || !original.IsValid() || !original.address.IsIP()) return s;
  bool v4 = original.address.IsIPv4();
  if (s == TargetStrategy::UseIP) return v4 ? TargetStrategy::UseIP46 : TargetStrategy::UseIP64;
  if (s == TargetStrategy::ForceIP) return v4 ? TargetStrategy::ForceIP46 : TargetStrategy::ForceIP64;
  return s;
}

// Relies on the order of the enumeration: ForceIP and every value after it count as forcing. A
// strategy that may fall back has to stand before ForceIP.
bool IsForceStrategy(TargetStrategy s) { return static_cast<int>(s) >= static_cast<int>(TargetStrategy::ForceIP); }

MuxRoute ChooseMuxRoute(const MuxState& m, const net::Destination& target) {
  if (!m.hasMux) return MuxRoute::Plain;
  bool udp = target.network == net::Network::UDP;
  // UDP to port 443 is settled before the general rule: "skip" goes out plain, "allow" falls
  // through to the choice below, and any other setting rejects the flow.
  if (udp && target.port == 443) {
    if (m.udp443 == "skip") return MuxRoute::Plain;
    if (m.udp443 != "allow") return MuxRoute::Reject;
  }
  // TCP, and UDP without an XUDP manager, follow the general multiplexer. UDP with an XUDP manager
  // follows that one alone: if it is disabled the flow goes plain, even when the general one is
  // enabled.
  if (!udp || !m.hasXudp) return m.muxEnabled ? MuxRoute::Mux : MuxRoute::Plain;
  return m.xudpEnabled ? MuxRoute::Xudp : MuxRoute::Plain;
}

// Negative means 0 streams, 0 means the default of 8, and a positive number is used as given.
MuxManager::MuxManager(int32_t concurrency) : streams_(concurrency < 0 ? 0 : concurrency == 0 ? 8 : concurrency) {}

// Local address --------------------------------------------------------------------------------

net::Address RandomAddressInNetwork(const net::Address& base, int prefix) {
  // The base has to be an IP address; its length, 4 or 16 bytes, sets the upper limit for the
  // prefix.
  auto ip = base.IP();
  const int bits = static_cast<int>(ip.size()) * 8;
  prefix = std::clamp(prefix, 0, bits);
  std::array<uint8_t, 16> out{};
  std::array<uint8_t, 16> rnd{};
  RAND_bytes(rnd.data(), static_cast<int>(ip.size()));
  // The network's first address plus a random host part: the host bits of the first address are
  // zero, so the sum is the network bits followed by random host bits (uniform, no carry).
  for (size_t i = 0; i < ip.size(); ++i) {
    // Number of network bits in this byte. For an IPv4 prefix of 20 the four bytes keep 8, 8, 4
    // and 0 bits, giving the masks FF, FF, F0 and 00; a third byte of 32 thus ends up between 32
    // and 47.
    int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    out[i] = static_cast<uint8_t>((ip[i] & mask) | (rnd[i] & ~mask));
  }
  if (ip.size() == 4) return net::Address::IPv4({out[0], out[1], out[2], out[3]});
  return net::Address::IPv6(out);
}

void SetOutboundGateway(const Context& ctx, session::Outbound& record, const conf::SenderConfig* sender,
                        const transport::internet::MemoryStreamConfig* stream) {
  // A gateway chosen earlier stands. The next two tests leave the record alone when the connection
  // goes through another outbound, by chain tag or by dialer proxy, because the local address then
  // belongs to that hop.
  if (record.HasGateway || !sender || !sender->Via) return;
  if (sender->ProxySettings && !sender->ProxySettings->Tag.empty()) return;
  if (stream && stream->SocketSettings && !stream->SocketSettings->DialerProxy.empty()) return;
  const net::Address& via = *sender->Via;
  if (!sender->ViaCidr.empty() && via.IsIP()) {
    int prefix = 0;
    auto [p, ec] = std::from_chars(sender->ViaCidr.data(), sender->ViaCidr.data() + sender->ViaCidr.size(), prefix);
    // The whole text has to be a number: "24x" is refused just like "abc". The flow goes on
    // without a gateway from this setting.
    if (ec != std::errc() || p != sender->ViaCidr.data() + sender->ViaCidr.size()) {
      log::LogWarning(ctx, kComponent, "invalid sendThrough prefix length: ", sender->ViaCidr);
      return;
    }
    record.Gateway = RandomAddressInNetwork(via, prefix);
    record.HasGateway = true;
    return;
  }
  // These two words arrive as domain addresses and stand for an address of the inbound connection:
  // the local one it came in on, or the source of the client.
  if (via.IsDomain() && (via.Domain() == "origin" || via.Domain() == "srcip")) {
    auto in = session::InboundFromContext(ctx);
    if (!in) return;
    bool origin = via.Domain() == "origin";
    const net::Address& a = origin ? in->Local.address : in->Source.address;
    const net::Destination& d = origin ? in->Local : in->Source;
    // Without a valid IP on the inbound record no gateway is set.
    if (!d.IsValid() || !a.IsIP()) return;
    log::LogDebug(ctx, kComponent, origin ? "use inbound local ip as sendthrough: " : "use inbound source ip as sendthrough: ",
                  a.String());
    record.Gateway = a;
    record.HasGateway = true;
    return;
  }
  record.Gateway = via;
  record.HasGateway = true;
}

// Handler --------------------------------------------------------------------------------------

std::shared_ptr<core::outbound::Handler> HandlerFromCreationContext(const Context& ctx) {
  // Null outside a creation context, and also once the handler is gone, since the context holds it
  // weakly.
  auto v = ctx.Value<CreationValue>();
  return v ? v->handler.lock() : nullptr;
}

transport::internet::MemoryStreamConfigPtr StreamSettingsFromCreationContext(const Context& ctx) {
  auto v = ctx.Value<CreationValue>();
  return v ? v->stream : nullptr;
}

std::string NextHopOf(const core::outbound::Handler& h) {
  // Kept in a local so that the settings outlive the raw pointer taken from them below.
  auto settings = h.SenderSettings();
  auto* s = dynamic_cast<const conf::SenderConfig*>(settings.get());
  if (!s) return {};
  // The chain tag wins over the dialer proxy, so a handler has at most one next hop and a chain is
  // a single line. Settings that cannot be read count as having none.
  if (s->ProxySettings && !s->ProxySettings->Tag.empty()) return s->ProxySettings->Tag;
  auto stream = transport::internet::ToMemoryStreamConfig(s->StreamSettings);
  if (stream && *stream && (*stream)->SocketSettings) return (*stream)->SocketSettings->DialerProxy;
  return {};
}

std::string Handler::ChainTag() const {
  return sender_ && sender_->ProxySettings ? sender_->ProxySettings->Tag : std::string();
}

Result<std::shared_ptr<Handler>> Handler::New(const Context& ctx, const core::OutboundHandlerConfig& config) {
  std::shared_ptr<Handler> h(new Handler());
  h->tag_ = config.Tag;
  h->proxyConfig_ = config.ProxySettings;

  auto instance = core::FromContext(ctx);
  // Without an instance in the context the handler still works, but has no traffic counters and no
  // manager to find chained handlers with.
  if (instance) {
    h->manager_ = instance->GetFeature<core::outbound::Manager>();
    auto stats = instance->GetFeature<core::stats::Manager>();
    auto policy = instance->GetFeature<core::policy::Manager>();
    if (stats && policy && !h->tag_.empty()) {
      auto sys = policy->ForSystem();
      // For the tag "proxy" the counters are named "outbound>>>proxy>>>traffic>>>uplink" and the
      // same with "downlink". An untagged handler has no name to count under, and a counter that
      // cannot be registered stays null, which WrapCounters allows for.
      std::string prefix = "outbound>>>" + h->tag_ + ">>>traffic>>>";
      if (sys.Stats.OutboundUplink)
        if (auto c = stats->RegisterCounter(prefix + "uplink"); c.ok()) h->uplink_ = *c;
      if (sys.Stats.OutboundDownlink)
        if (auto c = stats->RegisterCounter(prefix + "downlink"); c.ok()) h->downlink_ = *c;
    }
  }

  if (config.SenderSettings) {
    h->sender_ = dynamic_cast<const conf::SenderConfig*>(config.SenderSettings.get());
    if (!h->sender_) return Error::New(kComponent, "settings is not SenderConfig");
    // sender_ is a plain pointer into this message, so the message has to be kept as long as the
    // handler.
    h->senderMessage_ = config.SenderSettings;
    auto ss = transport::internet::ToMemoryStreamConfig(h->sender_->StreamSettings);
    if (!ss) return Error::New(kComponent, "failed to parse stream settings").Base(ss.error()).AtWarning();
    h->streamSettings_ = *ss;
  } else {
    // Default settings instead of null, so the protocol and Dial get a usable object either way.
    h->streamSettings_ = std::make_shared<const transport::internet::MemoryStreamConfig>();
  }

  if (!config.ProxySettings) return Error::New(kComponent, "not an outbound handler");
  // Built after the stream settings are final, because the protocol may read both values while it
  // is being created.
  Context pctx = ctx.With(std::make_shared<CreationValue>(CreationValue{h, h->streamSettings_}));
  auto object = core::CreateObjectWithContext(pctx, *config.ProxySettings);
  if (!object) return object.error();
  h->proxy_ = std::dynamic_pointer_cast<core::outbound::Proxy>(*object);
  if (!h->proxy_) return Error::New(kComponent, "not an outbound handler");

  if (h->sender_ && h->sender_->MultiplexSettings && h->sender_->MultiplexSettings->Enabled) {
    const auto& m = *h->sender_->MultiplexSettings;
    h->mux_ = std::make_unique<MuxManager>(m.Concurrency);
    // An XUDP concurrency of 0 creates no separate manager, and UDP then shares the general one. A
    // negative value does create one, with 0 streams, so UDP is kept apart from it.
    if (m.XudpConcurrency != 0) h->xudp_ = std::make_unique<MuxManager>(m.XudpConcurrency);
    h->udp443_ = m.XudpProxyUDP443;
  }
  return h;
}

Result<void> Handler::Close() {
  mux_.reset();
  xudp_.reset();
  // An outbound protocol need not be closable; only one that is also a Feature has its Close
  // called.
  if (auto closable = std::dynamic_pointer_cast<core::Feature>(proxy_)) return closable->Close();
  return {};
}

stream::StreamPtr Handler::WrapCounters(stream::StreamPtr conn) const {
  // With no counter registered the stream is handed back as it is, without a layer around it.
  if (!uplink_ && !downlink_) return conn;
  // Bytes written are uplink, bytes read downlink.
  return std::make_unique<core::stats::CountingStream>(std::move(conn), uplink_, downlink_);
}

Task<void> Handler::Dispatch(Context ctx, pipe::Link link) {
  auto self = shared_from_this();  // the flow keeps its handler alive
  auto ob = CurrentOutbound(ctx);
  auto content = session::ContentFromContext(ctx);

  // Resolution needs a strategy other than AsIs and a domain as target, and is skipped when the
  // content record forbids DNS for this flow.
  if (ob && sender_ && sender_->Strategy != TargetStrategy::AsIs && ob->Target.address.IsDomain() &&
      !(content && content->SkipDNSResolve)) {
    TargetStrategy strategy = StrategyForTarget(sender_->Strategy, ob->Target, ob->OriginalTarget);
    std::string domain = ob->Target.address.Domain();
    std::optional<net::Address> local;
    if (ob->HasGateway) local = ob->Gateway;
    auto ips = co_await transport::internet::LookupForIP(domain, ToDomainStrategy(strategy), local);
    if (!ips) {
      log::LogInfoInner(ctx, kComponent, ips.error(), "failed to resolve ip for target ", domain);
      // A forcing strategy ends the flow here. The others keep the domain in the target and carry
      // on.
      if (IsForceStrategy(strategy)) {
        session::SubmitOutboundErrorToOriginator(
            ctx, Error::New(kComponent, "failed to resolve ip for target ", domain).Base(ips.error()));
        InterruptBoth(link);
        co_return;
      }
    } else {
      // One of several addresses is picked at random, which spreads flows over them.
      size_t pick = ips->size() > 1 ? RandomU64() % ips->size() : 0;
      // Written into the shared record, so everything that reads the target later sees the address
      // instead of the domain.
      ob->Target.address = (*ips)[pick];
      log::LogInfo(ctx, kComponent, "target: ", domain, " resolved to: ", ob->Target.address.String());
    }
  }

  // Has to follow the resolution, which may just have changed the target. The two wrappers are
  // mirror images: outgoing datagrams are moved from the original address to the target, and
  // replies from the target back to the original, so the client sees answers from the address it
  // wrote to.
  if (ob && ob->Target.network == net::Network::UDP && ob->OriginalTarget.IsValid() && ob->OriginalTarget != ob->Target) {
    link.Reader = std::make_unique<ReaddressReader>(std::move(link.Reader), ob->OriginalTarget, ob->Target);
    link.Writer = std::make_unique<ReaddressWriter>(std::move(link.Writer), ob->Target, ob->OriginalTarget);
  }

  net::Destination target = ob ? ob->Target : net::Destination{};
  MuxState mux{mux_ != nullptr, mux_ && mux_->Enabled(), xudp_ != nullptr, xudp_ && xudp_->Enabled(), udp443_};
  MuxRoute route = ChooseMuxRoute(mux, target);
  if (route == MuxRoute::Reject || route == MuxRoute::Mux || route == MuxRoute::Xudp) {
    // Only the rejection can be reached: the multiplexing managers report themselves disabled.
    Error cause = route == MuxRoute::Reject ? Error::New(kComponent, "XUDP rejected UDP/443 traffic").AtInfo()
                                            : Error::New(kComponent, "multiplexing client not available");
    Error e = Error::New(kComponent, "failed to process mux outbound traffic").Base(cause);
    // Reported before the link is interrupted, so that the originator has the reason by the time
    // its pipe breaks.
    session::SubmitOutboundErrorToOriginator(ctx, e);
    log::LogWithContext(ctx, Severity::Info, e);
    InterruptBoth(link);
    co_return;
  }

  auto result = co_await proxy_->Process(ctx, link, *this);
  Outcome outcome = ClassifyOutcome(result ? Error() : result.error());
  if (outcome.failed) {
    Error e = Error::New(kComponent, "failed to process outbound traffic").Base(result.error());
    session::SubmitOutboundErrorToOriginator(ctx, e);
    log::LogWithContext(ctx, Severity::Info, e);
    // Interrupted rather than closed, so that the inbound side does not take a cut-off reply for a
    // complete one.
    link.Writer->Interrupt();
  } else {
    // An outbound that ended without a failure and never dialed (one that serves the flow
    // itself) still lets its originator go on.
    session::SubmitOutboundDialedToOriginator(ctx);
    if (outcome.writer == WriterEnd::Interrupt) {
      link.Writer->Interrupt();
    } else {
      (void)link.Writer->Close();
    }
  }
  // Done after success and failure alike: the protocol no longer reads, so an inbound side still
  // writing must not be left waiting.
  link.Reader->Interrupt();
}

namespace {
// Takes its arguments by value: it runs detached, and its frame keeps the handler, context and
// link alive until the chained flow ends.
Task<void> RunChained(core::outbound::HandlerPtr h, Context ctx, pipe::Link link) {
  co_await h->Dispatch(std::move(ctx), std::move(link));
}
}  // namespace

Task<Result<stream::StreamPtr>> Handler::DialChained(Context ctx, net::Destination dest, const std::string& tag) {
  // The manager is held weakly, so it may be gone; that is treated like an unknown tag. This is
  // also where a chain to a tag that does not exist fails.
  auto manager = manager_.lock();
  core::outbound::HandlerPtr next = manager ? manager->GetHandler(tag) : nullptr;
  if (!next) {
    Error e = Error::New(kComponent, "failed to get outbound handler with tag: ", tag).AtError();
    log::LogWithContext(ctx, Severity::Error, e);
    co_return e;
  }
  log::LogDebug(ctx, kComponent, "proxying to ", tag, " for dest ", dest.String());

  auto obs = std::make_shared<session::Outbounds>();
  // The list is copied before it grows, so the current flow keeps its own last record. The
  // appended one becomes the current record for the next handler only.
  if (auto cur = session::OutboundsFromContext(ctx)) *obs = *cur;
  auto record = std::make_shared<session::Outbound>();
  record->Target = dest;
  record->Tag = tag;
  obs->push_back(record);
  Context chained = session::ContextWithOutbounds(ctx, obs);

  auto opt = pipe::OptionsFromContext(ctx);
  // Two one-way pipes form the connection. The protocol writes to upW and the chained handler
  // reads upR; the chained handler writes to downW and the protocol reads downR.
  auto [upR, upW] = pipe::New(opt);
  auto [downR, downW] = pipe::New(opt);
  pipe::Link link{std::move(upR), std::move(downW)};
  auto ex = co_await asio::this_coro::executor;
  // Not awaited, because the chained flow has to run alongside the protocol that uses this
  // connection. Its end is seen through the pipes.
  asio::co_spawn(ex, RunChained(next, chained, std::move(link)), asio::detached);

  // The protocol's connection writes into the chained handler's uplink and reads its downlink.
  stream::StreamPtr conn = std::make_unique<transport::internet::LinkStream>(
      ex, std::move(downR), std::move(upW), dest, dest.network == net::Network::UDP);
  // The transport's own dialing is bypassed on this path, so this handler's TLS is laid over the
  // pipes here.
  if (streamSettings_ && streamSettings_->SecurityType == "tls" && streamSettings_->SecuritySettings) {
    // Through the security layer registry: the handshake gets its deadline and ends with the flow.
    auto secured = co_await transport::internet::SecureClient(std::move(conn), "tls", streamSettings_->SecuritySettings,
                                                              ctx, dest);
    if (!secured) co_return secured.error();
    conn = std::move(*secured);
  }
  // The counters go on the outside, so they count the protocol's bytes before TLS adds its own.
  co_return WrapCounters(std::move(conn));
}

Task<Result<stream::StreamPtr>> Handler::Dial(Context ctx, net::Destination dest) {
  // A chain tag is looked at first: the next handler makes the real connection, and the gateway is
  // then not set here.
  std::string chain = ChainTag();
  if (!chain.empty()) co_return co_await DialChained(std::move(ctx), std::move(dest), chain);

  auto ob = CurrentOutbound(ctx);
  // Has to come before the dial: the chosen local address is stored only in the record, which the
  // transport can reach through ctx.
  if (ob && sender_ && sender_->Via) SetOutboundGateway(ctx, *ob, sender_, streamSettings_.get());
  auto conn = co_await transport::internet::Dial(ctx, dest, streamSettings_);
  if (!conn) co_return conn.error();
  // Sent only after the dial has succeeded; a failed one returns above and is reported by Dispatch
  // if the protocol passes the error on.
  session::SubmitOutboundDialedToOriginator(ctx);
  stream::StreamPtr wrapped = WrapCounters(std::move(*conn));
  // Not an owning pointer: it is valid only as long as the caller keeps the returned stream.
  // Returning the stream moves the owner, not the object.
  if (ob) ob->Conn = wrapped.get();
  co_return wrapped;
}

// Manager --------------------------------------------------------------------------------------

void Manager::ClearCache() {
  // The cache has a mutex of its own because Select writes to it while holding access_ only in
  // shared mode. Where both are held, access_ is taken first.
  std::lock_guard lock(cacheMu_);
  tagsCache_.clear();
}

Result<void> Manager::CheckChainLocked(const core::outbound::Handler& start) const {
  // The caller holds access_. The walk follows next hops and stops at the first tag seen before:
  // with a to b and b to a the path is a, b, and the error reads "a -> b -> a". An untagged start
  // adds an empty entry, which cannot match because the loop runs only for non-empty tags.
  std::vector<std::string> path{start.Tag()};
  std::string next = NextHopOf(start);
  while (!next.empty()) {
    if (std::find(path.begin(), path.end(), next) != path.end()) {
      std::string text;
      for (const auto& t : path) text += t + " -> ";
      return Error::New(kComponent, "outbound chain forms a cycle: ", text, next).AtError();
    }
    path.push_back(next);
    auto it = taggedHandler_.find(next);
    if (it == taggedHandler_.end()) break;  // a missing tag fails at dial time
    next = NextHopOf(*it->second);
  }
  return {};
}

Result<void> Manager::AddHandler(const Context& ctx, core::outbound::HandlerPtr handler) {
  std::unique_lock lock(access_);
  ClearCache();
  std::string tag = handler->Tag();
  // The tag is checked before the handler may become the default: a refused handler must not
  // stay behind as the default outbound.
  if (!tag.empty() && taggedHandler_.contains(tag)) return Error::New(kComponent, "existing tag found: ", tag);
  // Before Start the chain check is left to Start, since later handlers may still be missing. Once
  // running it is made here, and a handler that closes a cycle is taken out again before it can
  // become the default or start.
  if (running_ && !tag.empty()) {
    taggedHandler_.emplace(tag, handler);
    if (auto r = CheckChainLocked(*handler); !r.ok()) {
      taggedHandler_.erase(tag);
      return r;
    }
  } else if (!tag.empty()) {
    taggedHandler_.emplace(tag, handler);
  } else {
    untaggedHandlers_.push_back(handler);
  }
  // The first handler accepted becomes the default, tagged or not.
  if (!defaultHandler_) defaultHandler_ = handler;
  // Runs under the exclusive lock, so a handler must not look up others through this manager from
  // its Start.
  if (running_) return handler->Start();
  return {};
}

core::outbound::HandlerPtr Manager::GetHandler(std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = taggedHandler_.find(tag);
  return it == taggedHandler_.end() ? nullptr : it->second;
}

core::outbound::HandlerPtr Manager::GetDefaultHandler() {
  std::shared_lock lock(access_);
  return defaultHandler_;
}

std::vector<core::outbound::HandlerPtr> Manager::ListHandlers(const Context&) {
  std::shared_lock lock(access_);
  std::vector<core::outbound::HandlerPtr> out = untaggedHandlers_;
  for (const auto& [tag, h] : taggedHandler_) out.push_back(h);
  return out;
}

Result<void> Manager::RemoveHandler(const Context&, std::string_view tag) {
  if (tag.empty()) return ErrNoClue();
  std::unique_lock lock(access_);
  ClearCache();
  // Flows already running hold their own reference to the handler and carry on with it.
  if (auto it = taggedHandler_.find(tag); it != taggedHandler_.end()) taggedHandler_.erase(it);
  // No other handler is promoted: there is no default until the next AddHandler, whose handler
  // then takes the place.
  if (defaultHandler_ && defaultHandler_->Tag() == tag) defaultHandler_.reset();
  return {};
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& selectors) {
  std::string key;
  for (size_t i = 0; i < selectors.size(); ++i) key += (i ? "," : "") + selectors[i];
  {
    // Released before access_ is taken below. Holding it across would reverse the order used by
    // AddHandler and could deadlock.
    std::lock_guard lock(cacheMu_);
    if (auto it = tagsCache_.find(key); it != tagsCache_.end()) return it->second;
  }
  std::shared_lock lock(access_);
  std::vector<std::string> tags;
  for (const auto& [tag, h] : taggedHandler_) {
    for (const auto& s : selectors) {
      // A selector is a prefix: "proxy" selects "proxy-1" and "proxy-2". The break keeps a tag
      // that matches several selectors from being listed twice.
      if (tag.starts_with(s)) {
        tags.push_back(tag);
        break;
      }
    }
  }
  std::sort(tags.begin(), tags.end());
  // Stored while access_ is still held, so no handler can be added or removed between building the
  // list and caching it, which would leave an outdated entry behind.
  std::lock_guard cl(cacheMu_);
  tagsCache_[key] = tags;
  return tags;
}

Result<void> Manager::Start() {
  std::unique_lock lock(access_);
  // Chains (proxySettings.tag and dialerProxy hops) are checked once every configured handler is
  // present: a cycle would send each dial round the loop for ever.
  for (const auto& [tag, h] : taggedHandler_) KH_TRY(CheckChainLocked(*h));
  for (const auto& h : untaggedHandlers_) KH_TRY(CheckChainLocked(*h));
  // Set only after every chain has passed, so a cycle leaves the manager stopped with no handler
  // started.
  running_ = true;
  for (const auto& [tag, h] : taggedHandler_) KH_TRY(h->Start());
  for (const auto& h : untaggedHandlers_) KH_TRY(h->Start());
  return {};
}

Result<void> Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  // All handlers are closed even when some fail, and their errors are returned together.
  std::vector<Error> errs;
  for (const auto& [tag, h] : taggedHandler_) errs.push_back(h->Close().error());
  for (const auto& h : untaggedHandlers_) errs.push_back(h->Close().error());
  Error e = Combine(std::move(errs));
  if (e) return e;
  return {};
}

}  // namespace kh::app::proxyman
