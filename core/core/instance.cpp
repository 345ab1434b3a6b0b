/*
 * Builds a core instance from its configuration, wires its features together, and runs and stops
 * them along with the event loop they share. New fills the feature list in configuration order,
 * adds defaults for missing kinds, then creates the handlers; Start and Close walk that same list.
 * Dependency requests wait in pending lists until an added feature completes them. `statusLock`
 * serializes Start and Close, while `resolveLock` guards the feature list, the pending lists and
 * `running`. Feature methods and dependency callbacks run without `resolveLock`, because they may
 * call back into the instance and the mutex is not recursive.
 */
#include "core/core/instance.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <optional>

#include "core/common/log/log.h"
#include "core/common/platform/env.h"
#include "core/core/default_features.h"
#include "core/core/features/dns.h"
#include "core/core/features/inbound.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/core/features/routing.h"
#include "core/core/features/stats.h"
#include "core/core/version.h"

namespace kh::core {

namespace {

constexpr std::string_view kCaller = "core";

// How long Close lets the event loop finish the work that closing the features started
// (cancelled flows ending, sockets closing) before it stops the loop regardless.
constexpr std::chrono::seconds kDrainLimit{5};

// What an object's creation context carries to find its instance. Weak, so that objects holding
// a context do not keep their instance alive.
struct InstanceRef {
  std::weak_ptr<Instance> instance;
};

// Guards the process-wide publisher, which is written by registration and read by each New.
std::mutex g_publisher_mu;
// A function-local static is built on first use, so registering from another file's static
// initializer does not depend on initialization order.
TransportFeaturePublisher& Publisher() {
  static TransportFeaturePublisher publisher;
  return publisher;
}

}  // namespace

std::string Version() { return fmt::format("{}.{}.{}", kVersionX, kVersionY, kVersionZ); }

struct Instance::WorkGuard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

// The threads' count of themselves, shared with them so that a thread that outlives its
// instance (see StopEventLoop) never touches freed memory.
struct Instance::Loop {
  std::mutex mu;
  std::condition_variable idle;
  // Threads that have not yet left run(); guarded by `mu`.
  unsigned running = 0;
};

// The loop exists from construction, so creators can bind sockets and timers to it before Start.
// Work posted that early waits until the threads run.
Instance::Instance() : io_(std::make_unique<boost::asio::io_context>()), loop_(std::make_shared<Loop>()) {}

// Does not wait for unfinished work. After a Close the thread list is already empty and little is
// left to do here.
Instance::~Instance() { StopEventLoop(false); }

void Instance::StopEventLoop(bool drain) {
  work_.reset();
  // Without the guard the threads leave run() by themselves once nothing is left to do. Until
  // then the loop keeps running, so that what the features' Close only started (a cancellation
  // posted to a strand, a flow told to end) completes and frees its tasks. Stopping at once
  // would leave those tasks suspended, owned by nothing but each other.
  bool own = false;
  // A loop thread waiting here would count itself as still running, so the count could not reach 0
  // and the wait would last the full limit. Such a caller skips the drain.
  for (auto& t : threads_) own = own || t.get_id() == std::this_thread::get_id();
  if (drain && !own) {
    std::unique_lock lock(loop_->mu);
    if (!loop_->idle.wait_for(lock, kDrainLimit, [&] { return loop_->running == 0; }))
      log::LogError(Severity::Warning, Error::New(kCaller, "event loop still busy after closing; stopping it"));
  }
  // Needed even after a drain that timed out: it makes run() return so that the joins below can
  // finish.
  io_->stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a joinable std::thread terminates the process.
      t.detach();  // the last reference was dropped on one of our own threads
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

// Holds `statusLock` throughout, so a feature's Start must not call the instance's Start or Close.
Result<void> Instance::Start() {
  std::lock_guard status(statusLock);
  // Threads left from an earlier Start are reused; a second set would upset the running count.
  if (threads_.empty()) {
    // A stopped io_context returns from run() at once until it is restarted, so this is what lets
    // an instance start again after Close.
    io_->restart();
    // Keeps run() from returning while the loop has no work yet.
    work_ = std::make_unique<WorkGuard>(WorkGuard{boost::asio::make_work_guard(*io_)});
    unsigned n = platform::UsableCpus();
    {
      std::lock_guard lock(loop_->mu);
      // Set before the first thread exists. If threads counted themselves in, an early finisher
      // could bring the count to 0 while others were still to come. With 4 CPUs it goes from 4
      // down to 0, and the last thread wakes the drain.
      loop_->running = n;
    }
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([io = io_.get(), loop = loop_, env = env_] {
        platform::ScopedEnvironment scope(env);
        io->run();
        std::lock_guard lock(loop->mu);
        if (--loop->running == 0) loop->idle.notify_all();
      });
    }
  }
  std::vector<FeaturePtr> snapshot;
  {
    std::lock_guard lock(resolveLock);
    running = true;
    // Copied so that the features start without `resolveLock` held; a Start that calls GetFeature
    // would otherwise deadlock.
    snapshot = features;
  }
  for (const auto& f : snapshot) {
    if (auto r = f->Start(); !r.ok()) return r;
  }
  log::LogError(Severity::Warning, Error::New(kCaller, "Vela ", Version(), " started").AtWarning());
  return {};
}

Result<void> Instance::Close() {
  std::lock_guard status(statusLock);
  std::vector<FeaturePtr> snapshot;
  {
    std::lock_guard lock(resolveLock);
    // Cleared before the features close, so an AddFeature from here on appends instead of starting
    // the feature. The list itself is kept.
    running = false;
    snapshot = features;
  }
  std::vector<Error> errors;
  for (const auto& f : snapshot) {
    if (auto r = f->Close(); !r.ok()) errors.push_back(r.error());
  }
  // Comes after the features' Close, which ends the work the drain waits for. `resolveLock` is
  // free by now, so finishing tasks can still look features up.
  StopEventLoop(true);
  if (!errors.empty()) return Error::New(kCaller, "failed to close all features").Base(Combine(std::move(errors)));
  return {};
}

bool Instance::IsRunning() const {
  std::lock_guard lock(resolveLock);
  return running;
}

// With two features of one kind, the one added earlier is found. Caller holds `resolveLock`.
FeaturePtr Instance::FindLocked(FeatureType type) const {
  for (const auto& f : features)
    if (f->Type() == type) return f;
  return nullptr;
}

FeaturePtr Instance::GetFeature(FeatureType type) const {
  std::lock_guard lock(resolveLock);
  return FindLocked(type);
}

// On false, `out` may hold the part found before the missing type; callers use it only on true.
bool Instance::Resolve(const Resolution& r, std::vector<FeaturePtr>* out) const {
  out->clear();
  for (FeatureType t : r.deps) {
    FeaturePtr f = FindLocked(t);
    if (!f) return false;
    out->push_back(std::move(f));
  }
  return true;
}

Result<void> Instance::AddFeature(FeaturePtr feature) {
  bool is_running;
  {
    std::lock_guard lock(resolveLock);
    is_running = running;
  }
  if (is_running) {
    if (auto r = feature->Start(); !r.ok()) {
      log::LogError(Severity::Info, Error::New(kCaller, "failed to start feature").Base(r.error()));
    }
    return {};
  }

  // Requests completed by this feature, with their features, required ones first.
  std::vector<std::pair<ResolutionCallback, std::vector<FeaturePtr>>> ready;
  {
    std::lock_guard lock(resolveLock);
    features.push_back(std::move(feature));
    // Each list is split into completed requests, moved to `ready`, and the rest, which keep their
    // order. A completed request leaves its list before its callback runs, so it cannot run twice.
    for (auto* pending : {&pendingResolutions, &pendingOptionalResolutions}) {
      std::vector<Resolution> still;
      for (auto& r : *pending) {
        std::vector<FeaturePtr> deps;
        if (Resolve(r, &deps)) {
          ready.emplace_back(std::move(r.callback), std::move(deps));
        } else {
          still.push_back(std::move(r));
        }
      }
      *pending = std::move(still);
    }
  }
  Result<void> last;
  // Runs unlocked, since a callback may add features or register further requests.
  for (auto& [callback, deps] : ready) last = callback(deps);
  return last;
}

Result<void> Instance::AddResolution(std::vector<FeatureType> deps, ResolutionCallback cb, bool optional) {
  Resolution r{std::move(deps), std::move(cb)};
  std::vector<FeaturePtr> found;
  {
    std::lock_guard lock(resolveLock);
    // Checking and queueing happen under one lock; otherwise a feature added in between would be
    // missed and the request could stay pending. `r` is moved from only on this branch, so the
    // call below still has its callback.
    if (!Resolve(r, &found)) {
      (optional ? pendingOptionalResolutions : pendingResolutions).push_back(std::move(r));
      return {};
    }
  }
  return r.callback(found);
}

InstancePtr FromContext(const Context& ctx) {
  auto ref = ctx.Value<InstanceRef>();
  // Null both when the context carries no instance and when the instance is already destroyed.
  return ref ? ref->instance.lock() : nullptr;
}

Context ToBackgroundDetachedContext(const Context& ctx) {
  Context fresh;
  // Only the instance reference is carried over; other values of `ctx` stay behind.
  if (auto ref = ctx.Value<InstanceRef>()) fresh = fresh.With(ref);
  return fresh;
}

Result<ObjectPtr> CreateObject(Instance& instance, const TypedSettings& settings) {
  return CreateObjectWithContext(instance.ctx(), settings);
}

Result<void> AddInboundHandler(Instance& instance, const InboundHandlerConfig& config) {
  auto manager = instance.GetFeature<inbound::Manager>();
  if (!manager) return Error::New(kCaller, "no inbound handler manager").AtError();
  auto object = CreateObject(instance, config);
  if (!object.ok()) return object.error();
  // The creator returns a plain Object, so its kind is checked here, before the manager sees it.
  auto handler = std::dynamic_pointer_cast<inbound::Handler>(*object);
  if (!handler) return Error::New(kCaller, "not an InboundHandler");
  return manager->AddHandler(instance.ctx(), std::move(handler));
}

Result<void> AddOutboundHandler(Instance& instance, const OutboundHandlerConfig& config) {
  auto manager = instance.GetFeature<outbound::Manager>();
  if (!manager) return Error::New(kCaller, "no outbound handler manager").AtError();
  auto object = CreateObject(instance, config);
  if (!object.ok()) return object.error();
  auto handler = std::dynamic_pointer_cast<outbound::Handler>(*object);
  if (!handler) return Error::New(kCaller, "not an OutboundHandler");
  return manager->AddHandler(instance.ctx(), std::move(handler));
}

void RegisterTransportFeaturePublisher(TransportFeaturePublisher publisher) {
  std::lock_guard lock(g_publisher_mu);
  Publisher() = std::move(publisher);
}

Result<InstancePtr> New(const Config& config) {
  // The constructor is private, which rules out make_shared; New is a friend.
  InstancePtr server(new Instance());
  server->env_ = platform::CurrentEnvironment();
  // An unset variable reads as "" and leaves cone on, as does "TRUE": the comparison is
  // case-sensitive.
  bool cone = platform::EnvFlag("vela.cone.disabled").GetValue("") != "true";
  // Must be set before the first creator runs, because creators find the instance through this
  // context to register their requests.
  server->ctx_ = Context()
                     .With(std::make_shared<Cone>(Cone{cone}))
                     .With(std::make_shared<InstanceRef>(InstanceRef{server}));

  for (const auto& settings : config.App) {
    auto object = CreateObject(*server, *settings);
    if (!object.ok()) return object.error();
    // An object that is not a Feature is created but not kept by the instance.
    if (auto feature = std::dynamic_pointer_cast<Feature>(*object)) KH_TRY(server->AddFeature(std::move(feature)));
  }

  // Defaults come after the configured features, so a configured one takes precedence. Adding a
  // default can also complete requests that are still pending.
  if (!server->GetFeature(dns::Client::StaticType())) KH_TRY(server->AddFeature(NewSystemDnsClient()));
  if (!server->GetFeature(policy::Manager::StaticType())) KH_TRY(server->AddFeature(std::make_shared<policy::DefaultManager>()));
  if (!server->GetFeature(routing::Router::StaticType())) KH_TRY(server->AddFeature(std::make_shared<routing::DefaultRouter>()));
  if (!server->GetFeature(stats::Manager::StaticType())) KH_TRY(server->AddFeature(std::make_shared<stats::NoopManager>()));

  {
    // The hook runs under this lock, so it must not register a publisher itself. The outbound
    // manager has no default and is passed as null when the configuration gives none.
    std::lock_guard lock(g_publisher_mu);
    if (Publisher())
      Publisher()(*server->io_, server->GetFeature<dns::Client>(), server->GetFeature<outbound::Manager>());
  }

  {
    // Checked once the defaults have had their chance to complete requests. Optional requests are
    // not looked at.
    std::lock_guard lock(server->resolveLock);
    if (!server->pendingResolutions.empty()) return Error::New(kCaller, "not all dependencies are resolved.");
  }

  for (const auto& in : config.Inbound) KH_TRY(AddInboundHandler(*server, *in));
  for (const auto& out : config.Outbound) KH_TRY(AddOutboundHandler(*server, *out));
  return server;
}

Result<InstancePtr> StartInstance(std::string_view configFormat, std::string_view configBytes,
                                  platform::EnvironmentPtr env) {
  // Without an environment of its own the instance takes the caller's (usually none).
  std::optional<platform::ScopedEnvironment> scope;
  // Stays installed until this function returns, so New captures it as the instance's environment
  // and the loop threads install it in turn.
  if (env) scope.emplace(std::move(env));
  auto config = LoadConfig(configFormat, configBytes);
  if (!config.ok()) return config.error();
  auto server = New(*config);
  if (!server.ok()) return server.error();
  if (auto r = (*server)->Start(); !r.ok()) {
    (void)(*server)->Close();
    // The result of Close is dropped so that the caller sees why Start failed.
    return r.error();
  }
  return server;
}

}  // namespace kh::core
