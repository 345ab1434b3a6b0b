/*
 * Measures outbounds in the background by sending HTTP probes through them, and keeps the outcomes
 * for GetObservation to copy out. Wire hands an observer its environment, which must happen before
 * Start, because Start does nothing without an executor. From there one coroutine on its own
 * strand selects tags, spawns or awaits probes and sleeps until the next round. Outcomes are
 * written and read under mu_, since probes and readers run on different threads. Close sets
 * stopped_ and cancels run_ctx_, which wakes the sleeping loops; results that arrive afterwards
 * are dropped.
 */
#include "core/app/observatory/observer.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <random>
#include <set>

#include "core/app/observatory/probe.h"
#include "core/common/log/log.h"
#include "core/core/instance.h"
#include "core/core/registry.h"

namespace kh::app::observatory {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "app/observatory";
// Stored as the delay, in milliseconds, of an outbound whose last probe failed. It is about 27
// hours, far above what a probe limited by kProbeTimeout can measure, so a dead outbound compares
// as slower than a live one.
constexpr int64_t kDeadDelay = 99999999;
constexpr auto kProbeTimeout = std::chrono::seconds(5);

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Waits `d` on the calling strand, or less when `ctx` is cancelled; false when it was.
Task<bool> WaitFor(Context ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) co_return false;
  Executor ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // The cancel may come from another thread, and a timer must not be touched from two threads at
  // once, so the callback posts to the strand. There it runs only after this coroutine has
  // suspended in async_wait, so it finds a wait to cancel. The weak pointer lets a late callback
  // find the timer gone.
  auto registration = ctx.OnCancel([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // as_tuple makes a cancelled wait return an error code instead of throwing. The code is ignored
  // because the context alone decides the answer, even if the timer expired at the same moment.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ctx.Done();
}

// Counts tasks that run elsewhere and lets one coroutine wait for all of them.
class WaitGroup : public std::enable_shared_from_this<WaitGroup> {
 public:
  // The timer is set to the end of time and serves as a signal only: cancelling it is what wakes
  // Wait.
  explicit WaitGroup(Executor ex) : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}
  void Add() { ++pending_; }
  // Called from any thread when one task ends.
  void Done() {
    // Posting keeps the count on ex_ without a lock, and the captured pointer keeps the group
    // alive until the handler has run.
    asio::post(ex_, [self = shared_from_this()] {
      // If the count reaches zero before Wait is called, this cancel wakes nobody, but Wait then
      // sees zero and does not suspend.
      if (--self->pending_ == 0) self->timer_.cancel();
    });
  }
  // Must run on `ex`.
  Task<void> Wait() {
    while (pending_ > 0) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  Executor ex_;
  asio::steady_timer timer_;
  int pending_ = 0;  // touched on ex_ only, or before any task started
};

// Runs `task` on a strand of its own and tells `group` when it ends.
void SpawnInto(Executor ex, const std::shared_ptr<WaitGroup>& group, Task<void> task) {
  // Counted before the spawn, so a task that ends at once cannot bring the count to zero too
  // early. Call it on the group's executor, because pending_ is a plain int.
  group->Add();
  // The handler runs also when the task ends with an exception, so a throwing probe cannot leave
  // Wait hanging.
  asio::co_spawn(asio::make_strand(ex), std::move(task), [group](std::exception_ptr) { group->Done(); });
}

// The tags a and b become "[a b]"; an empty list becomes "[]".
std::string Join(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) out += (out.empty() ? "" : " ") + t;
  return "[" + out + "]";
}

}  // namespace

Result<std::vector<std::string>> SelectOutbounds(const std::shared_ptr<core::outbound::Manager>& ohm,
                                                 const std::vector<std::string>& selectors) {
  // A null manager casts to null as well and ends in the same error as one of another type.
  auto* selector = dynamic_cast<core::outbound::HandlerSelector*>(ohm.get());
  if (!selector) return Error::New(kCaller, "outbound.Manager is not a HandlerSelector");
  return selector->Select(selectors);
}

// --- Observer --------------------------------------------------------------------------------

Observer::~Observer() {
  // Empty when SetEnvironment was never called.
  if (cancel_) cancel_();
}

void Observer::SetEnvironment(Environment env) {
  env_ = std::move(env);
  // A child context lets Close end the probes without cancelling the context that the caller
  // passed in.
  std::tie(run_ctx_, cancel_) = env_.ctx.WithCancel();
}

