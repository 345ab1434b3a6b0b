/*
 * Takes a flow with its destination, optionally sniffs the first bytes for a protocol and domain,
 * and hands the flow to an outbound handler. Dispatch creates a link pair and starts the work as a
 * detached task, while DispatchLink works on the caller's link and waits for the end. Both call
 * Prepare first and then go through SniffAndRoute to RoutedDispatch. The steps share the session
 * records in the context: sniffing changes the current outbound's target, and routing reads the
 * same session afterwards. Readers are stacked on the link so that bytes consumed by sniffing, or
 * by a read that timed out, still reach the handler.
 */
#include "core/app/dispatcher/dispatcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include "core/common/log/log.h"
#include "core/common/signal/notifier.h"
#include "core/core/config.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/infra/conf/handler.h"

namespace kh::app::dispatcher {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kComponent = "app/dispatcher";

Error ErrUnknownContent() { return Error::New(kComponent, "unknown content"); }
Error ErrSniffTimeout() { return Error::New(kComponent, "timeout on sniffing"); }

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The last entry of the session's list is the current outbound. Prepare makes sure there is one
// before a flow is sniffed or routed.
std::shared_ptr<session::Outbound> CurrentOutbound(const Context& ctx) {
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty()) return nullptr;
  return obs->back();
}

// Adds the bytes written to a traffic counter.
class CountingWriter final : public buf::Writer {
 public:
  CountingWriter(std::unique_ptr<buf::Writer> inner, std::shared_ptr<core::stats::Counter> c)
      : inner_(std::move(inner)), counter_(std::move(c)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // The length has to be taken before mb is moved into the inner writer, so the count covers
    // bytes handed over, whether or not the write then succeeds.
    counter_->Add(buf::Len(mb));
    co_return co_await inner_->WriteMultiBuffer(std::move(mb));
  }
  Result<void> Close() override { return inner_->Close(); }
  void Interrupt() override { inner_->Interrupt(); }
  Task<bool> Drain() override { return inner_->Drain(); }

 private:
  std::unique_ptr<buf::Writer> inner_;
  std::shared_ptr<core::stats::Counter> counter_;
};

// Adds the bytes a reader delivers to a traffic counter.
class CountingReader final : public buf::TimeoutReader {
 public:
  CountingReader(std::unique_ptr<buf::TimeoutReader> inner, std::shared_ptr<core::stats::Counter> c)
      : inner_(std::move(inner)), counter_(std::move(c)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto r = co_await inner_->ReadMultiBuffer();
    if (r) counter_->Add(buf::Len(*r));
    co_return r;
  }
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override {
    auto r = co_await inner_->ReadMultiBufferTimeout(d);
    // A successful read that timed out with an empty buffer adds zero, and a failed read adds
    // nothing.
    if (r) counter_->Add(buf::Len(*r));
    co_return r;
  }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  std::unique_ptr<buf::TimeoutReader> inner_;
  std::shared_ptr<core::stats::Counter> counter_;
};

// One sniffer of a flow's sniffer set.
struct Sniffer {
  // Payload sniffers get the bytes cached so far and may run several times; Metadata sniffers get
  // an empty span and run before anything is read.
  enum class Kind { Payload, Metadata };
  Kind kind;
  bool tcp;  // runs for TCP flows
  bool udp;  // runs for UDP flows
  std::function<sniff::SniffOutcome(std::span<const uint8_t>)> run;
};

// Passes errors through unchanged, because SniffFlow decides by the kind of error whether a
// sniffer stays in the set.
sniff::SniffOutcome Wrap(Result<sniff::ContentResult> r) {
  if (!r) return r.error();
  return std::shared_ptr<const sniff::SniffResult>(std::make_shared<sniff::ContentResult>(std::move(*r)));
}

