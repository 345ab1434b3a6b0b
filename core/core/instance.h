// The core instance: a container of features created from a Config, started as a whole and
// closed as a whole.
//
// Features are kept in the order they were added; that order is both the start order and the
// close order. Components find each other through the instance: a creator that needs other
// features registers a dependency request (RequireFeatures / OptionalFeatures) with a callback
// taking those features; the callback runs as soon as all of them have been added.
//
// The instance owns the core's event loop: one io_context, run by one thread per CPU between
// Start and Close. Objects reach it through the instance carried by their creation context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/platform/env.h"
#include "core/core/config.h"
#include "core/core/feature.h"
#include "core/core/registry.h"
#include "core/common/session/context.h"

namespace boost::asio {
class io_context;
}

namespace kh::core {

namespace dns {
class Client;
}
namespace outbound {
class Manager;
}

// The "cone" flag carried by an instance's context: full-cone UDP unless the environment
// setting "vela.cone.disabled" is exactly "true".
struct Cone {
  bool value = true;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // A dependency callback already bound to its parameter types; receives the features in the
  // order of `deps`.
  using ResolutionCallback = std::function<Result<void>(const std::vector<FeaturePtr>& deps)>;

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Sets running, starts the event-loop threads, then every feature in order; the first failure
  // is returned at once (features started before it stay running). Logs "Vela 26.6.27 started".
  Result<void> Start();
  // Clears running and closes every feature in order (the start order), going on after
  // failures, then lets the event loop finish the work left (for a few seconds at most) and
  // stops it. Any failure gives "failed to close all features"
  // wrapping the combined failures. Must not be called from one of the instance's own threads.
  Result<void> Close();

  // Not running: appends the feature and runs the dependency requests it completes (required
  // ones first); the error is that of the last callback run. Running: starts it at once, logs a
  // start failure ("failed to start feature") and does not keep it.
  Result<void> AddFeature(FeaturePtr feature);
  // The first feature whose Type() is `type`, or null.
  FeaturePtr GetFeature(FeatureType type) const;
  template <typename T>
  std::shared_ptr<T> GetFeature() const {
    return std::dynamic_pointer_cast<T>(GetFeature(T::StaticType()));
  }

  bool IsRunning() const;
  // The instance's base context: carries the Cone flag and the instance itself.
  const Context& ctx() const { return ctx_; }
  // The core's event loop (threads run it between Start and Close).
  boost::asio::io_context& IoContext() { return *io_; }
  // The settings this instance reads before the process environment: the overlay of the thread
  // that created it, installed on every thread of its event loop.
  const platform::EnvironmentPtr& Environment() const { return env_; }

  // Registers a dependency request (see RequireFeatures). Runs `cb` at once when every type is
  // present, else keeps it pending.
  Result<void> AddResolution(std::vector<FeatureType> deps, ResolutionCallback cb, bool optional);

 private:
  struct Resolution {
    std::vector<FeatureType> deps;
    ResolutionCallback callback;
  };
  friend Result<std::shared_ptr<Instance>> New(const Config& config);
  Instance();
  // Whether every type of `r` is among features_; fills `out` with them. Caller holds resolveLock.
  bool Resolve(const Resolution& r, std::vector<FeaturePtr>* out) const;
  FeaturePtr FindLocked(FeatureType type) const;
  // Stops the loop and joins its threads; with `drain`, first lets them finish the work left
  // (bounded), for use once the features are closed.
  void StopEventLoop(bool drain);

  // Declared first so that it is destroyed last: features and everything else that holds I/O
  // objects of the loop goes before it. Handlers still queued in it hold their own references.
  std::unique_ptr<boost::asio::io_context> io_;
  std::mutex statusLock;
  std::vector<FeaturePtr> features;
  std::vector<Resolution> pendingResolutions;
  std::vector<Resolution> pendingOptionalResolutions;
  bool running = false;
  mutable std::mutex resolveLock;
  Context ctx_;
  platform::EnvironmentPtr env_;