Result<void> Observer::Start() {
  // Nothing to probe, or no environment yet, counts as success: the observer stays idle and
  // reports an empty list.
  if (config_.subject_selector.empty() || !env_.executor) return {};
  asio::co_spawn(asio::make_strand(env_.executor), [self = shared_from_this()]() { return self->Loop(); },
                 asio::detached);
  return {};
}

Result<void> Observer::Close() {
  // Set before the cancel, so a probe that the cancel wakes already sees it in ProbeOne and does
  // not record an outbound as dead. Close does not wait for the loop to end.
  stopped_ = true;
  if (cancel_) cancel_();
  return {};
}

Result<ObservationResult> Observer::GetObservation(const Context&) {
  std::lock_guard lock(mu_);
  return ObservationResult{status_};
}

void Observer::Record(const std::string& tag, std::optional<std::chrono::milliseconds> delay, const std::string& error,
                      std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // A linear search over a vector, not a map, keeps the records in the order of their first probe.
  auto it = std::find_if(status_.begin(), status_.end(), [&](const OutboundStatus& s) { return s.outbound_tag == tag; });
  if (it == status_.end()) {
    status_.push_back(OutboundStatus{});
    it = std::prev(status_.end());
    it->outbound_tag = tag;
  }
  it->last_try_time = UnixSeconds(now);
  it->alive = delay.has_value();
  if (delay) {
    it->delay = delay->count();
    it->last_seen_time = UnixSeconds(now);
    it->last_error_reason.clear();
  } else {
    // last_seen_time is left alone here, so it still tells when the outbound last answered, while
    // last_try_time moves with both outcomes.
    it->delay = kDeadDelay;
    it->last_error_reason = error;
  }
}

Task<bool> Observer::Wait(std::chrono::nanoseconds d) { return WaitFor(run_ctx_, d); }

Task<void> Observer::ProbeOne(std::string tag) {
  // With false, the time stops at the response head. The status code is not looked at: a
  // well-formed 404 also proves the outbound alive.
  ProbeRequest request{config_.probe_url, "GET", kProbeTimeout, false};
  auto outcome = co_await ProbeThrough(run_ctx_, env_.dispatcher.get(), tag, request);
  if (stopped_) co_return;
  auto now = std::chrono::system_clock::now();
  if (auto* ok = std::get_if<ProbeResult>(&outcome)) {
    log::LogInfo(Context(), kCaller, "the outbound ", tag, " is alive:",
                 fmt::format("{}", std::chrono::duration<double>(ok->elapsed).count()));
    // The cast cuts off fractions: 12.9 ms is stored as 12, and 0.4 ms as 0 with alive still true.
    Record(tag, std::chrono::duration_cast<std::chrono::milliseconds>(ok->elapsed), "", now);
    co_return;
  }
  const auto& failure = std::get<ProbeFailure>(outcome);
  std::string reason = "the outbound " + tag + " is dead: GET request failed:" + failure.error.String() +
                       "with outbound handler report underlying connection failed";
  std::string report = failure.outbound_report.empty() ? "failed to produce report" : failure.outbound_report;
  log::LogWithContext(Context(), Severity::Info, Error::New(kCaller, reason).Base(Error::New(kCaller, report)));
  // Only the reason is kept in the status; the outbound's own report goes to the log alone.
  Record(tag, std::nullopt, reason, now);
}

Task<void> Observer::Loop() {
  auto self = shared_from_this();
  // An interval of zero or less falls back to ten seconds, so the loop cannot run without a pause.
  const auto wait = config_.probe_interval.count() > 0 ? config_.probe_interval : std::chrono::seconds(10);
  while (!stopped_) {
    // Selected anew in each round, so outbounds added or removed at run time are noticed. An error
    // ends this loop for good, and the records made so far stay readable.
    auto tags = SelectOutbounds(env_.outbounds, config_.subject_selector);
    if (!tags) {
      log::LogInfoInner(Context(), kCaller, tags.error(), "cannot select outbounds, the observatory stops");
      co_return;
    }
    {
      // The views point into tags, which outlives the set.
      std::set<std::string_view> selected(tags->begin(), tags->end());
      std::lock_guard lock(mu_);
      std::erase_if(status_, [&](const OutboundStatus& s) { return !selected.count(s.outbound_tag); });
    }
    if (config_.enable_concurrency) {
      Executor ex = co_await asio::this_coro::executor;
      auto group = std::make_shared<WaitGroup>(ex);
      for (const auto& tag : *tags) SpawnInto(env_.executor, group, ProbeOne(tag));
      co_await group->Wait();
      // The pause starts when the slowest probe has ended, so a round lasts that probe's time plus
      // the interval.
      if (!co_await Wait(wait)) co_return;
    } else {
      for (const auto& tag : *tags) {
        if (stopped_) co_return;
        co_await ProbeOne(tag);
        // Without concurrency the pause follows each probe: three tags at ten seconds make a round
        // of at least thirty.
        if (!co_await Wait(wait)) co_return;
      }
      // With no tags the loop above never waits, and without this pause the coroutine would spin.
      if (tags->empty() && !co_await Wait(wait)) co_return;
    }
  }
}