// The order of the set is the order of trial, and the first payload hit wins, so the fake DNS
// sniffer goes before the plain protocol ones. The lambdas keep the raw engine pointer, so the
// engine must outlive the set.
std::vector<Sniffer> BuildSniffers(const Context& ctx, const sniff::FakeDNSEngine* engine) {
  std::vector<Sniffer> set;
  // Looked up at each run instead of captured once, so a sniffer sees the outbound's target as it
  // is then.
  auto target = [ctx] {
    auto ob = CurrentOutbound(ctx);
    return ob ? ob->Target : net::Destination{};
  };
  if (engine) {
    set.push_back({Sniffer::Kind::Payload, true, true, [ctx, engine, target](std::span<const uint8_t> b) {
                     return sniff::SniffFakeDNSThenOthers(ctx, *engine, target(), b);
                   }});
  }
  set.push_back({Sniffer::Kind::Payload, true, false, [ctx](std::span<const uint8_t> b) {
                   auto content = session::ContentFromContext(ctx);
                   // HTTP attributes are collected only while the content has none, so attributes
                   // set earlier are not mixed with sniffed ones.
                   sniff::Attributes* attrs = content && content->Attributes.empty() ? &content->Attributes : nullptr;
                   return Wrap(sniff::SniffHTTP(b, attrs));
                 }});
  set.push_back({Sniffer::Kind::Payload, true, false, [](std::span<const uint8_t> b) { return Wrap(sniff::SniffTLS(b)); }});
  set.push_back(
      {Sniffer::Kind::Payload, true, false, [](std::span<const uint8_t> b) { return Wrap(sniff::SniffBitTorrent(b)); }});
  set.push_back({Sniffer::Kind::Payload, false, true, [](std::span<const uint8_t> b) { return Wrap(sniff::SniffQUIC(b)); }});
  set.push_back({Sniffer::Kind::Payload, false, true, [](std::span<const uint8_t> b) { return Wrap(sniff::SniffUTP(b)); }});
  if (engine) {
    set.push_back({Sniffer::Kind::Metadata, true, true, [ctx, engine, target](std::span<const uint8_t>) {
                     return Wrap(sniff::SniffFakeDNS(ctx, *engine, target()));
                   }});
  }
  return set;
}

bool RunsFor(const Sniffer& s, net::Network n) {
  if (n == net::Network::TCP) return s.tcp;
  if (n == net::Network::UDP) return s.udp;
  return false;
}

}  // namespace

// CachedReader ----------------------------------------------------------------------------------

Task<Result<void>> CachedReader::Cache(buf::Buffer& b, buf::Duration timeout) {
  // The lock is taken only after the read has finished, since a std::mutex must not be held while
  // a coroutine is suspended and may resume on another thread.
  auto r = co_await inner_->ReadMultiBufferTimeout(timeout);
  std::lock_guard lock(mu_);
  if (r) buf::MergeMulti(cache_, std::move(*r));
  b.Clear();
  // b is refilled from the start of the cache each time: after reads of 300 and 200 bytes it holds
  // all 500, if they fit. The bytes are copied and stay cached for the later real reads.
  if (!buf::IsEmpty(cache_)) b.Commit(static_cast<int32_t>(buf::Copy(cache_, b.FreeSpace())));
  if (!r) co_return r.error();
  co_return Ok();
}

// Hands out the whole cache once. Both read methods ask here first, so sniffed bytes come before
// fresh ones and the order of the stream is kept.
std::optional<buf::MultiBuffer> CachedReader::TakeCache() {
  std::lock_guard lock(mu_);
  if (buf::IsEmpty(cache_)) return std::nullopt;
  return std::exchange(cache_, {});
}

Task<Result<buf::MultiBuffer>> CachedReader::ReadMultiBuffer() {
  if (auto c = TakeCache()) co_return std::move(*c);
  co_return co_await inner_->ReadMultiBuffer();
}

Task<Result<buf::MultiBuffer>> CachedReader::ReadMultiBufferTimeout(buf::Duration d) {
  if (auto c = TakeCache()) co_return std::move(*c);
  co_return co_await inner_->ReadMultiBufferTimeout(d);
}

void CachedReader::Interrupt() {
  {
    // The inner scope releases the lock before the inner reader is interrupted. Cached bytes are
    // dropped, so later reads go straight to that reader.
    std::lock_guard lock(mu_);
    cache_.clear();
  }
  inner_->Interrupt();
}

// TimedReader -----------------------------------------------------------------------------------

struct TimedReader::State {
  std::unique_ptr<buf::TimeoutReader> inner;
  std::mutex mu;
  // True from the start of a background read until its result is taken, which keeps a second read
  // of `inner` from being started beside it.
  bool running = false;
  std::optional<Result<buf::MultiBuffer>> result;
  signal::Notifier done;

