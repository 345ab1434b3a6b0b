// The dispatcher feature: takes every new flow from an inbound, optionally sniffs its first bytes
// for the real destination name and protocol, asks the router for an outbound and hands the flow
// to that outbound handler.
//
// Sniffing reads through a caching reader: the bytes it looks at stay in the cache and are the
// first the outbound reads, so nothing read for sniffing is lost. Sniffing is bounded to one
// 32 KiB window and 200 ms; when it finds nothing the flow is routed by its original destination.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/app/dispatcher/sniff/fakedns.h"
#include "core/app/dispatcher/sniff/sniff.h"
#include "core/common/buf/io.h"
#include "core/common/pipe/pipe.h"
#include "core/common/session/session.h"
#include "core/core/features/dns.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/core/features/routing.h"
#include "core/core/features/stats.h"

namespace kh::app::dispatcher {

inline constexpr int32_t kSniffBufferSize = 32768;
inline constexpr std::chrono::milliseconds kSniffBudget{200};

// Wraps the reader the outbound will read while sniffing looks at the flow's first bytes. Cache()
// reads once more (within a time limit) into the cache and copies the cached payload into the
// sniffing buffer; reads hand out the cache first. The cache is guarded by a lock because the
// outbound side may read while sniffing still holds it.
class CachedReader final : public buf::TimeoutReader {
 public:
  explicit CachedReader(std::unique_ptr<buf::TimeoutReader> inner) : inner_(std::move(inner)) {}
  // One read of at most `timeout` into the cache; `b` is then refilled with as much cached
  // payload as fits. The read's error ("IO timeout" from a pipe) is returned.
  Task<Result<void>> Cache(buf::Buffer& b, buf::Duration timeout);
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override;
  // Releases the cache and interrupts the underlying reader.
  void Interrupt() override;

 private:
  std::optional<buf::MultiBuffer> TakeCache();
  std::unique_ptr<buf::TimeoutReader> inner_;
  std::mutex mu_;
  buf::MultiBuffer cache_;
};

// The reader an inbound's own link gets from DispatchLink: a timed read starts (once) a background
// read of the underlying reader and waits for it at most the given time; when the time passes
// first it gives an empty MultiBuffer without error, and the background read's result is
// delivered by the next read.
class TimedReader final : public buf::TimeoutReader {
 public:
  explicit TimedReader(std::unique_ptr<buf::TimeoutReader> inner);
  ~TimedReader() override;
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override;
  void Interrupt() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The sniffing loop over `reader` for a flow of `network` whose current outbound record holds the
// target: the metadata pass (fake DNS, with an engine), then content passes within the 200 ms
// budget and at most two passes without a verdict. Errors: "unknown content", "timeout on
// sniffing", the reader's error ("IO timeout"), the context's error.
Task<sniff::SniffOutcome> SniffFlow(Context ctx, CachedReader& reader, bool metadataOnly, net::Network network,
                                    const sniff::FakeDNSEngine* engine);

// Whether the sniffed result replaces the destination (see the override rules of the inbound's
// "destOverride", "domainsExcluded" and "ipsExcluded").
bool ShouldOverride(const Context& ctx, const sniff::SniffResult& result, const net::Destination& dest,
                    const session::SniffingRequest& request, const sniff::FakeDNSEngine* engine);

// The protocol name override lists are matched against: the metadata protocol of a composite
// result, else the result's protocol.
std::string ProtocolForMatching(const sniff::SniffResult& result);

class DefaultDispatcher final : public core::routing::Dispatcher,
                                public std::enable_shared_from_this<DefaultDispatcher> {
 public:
  explicit DefaultDispatcher(Executor ex) : ex_(std::move(ex)) {}

  // The features the dispatcher needs (set once all exist); `fakeDns` may be set later or never.
  void Init(std::shared_ptr<core::outbound::Manager> ohm, std::shared_ptr<core::routing::Router> router,
            std::shared_ptr<core::policy::Manager> policy, std::shared_ptr<core::stats::Manager> stats);
  void SetFakeDNS(std::shared_ptr<FakeDNSEngineFeature> fakeDns);

  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<pipe::Link> Dispatch(Context ctx, net::Destination dest) override;
  Task<Result<void>> DispatchLink(Context ctx, net::Destination dest, pipe::Link link) override;

 private:
  // Outbound list with a current record (targets set to `dest`) and a content record.
  Context Prepare(const Context& ctx, const net::Destination& dest) const;
  // Sniffs when the inbound asked for it, applies an override, then routes. `link` is the
  // outbound side.
  Task<void> SniffAndRoute(Context ctx, net::Destination dest, pipe::Link link);
  Task<void> RoutedDispatch(Context ctx, pipe::Link link, net::Destination dest);
  // The user's traffic counter `direction` ("uplink"/"downlink") when the policy asks for it.
  std::shared_ptr<core::stats::Counter> UserCounter(const Context& ctx, std::string_view direction) const;

  Executor ex_;
  std::shared_ptr<core::outbound::Manager> ohm_;
  std::shared_ptr<core::routing::Router> router_;
  std::shared_ptr<core::policy::Manager> policy_;
  std::shared_ptr<core::stats::Manager> stats_;
  std::shared_ptr<FakeDNSEngineFeature> fakeDns_;
};

// Registers the dispatcher's creator (settings "app.dispatcher.Config").
Result<void> RegisterDispatcher();

}  // namespace kh::app::dispatcher