// --- Burst observer --------------------------------------------------------------------------

HealthPingRTTS::HealthPingRTTS(size_t size, std::chrono::nanoseconds validity)
    : slots_(std::max<size_t>(size, 1)), validity_(validity) {}

// Overwrites the oldest slot once the ring is full: with three slots, the fourth sample lands in
// slot 0. The ring has no lock of its own; BurstObserver holds mu_ around its calls.
void HealthPingRTTS::Put(std::chrono::system_clock::time_point at, int64_t rtt_ns) {
  slots_[next_] = Slot{at, rtt_ns};
  // The constructor makes at least one slot, so the modulus is never zero.
  next_ = (next_ + 1) % slots_.size();
}

HealthPingMeasurementResult HealthPingRTTS::Stats(std::chrono::system_clock::time_point now) const {
  HealthPingMeasurementResult r;
  std::vector<int64_t> valid;
  for (const auto& s : slots_) {
    // A sample exactly as old as the validity period still counts.
    if (s.rtt == kUntested || now - s.at > validity_) continue;
    // Failures are counted but kept out of the times, where kFailed, the largest int64_t, would
    // overflow the sum.
    if (s.rtt == kFailed) {
      ++r.fail;
      continue;
    }
    valid.push_back(s.rtt);
  }
  r.all = r.fail + static_cast<int64_t>(valid.size());
  if (valid.empty()) return r;
  int64_t sum = 0;
  r.min = r.max = valid.front();
  for (int64_t v : valid) {
    sum += v;
    r.min = std::min(r.min, v);
    r.max = std::max(r.max, v);
  }
  r.average = sum / static_cast<int64_t>(valid.size());
  if (valid.size() < 2) {
    // One sample has no spread, so half its value stands in: 80 gives a deviation of 40.
    r.deviation = r.average / 2;
  } else {
    double squares = 0;
    for (int64_t v : valid) {
      double diff = static_cast<double>(v - r.average);
      squares += diff * diff;
    }
    // Divides by the number of samples, not by one less: 10, 20 and 30 have the average 20 and
    // squares of 200 in total, so the root of 66.7 is stored as 8.
    r.deviation = static_cast<int64_t>(std::sqrt(squares / static_cast<double>(valid.size())));
  }
  return r;
}