  std::optional<Result<buf::MultiBuffer>> Take() {
    std::lock_guard lock(mu);
    if (!result) return std::nullopt;
    // Cleared together with handing out the result, so the next call may read from `inner` again.
    running = false;
    return std::exchange(result, std::nullopt);
  }
};

namespace {
Task<void> BackgroundRead(std::shared_ptr<TimedReader::State> s);
}

TimedReader::TimedReader(std::unique_ptr<buf::TimeoutReader> inner) : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
}

TimedReader::~TimedReader() = default;

namespace {
// Owns the state by shared pointer, so the inner reader stays alive even if the TimedReader is
// destroyed while the read is pending.
Task<void> BackgroundRead(std::shared_ptr<TimedReader::State> s) {
  auto r = co_await s->inner->ReadMultiBuffer();
  {
    std::lock_guard lock(s->mu);
    s->result = std::move(r);
  }
  // Signalled after the result is stored, so a woken waiter finds it in Take.
  s->done.Signal();
}
}  // namespace

Task<Result<buf::MultiBuffer>> TimedReader::ReadMultiBuffer() {
  // A read that outlived an earlier timeout may have finished meanwhile; its data is older than
  // anything still to be read and must come first.
  if (auto r = state_->Take()) co_return std::move(*r);
  bool running;
  {
    std::lock_guard lock(state_->mu);
    running = state_->running;
  }
  if (!running) co_return co_await state_->inner->ReadMultiBuffer();
  // A background read is in flight, and reading beside it could reorder or split the data, so this
  // waits for its result. A wakeup without a result just waits again.
  for (;;) {
    auto w = co_await state_->done.Wait();
    if (auto r = state_->Take()) co_return std::move(*r);
    if (!w) co_return w.error();
  }
}

Task<Result<buf::MultiBuffer>> TimedReader::ReadMultiBufferTimeout(buf::Duration d) {
  using namespace asio::experimental::awaitable_operators;
  // A timeout ends the wait, not the read: the background read goes on and its result goes to a
  // later call, so no bytes are lost.
  if (auto r = state_->Take()) co_return std::move(*r);
  auto ex = co_await asio::this_coro::executor;
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->running) start = state_->running = true;
  }
  if (start) asio::co_spawn(ex, BackgroundRead(state_), asio::detached);
  // Created once outside the loop, so a wakeup without a result does not extend the deadline.
  asio::steady_timer timer(ex, d);
  for (;;) {
    auto which = co_await (state_->done.Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Checked before the reason for waking, so a result that arrives just as the timer fires is
    // still delivered.
    if (auto r = state_->Take()) co_return std::move(*r);
    // Index 1 is the timer. A timeout is reported as success with an empty buffer, which callers
    // can tell from a failed read.
    if (which.index() == 1) co_return buf::MultiBuffer{};
    if (!std::get<0>(which)) co_return std::get<0>(which).error();
  }
}

void TimedReader::Interrupt() { state_->inner->Interrupt(); }

// Sniffing --------------------------------------------------------------------------------------