  struct WorkGuard;
  std::unique_ptr<WorkGuard> work_;
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::vector<std::thread> threads_;
};
using InstancePtr = std::shared_ptr<Instance>;

// Creates an instance from `config`: the App features in order, the four defaults that are still
// missing (DNS client, policy manager, router, statistics), then the inbound and outbound
// handlers. Fails with "not all dependencies are resolved." when a required request is pending.
Result<InstancePtr> New(const Config& config);

// LoadConfig, New and Start. A failing Start closes the instance before returning its error, so
// that no feature is left running without an owner. With `env`, the instance reads its settings
// there first (loading included) instead of only in the process environment.
Result<InstancePtr> StartInstance(std::string_view configFormat, std::string_view configBytes,
                                  platform::EnvironmentPtr env = nullptr);

// The instance carried by `ctx`, or null.
InstancePtr FromContext(const Context& ctx);
// A fresh context without deadline or cancellation that carries the same instance.
Context ToBackgroundDetachedContext(const Context& ctx);

// Creates an object through the creator registered for the settings' type, with a context that
// carries `instance`.
Result<ObjectPtr> CreateObject(Instance& instance, const TypedSettings& settings);

// Creates the handler and adds it to the inbound (outbound) handler manager; an object of the
// wrong kind fails with "not an InboundHandler" ("not an OutboundHandler").
Result<void> AddInboundHandler(Instance& instance, const InboundHandlerConfig& config);
Result<void> AddOutboundHandler(Instance& instance, const OutboundHandlerConfig& config);

// The transport layer resolves names and finds dialer proxies through the instance's DNS client
// and outbound handler manager. It registers this hook once at start-up; New calls it with the
// event loop and the features of every instance it creates, so that a dial finds the features of
// the instance whose loop it runs on.
using TransportFeaturePublisher = std::function<void(boost::asio::io_context&, std::shared_ptr<dns::Client>,
                                                     std::shared_ptr<outbound::Manager>)>;
void RegisterTransportFeaturePublisher(TransportFeaturePublisher publisher);

namespace detail {

template <typename T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> {
  using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> {
  using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> {
  using Args = std::tuple<A...>;
};

// A callback parameter is std::shared_ptr<I> for a feature interface I.
template <typename P>
using FeatureOf = typename std::remove_cvref_t<P>::element_type;

template <typename F, typename... A, size_t... I>
Result<void> InvokeWith(F& f, const std::vector<FeaturePtr>& fs, std::index_sequence<I...>) {
  using R = decltype(f(std::dynamic_pointer_cast<FeatureOf<A>>(fs[I])...));
  if constexpr (std::is_void_v<R>) {
    f(std::dynamic_pointer_cast<FeatureOf<A>>(fs[I])...);
    return {};
  } else if constexpr (std::is_same_v<R, Error>) {
    return Result<void>(f(std::dynamic_pointer_cast<FeatureOf<A>>(fs[I])...));
  } else {
    return f(std::dynamic_pointer_cast<FeatureOf<A>>(fs[I])...);
  }
}

template <typename F, typename... A>
Result<void> Register(const Context& ctx, F f, bool optional, std::tuple<A...>*) {
  std::vector<FeatureType> deps{FeatureOf<A>::StaticType()...};
  Instance::ResolutionCallback cb = [f = std::move(f)](const std::vector<FeaturePtr>& fs) mutable {
    return InvokeWith<F, A...>(f, fs, std::index_sequence_for<A...>{});
  };
  InstancePtr instance = FromContext(ctx);
  if (!instance) return Error::New("core", "no instance in context").AtError();
  return instance->AddResolution(std::move(deps), std::move(cb), optional);
}

}  // namespace detail

// Registers a dependency request on the instance carried by `ctx`. `callback` takes one
// std::shared_ptr<I> per needed feature interface I (each declared with KH_FEATURE_TYPE) and
// returns void, Error or Result<void>. It runs at once when all are present, otherwise from the
// AddFeature that completes the set. A required request still pending at the end of New makes
// it fail; an optional one may stay pending.
template <typename F>
Result<void> RequireFeatures(const Context& ctx, F callback) {
  using Args = typename detail::CallableTraits<std::decay_t<F>>::Args;
  return detail::Register(ctx, std::move(callback), false, static_cast<Args*>(nullptr));
}
template <typename F>
Result<void> OptionalFeatures(const Context& ctx, F callback) {
  using Args = typename detail::CallableTraits<std::decay_t<F>>::Args;
  return detail::Register(ctx, std::move(callback), true, static_cast<Args*>(nullptr));
}

}  // namespace kh::core