BurstObserver::BurstObserver(BurstConfig config, Clock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

BurstObserver::~BurstObserver() {
  if (cancel_) cancel_();
}

void BurstObserver::SetEnvironment(Environment env) {
  env_ = std::move(env);
  std::tie(run_ctx_, cancel_) = env_.ctx.WithCancel();
}

// The length of one round: an interval of one minute and ten samples give ten minutes, over which
// Cycle spreads the samples at random.
std::chrono::nanoseconds BurstObserver::Period() const {
  return config_.ping_config.interval * config_.ping_config.sampling_count;
}

Result<void> BurstObserver::Start() {
  if (config_.subject_selector.empty() || !env_.executor) return {};
  asio::co_spawn(asio::make_strand(env_.executor), [self = shared_from_this()]() { return self->Schedule(); },
                 asio::detached);
  return {};
}

Result<void> BurstObserver::Close() {
  stopped_ = true;
  if (cancel_) cancel_();
  return {};
}

Result<ObservationResult> BurstObserver::GetObservation(const Context&) {
  auto now = clock_();
  ObservationResult out;
  std::lock_guard lock(mu_);
  for (const auto& [tag, ring] : results_) {
    OutboundStatus s;
    s.outbound_tag = tag;
    s.health_ping = ring.Stats(now);
    // One good sample within the validity period is enough. With no samples both counts are zero,
    // so the outbound is reported as not alive.
    s.alive = s.health_ping->all != s.health_ping->fail;
    // From nanoseconds to whole milliseconds: 12,900,000 becomes 12.
    s.delay = s.health_ping->average / 1'000'000;
    out.status.push_back(std::move(s));
  }
  return out;
}

void BurstObserver::PutResult(const std::string& tag, int64_t rtt_ns) {
  std::lock_guard lock(mu_);
  auto it = results_.find(tag);
  if (it == results_.end()) {
    const auto& p = config_.ping_config;
    // The ring has room for one period's samples, while a sample stays valid for two periods. With
    // ten samples a minute apart that means ten slots and twenty minutes.
    it = results_.emplace(tag, HealthPingRTTS(static_cast<size_t>(p.sampling_count), p.interval * p.sampling_count * 2))
             .first;
  }
  it->second.Put(clock_(), rtt_ns);
}

void BurstObserver::KeepOnly(const std::vector<std::string>& keep) {
  std::set<std::string_view> wanted(keep.begin(), keep.end());
  std::lock_guard lock(mu_);
  std::erase_if(results_, [&](const auto& entry) { return !wanted.count(entry.first); });
}

// Holds no reference to the observer itself, so the caller must keep it alive until the sample
// ends, as Check and Cycle do.
Task<void> BurstObserver::Sample(std::string tag, Context ctx) {
  const auto& p = config_.ping_config;
  log::LogDebug(Context(), kCaller, "checking ", tag);
  ProbeRequest request{p.destination, p.http_method, p.timeout, true};
  auto outcome = co_await ProbeThrough(ctx, env_.dispatcher.get(), tag, request);
  // A cancelled probe says nothing about the outbound, so its outcome is dropped and not counted
  // as a failure.
  if (ctx.Done()) co_return;
  if (auto* ok = std::get_if<ProbeResult>(&outcome)) {
    if (ok->elapsed.count() > 0) PutResult(tag, ok->elapsed.count());
    co_return;
  }
  const auto& failure = std::get<ProbeFailure>(outcome);
  if (!p.connectivity.empty()) {
    // A null dispatcher probes straight from this host. If that fails too, the fault lies with the
    // local network, and no failure is stored against the outbound.
    auto direct = co_await ProbeThrough(ctx, nullptr, "", ProbeRequest{p.connectivity, p.http_method, p.timeout, false});
    if (ctx.Done()) co_return;
    if (std::holds_alternative<ProbeFailure>(direct)) {
      log::LogWarning(Context(), kCaller, "network is down");
      co_return;
    }
  }
  log::LogWarning(Context(), kCaller, fmt::format("error ping {} with {}: {}", p.destination, tag, failure.error.String()));
  PutResult(tag, HealthPingRTTS::kFailed);
}

Task<void> BurstObserver::Check(std::vector<std::string> tags) {
  auto self = shared_from_this();
  Executor ex = co_await asio::this_coro::executor;
  auto group = std::make_shared<WaitGroup>(ex);
  // Uses run_ctx_ and not a round's context, so a new scheduled round does not cancel the one-time
  // check.
  for (auto& tag : tags) SpawnInto(env_.executor, group, Sample(tag, run_ctx_));
  co_await group->Wait();
}

Task<void> BurstObserver::Cycle(std::vector<std::string> tags, Context ctx) {
  auto self = shared_from_this();
  Executor ex = co_await asio::this_coro::executor;
  auto group = std::make_shared<WaitGroup>(ex);
  const auto period = Period();
  // The loop below contains no co_await, so it stays on the thread that owns this engine. A
  // suspension added there could resume on another thread.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  for (const auto& tag : tags) {
    for (int32_t i = 0; i < config_.ping_config.sampling_count; ++i) {
      // Picks a start between 0 and one nanosecond less than the period. The max keeps the upper
      // bound from falling below the lower one when the period is zero.
      auto delay = std::chrono::nanoseconds(
          std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(period.count() - 1, 0))(engine));
      // Takes its data as parameters, which are copied into the coroutine frame. Captures would
      // live in the lambda object, which is gone when this iteration ends.
      auto run = [](std::shared_ptr<BurstObserver> self, std::string tag, Context ctx,
                    std::chrono::nanoseconds delay) -> Task<void> {
        if (!co_await WaitFor(ctx, delay)) co_return;
        co_await self->Sample(std::move(tag), ctx);
      };
      SpawnInto(env_.executor, group, run(self, tag, ctx, delay));
    }
  }
  co_await group->Wait();
  // A cancelled round must not prune: its tag list may be older than that of the round that
  // replaced it.
  if (!ctx.Done()) KeepOnly(tags);
}