Task<sniff::SniffOutcome> SniffFlow(Context ctx, CachedReader& reader, bool metadataOnly, net::Network network,
                                    const sniff::FakeDNSEngine* engine) {
  // Works in two stages: metadata sniffers run once without reading, then payload sniffers run on
  // a growing prefix of the flow until one hits, all are ruled out, or time or attempts run out.
  buf::Buffer buffer = buf::Buffer::NewWithSize(kSniffBufferSize - 1);
  std::vector<Sniffer> set = BuildSniffers(ctx, engine);

  // Metadata pass.
  std::shared_ptr<const sniff::SniffResult> metaResult;
  Error metaErr = ErrNoClue();
  {
    std::vector<Sniffer> kept;
    for (auto& s : set) {
      if (s.kind == Sniffer::Kind::Payload) {
        kept.push_back(std::move(s));
        continue;
      }
      // One metadata result is enough, so the remaining metadata sniffers are not run.
      if (metaResult) {
        kept.push_back(std::move(s));
        continue;
      }
      auto r = s.run({});
      if (r) {
        metaResult = *r;
      } else if (sniff::IsNoClue(r.error())) {
        // "No clue" keeps the sniffer; another error drops it from the set.
        kept.push_back(std::move(s));
      }
    }
    set = std::move(kept);
    if (!metaResult && set.empty()) metaErr = ErrUnknownContent();
  }
  // Returns before the reader is touched, so a metadata-only flow is routed without waiting for
  // its first bytes.
  if (metadataOnly) {
    if (metaResult) co_return metaResult;
    co_return metaErr;
  }

  // Content passes.
  sniff::SniffOutcome content = ErrSniffTimeout();
  // Shared by all rounds: each read may use what is left, and its waiting time is deducted. With
  // 200 ms left, a read that takes 50 ms leaves 150 ms for the next round.
  auto budget = std::chrono::duration_cast<buf::Duration>(kSniffBudget);
  int attempts = 0;
  for (;;) {
    if (ctx.Done()) {
      content = ctx.Err();
      break;
    }
    auto start = Clock::now();
    auto cached = co_await reader.Cache(buffer, budget);
    auto waited = Clock::now() - start;
    if (!cached) {
      content = cached.error();
      break;
    }
    bool needMore = false;
    bool found = false;
    if (!buffer.IsEmpty()) {
      std::vector<Sniffer> kept;
      for (size_t i = 0; i < set.size(); ++i) {
        auto& s = set[i];
        // Kept although it cannot run here; the check below counts only payload sniffers of this
        // network, so it does not prolong the loop.
        if (s.kind != Sniffer::Kind::Payload || !RunsFor(s, network)) {
          kept.push_back(std::move(s));
          continue;
        }
        auto r = s.run(buffer.Bytes());
        if (r) {
          content = *r;
          found = true;
          break;
        }
        if (sniff::IsNeedMoreData(r.error())) {
          // This sniffer recognized the start of its protocol, so the others are discarded and the
          // next rounds run it alone.
          kept.clear();
          kept.push_back(std::move(s));
          needMore = true;
          break;
        }
        if (sniff::IsNoClue(r.error())) kept.push_back(std::move(s));
      }
      if (found) break;
      set = std::move(kept);
      // Once every payload sniffer for the network has ruled itself out, more bytes cannot help,
      // so the flow does not wait out the budget.
      bool anyForNetwork = std::any_of(set.begin(), set.end(), [&](const Sniffer& s) {
        return s.kind == Sniffer::Kind::Payload && RunsFor(s, network);
      });
      if (!anyForNetwork) {
        content = ErrUnknownContent();
        break;
      }
    }
    budget -= std::chrono::duration_cast<buf::Duration>(waited);
    // Rounds that need more data are free, so a long handshake can arrive in many reads within the
    // budget. Other rounds count, even with an empty buffer: two of them end the sniffing with the
    // timeout error.
    if (!needMore) ++attempts;
    if (attempts >= 2 || budget <= buf::Duration::zero()) {
      content = ErrSniffTimeout();
      break;
    }
  }

  // A metadata result survives a failed content stage; only without one does the content error
  // reach the caller.
  if (!content) {
    if (metaResult) co_return metaResult;
    co_return content.error();
  }
  if (metaResult) {
    sniff::ContentResult meta((*metaResult).Protocol(), (*metaResult).Domain());
    sniff::ContentResult body((*content)->Protocol(), (*content)->Domain());
    co_return std::shared_ptr<const sniff::SniffResult>(std::make_shared<sniff::CompositeResult>(meta, body));
  }
  co_return content;
}

std::string ProtocolForMatching(const sniff::SniffResult& result) {
  if (auto* c = dynamic_cast<const sniff::CompositeResult*>(&result)) return c->ProtocolForDomainResult();
  return result.Protocol();
}

// The exclusions are checked first and veto everything; after that, one matching entry in the
// protocol list is enough.
bool ShouldOverride(const Context& ctx, const sniff::SniffResult& result, const net::Destination& dest,
                    const session::SniffingRequest& request, const sniff::FakeDNSEngine* engine) {
  std::string domain = result.Domain();
  if (domain.empty()) return false;
  // Passed in lower case, so the exclusion does not depend on how the client spelled the name.
  if (request.ExcludeForDomain && request.ExcludeForDomain(Lower(domain))) return false;
  if (request.ExcludeForIP && dest.address.IsIP() && request.ExcludeForIP(dest.address)) return false;
  std::string protocol = ProtocolForMatching(result);
  auto* others = dynamic_cast<const sniff::DNSThenOthersSniffResult*>(&result);
  for (const auto& p : request.OverrideDestinationForProtocol) {
    // Prefixes match both ways: an entry "http" accepts a protocol "http1", and an entry
    // "fakedns+others" accepts "fakedns".
    if (protocol.starts_with(p) || std::string_view(p).starts_with(protocol)) return true;
    // The destination is a pool address but another sniffer supplied the domain. A fake DNS
    // address cannot be reached as such, so the "fakedns" entry accepts that domain too, except
    // for bittorrent.
    if (engine && p == "fakedns" && protocol != "bittorrent" && dest.address.IsIP() &&
        engine->IsIPInIPPool(dest.address)) {
      log::LogInfo(ctx, kComponent, "Using sniffer ", protocol, " since the fake DNS missed");
      return true;
    }
    if (others && others->IsProtoSubsetOf(p)) return true;
  }
  return false;
}

// DefaultDispatcher ---------------------------------------------------------------------------

void DefaultDispatcher::Init(std::shared_ptr<core::outbound::Manager> ohm, std::shared_ptr<core::routing::Router> router,
                             std::shared_ptr<core::policy::Manager> policy, std::shared_ptr<core::stats::Manager> stats) {
  ohm_ = std::move(ohm);
  router_ = std::move(router);
  policy_ = std::move(policy);
  stats_ = std::move(stats);
}

void DefaultDispatcher::SetFakeDNS(std::shared_ptr<FakeDNSEngineFeature> fakeDns) { fakeDns_ = std::move(fakeDns); }

// Guarantees an outbound entry and a content record, which the later steps dereference. Records
// already in the context are reused, so writing the target here is visible to other holders of the
// same list.
Context DefaultDispatcher::Prepare(const Context& in, const net::Destination& dest) const {
  Context ctx = in;
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs) {
    obs = std::make_shared<session::Outbounds>();
    ctx = session::ContextWithOutbounds(ctx, obs);
  }
  if (obs->empty()) obs->push_back(std::make_shared<session::Outbound>());
  obs->back()->OriginalTarget = dest;
  obs->back()->Target = dest;
  if (!session::ContentFromContext(ctx)) ctx = session::ContextWithContent(ctx, std::make_shared<session::Content>());
  return ctx;
}

// Returns null when the flow is not to be counted, and the callers then leave the link unwrapped.
// For user "u1" and "uplink" the counter is "user>>>u1>>>traffic>>>uplink", shared by all flows of
// that user.
std::shared_ptr<core::stats::Counter> DefaultDispatcher::UserCounter(const Context& ctx, std::string_view direction) const {
  auto in = session::InboundFromContext(ctx);
  if (!in || in->User.empty() || !stats_ || !policy_) return nullptr;
  auto p = policy_->ForLevel(0);
  bool wanted = direction == "uplink" ? p.Stats.UserUplink : p.Stats.UserDownlink;
  if (!wanted) return nullptr;
  std::string name = "user>>>" + in->User + ">>>traffic>>>" + std::string(direction);
  if (auto c = stats_->GetCounter(name)) return c;
  auto c = stats_->RegisterCounter(name);
  return c ? *c : nullptr;
}

Result<pipe::Link> DefaultDispatcher::Dispatch(Context ctx, net::Destination dest) {
  if (!dest.IsValid()) return Error::New(kComponent, "Dispatcher: Invalid destination.").AtError();
  ctx = Prepare(ctx, dest);
  auto [inbound, outbound] = pipe::NewLinkPair(pipe::OptionsFromContext(ctx));
  // Uplink is what the caller writes into its end, downlink what the handler writes into the
  // other, so each direction is counted on its writer.
  if (auto up = UserCounter(ctx, "uplink")) inbound.Writer = std::make_unique<CountingWriter>(std::move(inbound.Writer), up);
  if (auto down = UserCounter(ctx, "downlink"))
    outbound.Writer = std::make_unique<CountingWriter>(std::move(outbound.Writer), down);
  // The flow's own task, on a strand of its own: its session records are touched only there.
  asio::co_spawn(asio::make_strand(ex_), SniffAndRoute(ctx, dest, std::move(outbound)), asio::detached);
  // Returned before routing has run, so a missing handler shows up later, as a closed link and an
  // error sent to the originator.
  return std::move(inbound);
}