Task<void> BurstObserver::Schedule() {
  auto self = shared_from_this();
  // The one-time check right away, beside the first scheduled round.
  auto initial = [](std::shared_ptr<BurstObserver> self) -> Task<void> {
    auto tags = SelectOutbounds(self->env_.outbounds, self->config_.subject_selector);
    if (!tags) {
      log::LogWarning(Context(), kCaller, "error select outbounds for initial health check: ", tags.error().String());
      co_return;
    }
    log::LogInfo(Context(), kCaller, "perform one-time health check for tags ", Join(*tags));
    co_await self->Check(std::move(*tags));
  };
  asio::co_spawn(asio::make_strand(env_.executor), initial(self), asio::detached);

  Context::CancelFunc previous;
  auto running = std::make_shared<std::atomic<bool>>(false);
  while (!stopped_) {
    auto tags = SelectOutbounds(env_.outbounds, config_.subject_selector);
    if (!tags) {
      // Unlike Observer's loop, this one goes on after an error and selects again one period
      // later.
      log::LogWarning(Context(), kCaller, "error select outbounds for scheduled health check: ", tags.error().String());
    } else {
      // A sample that starts near the end of the period can outlast it, so the old round may still
      // be running here. It is cancelled so that rounds do not pile up.
      if (running->load() && previous) {
        log::LogDebug(Context(), kCaller, "scheduled health check not finished before next round, canceling previous one");
        previous();
      }
      auto [cycle_ctx, cancel] = run_ctx_.WithCancel();
      previous = cancel;
      // A new flag for each round, so the end of an old round cannot mark the new one as finished.
      running = std::make_shared<std::atomic<bool>>(true);
      asio::co_spawn(asio::make_strand(env_.executor), Cycle(std::move(*tags), cycle_ctx),
                     [running](std::exception_ptr) { running->store(false); });
    }
    if (!co_await WaitFor(run_ctx_, Period())) break;
  }
  if (previous) previous();
}

// --- registration ----------------------------------------------------------------------------

namespace {

template <typename O>
Result<void> Wire(const Context& ctx, const std::shared_ptr<O>& observer) {
  auto instance = core::FromContext(ctx);
  if (!instance) return Error::New(kCaller, "no core instance");
  // A weak pointer, so that the waiting callback does not keep alive an observer that has been
  // dropped.
  std::weak_ptr<O> weak = observer;
  Executor ex = instance->IoContext().get_executor();
  return core::RequireFeatures(ctx, [weak, ctx, ex](std::shared_ptr<core::outbound::Manager> ohm,
                                                    std::shared_ptr<core::routing::Dispatcher> dispatcher) {
    if (auto o = weak.lock()) o->SetEnvironment(Environment{ctx, ex, std::move(dispatcher), std::move(ohm)});
  });
}

}  // namespace

Result<void> RegisterObservatory() {
  KH_TRY(conf::SectionConfigs().Register("observatory", [] { return std::make_unique<ObservatoryRecord>(); }));
  KH_TRY(conf::SectionConfigs().Register("burstObservatory", [] { return std::make_unique<BurstObservatoryRecord>(); }));
  KH_TRY(core::RegisterConfig<Config>([](const Context& ctx, const Config& config) -> Result<core::ObjectPtr> {
    auto o = std::make_shared<Observer>(config);
    // On failure the new observer is released here and the cause is kept as the base error.
    if (auto r = Wire(ctx, o); !r.ok()) return Error::New(kCaller, "Cannot get depended features").Base(r.error());
    return core::ObjectPtr(std::move(o));
  }));
  return core::RegisterConfig<BurstConfig>([](const Context& ctx, const BurstConfig& config) -> Result<core::ObjectPtr> {
    auto o = std::make_shared<BurstObserver>(config);
    if (auto r = Wire(ctx, o); !r.ok()) return Error::New(kCaller, "Cannot get depended features").Base(r.error());
    return core::ObjectPtr(std::move(o));
  });
}

}  // namespace kh::app::observatory