Task<Result<void>> DefaultDispatcher::DispatchLink(Context ctx, net::Destination dest, pipe::Link link) {
  if (!dest.IsValid()) co_return Error::New(kComponent, "Dispatcher: Invalid destination.");
  ctx = Prepare(ctx, dest);
  // Gives the caller's reader timed reads that keep late data. The counter goes around it and the
  // sniffing cache outside both, so replayed bytes are not counted twice.
  link.Reader = std::make_unique<TimedReader>(std::move(link.Reader));
  if (auto up = UserCounter(ctx, "uplink")) link.Reader = std::make_unique<CountingReader>(std::move(link.Reader), up);
  if (auto down = UserCounter(ctx, "downlink"))
    link.Writer = std::make_unique<CountingWriter>(std::move(link.Writer), down);
  co_await SniffAndRoute(ctx, dest, std::move(link));
  co_return Ok();
}

Task<void> DefaultDispatcher::SniffAndRoute(Context ctx, net::Destination dest, pipe::Link link) {
  // Keeps the dispatcher, and with it the fake DNS engine used below through a raw pointer, alive
  // while the detached task is suspended.
  auto self = shared_from_this();
  auto content = session::ContentFromContext(ctx);
  const session::SniffingRequest& request = content->SniffingRequest;
  if (!request.Enabled) {
    co_await RoutedDispatch(ctx, std::move(link), dest);
    co_return;
  }
  auto cached = std::make_unique<CachedReader>(std::move(link.Reader));
  // Stays valid after the move, because link.Reader now owns the same object; the handler later
  // reads the sniffed bytes back through it.
  CachedReader& reader = *cached;
  link.Reader = std::move(cached);
  const sniff::FakeDNSEngine* engine = fakeDns_.get();
  auto result = co_await SniffFlow(ctx, reader, request.MetadataOnly, dest.network, engine);
  // A failed sniff is not fatal: the flow is routed by its original destination. The protocol is
  // recorded even if the domain is not used.
  if (result) {
    content->Protocol = (*result)->Protocol();
    if (ShouldOverride(ctx, **result, dest, request, engine)) {
      std::string domain = (*result)->Domain();
      log::LogInfo(ctx, kComponent, "sniffed domain: ", domain);
      net::Destination original = dest;
      // Only the address is replaced; port and network stay those of the original destination.
      dest.address = net::ParseAddress(domain);
      std::string protocol = ProtocolForMatching(**result);
      auto ob = CurrentOutbound(ctx);
      bool inPool = engine && ob && ob->OriginalTarget.address.IsIP() && engine->IsIPInIPPool(ob->OriginalTarget.address);
      // With RouteOnly the domain serves routing alone and the connection keeps its IP. That
      // cannot work for a fake DNS address, which stands only for a name, so there Target itself
      // is replaced.
      if (request.RouteOnly && protocol != "fakedns" && protocol != "fakedns+others" && !inPool) {
        ob->RouteTarget = dest;
      } else {
        ob->Target = dest;
      }
    }
  }
  co_await RoutedDispatch(ctx, std::move(link), dest);
}

Task<void> DefaultDispatcher::RoutedDispatch(Context ctx, pipe::Link link, net::Destination dest) {
  // Ends the flow when no handler can take it. Closing the writer and interrupting the reader
  // releases the peer, which would otherwise wait on a link nobody serves.
  auto stop = [&link, &ctx] {
    session::SubmitOutboundErrorToOriginator(ctx, Error::New(kComponent, "no outbound handler for the flow"));
    (void)link.Writer->Close();
    link.Reader->Interrupt();
  };
  core::outbound::HandlerPtr handler;
  std::string joiner;
  auto content = session::ContentFromContext(ctx);
  std::string forced = content ? content->Attribute("forcedOutboundTag") : std::string();
  if (!forced.empty()) {
    // Erased once read, so the detour applies to this dispatch only and is not found again in the
    // same attributes.
    content->Attributes.erase("forcedOutboundTag");
    handler = ohm_ ? ohm_->GetHandler(forced) : nullptr;
    if (!handler) {
      log::LogErrorf(ctx, kComponent, "non existing tag for platform initialized detour: ", forced);
      stop();
      co_return;
    }
    log::LogInfo(ctx, kComponent, "taking platform initialized detour [", forced, "] for [", dest.String(), "]");
    joiner = " ==> ";
  } else if (router_) {
    auto rctx = core::routing::ContextFromSession(ctx);
    auto route = co_await router_->PickRoute(*rctx);
    // No route means the default handler, but a route to an unknown tag ends the flow, so a rule's
    // traffic never slips out through the default.
    if (!route) {
      log::LogInfo(ctx, kComponent, "default route for ", dest.String());
    } else {
      std::string tag = (*route)->GetOutboundTag();
      handler = ohm_ ? ohm_->GetHandler(tag) : nullptr;
      if (!handler) {
        log::LogWarning(ctx, kComponent, "non existing outTag: ", tag);
        stop();
        co_return;
      }
      std::string ruleTag = (*route)->GetRuleTag();
      if (!ruleTag.empty()) {
        log::LogInfo(ctx, kComponent, "Hit route rule: [", ruleTag, "] so taking detour [", tag, "] for [",
                     dest.String(), "]");
      } else {
        log::LogInfo(ctx, kComponent, "taking detour [", tag, "] for [", dest.String(), "]");
      }
      joiner = " -> ";
    }
  }
  // Reached without a handler if there was no forced tag and the router was absent or found no
  // route.
  if (!handler) {
    handler = ohm_ ? ohm_->GetDefaultHandler() : nullptr;
    if (!handler) {
      log::LogInfo(ctx, kComponent, "default outbound handler not exist");
      stop();
      co_return;
    }
    joiner = " >> ";
  }

  std::string tag = handler->Tag();
  if (auto ob = CurrentOutbound(ctx)) ob->Tag = tag;
  if (auto access = ctx.Value<log::AccessMessage>()) {
    // log::Record takes ownership, so it gets a copy; the context's message receives the detour
    // too. The joiner shows how the handler was chosen: "in1 -> out1" for a rule, " ==> " for a
    // forced tag, " >> " for the default. Without an inbound tag only "out1" is written.
    auto msg = std::make_unique<log::AccessMessage>(*access);
    if (!tag.empty()) {
      auto in = session::InboundFromContext(ctx);
      std::string inTag = in ? in->Tag : std::string();
      msg->Detour = inTag.empty() ? tag : inTag + joiner + tag;
      access->Detour = msg->Detour;
    }
    log::Record(std::move(msg));
  }
  co_await handler->Dispatch(ctx, std::move(link));
}

// Registration ----------------------------------------------------------------------------------

Result<void> RegisterDispatcher() {
  return core::RegisterConfig<conf::DispatcherConfig>(
      [](const Context& ctx, const conf::DispatcherConfig&) -> Result<core::ObjectPtr> {
        auto instance = core::FromContext(ctx);
        if (!instance) return Error::New(kComponent, "no instance in context").AtError();
        auto d = std::make_shared<DefaultDispatcher>(instance->IoContext().get_executor());
        // The feature callbacks hold the dispatcher weakly, so they do not keep it alive and do
        // nothing once it is gone.
        std::weak_ptr<DefaultDispatcher> weak = d;
        KH_TRY(core::RequireFeatures(
            ctx, [weak](std::shared_ptr<core::outbound::Manager> ohm, std::shared_ptr<core::routing::Router> router,
                        std::shared_ptr<core::policy::Manager> policy, std::shared_ptr<core::stats::Manager> stats,
                        std::shared_ptr<core::dns::Client>) {
              if (auto self = weak.lock()) self->Init(std::move(ohm), std::move(router), std::move(policy), std::move(stats));
            }));
        // Fake DNS is optional: without it the engine stays null and BuildSniffers leaves the fake
        // DNS sniffers out.
        KH_TRY(core::OptionalFeatures(ctx, [weak](std::shared_ptr<FakeDNSEngineFeature> fake) {
          if (auto self = weak.lock()) self->SetFakeDNS(std::move(fake));
        }));
        return core::ObjectPtr(d);
      });
}

}  // namespace kh::app::dispatcher
