// The Trojan, SOCKS and Shadowsocks outbounds carry a flow the same way: dial the server with
// retries, then run a request task and a response task that end together. This is that shape,
// on the forwarding module's flow state.
//
// A Flow exists before the dial, so that cancelling it (the parent context, or the activity
// timer finding it idle) also ends a dial or a security handshake still under way. Killing it
// closes its connections, ends the request task's wait on the link without losing what the link
// holds, and interrupts the link's output unless the response already ended. Its connections
// are closed when it is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/common/pipe/pipe.h"
#include "core/common/session/context.h"
#include "core/common/signal/flow_cancel.h"
#include "core/common/signal/killable_reader.h"
#include "core/common/stream/stream.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/proxy/forward/flow.h"

namespace kh::relay {

// Dials `dest` up to five times, waiting 0, 100, 200, 300 and 400 ms after the failures; when
// every attempt failed: "failed to find an available destination" (Warning, under `component`)
// wrapping the distinct errors. A cancelled `ctx` stops the attempts early.
Task<Result<stream::StreamPtr>> DialWithRetry(const Context& ctx, core::outbound::Dialer& dialer,
                                              net::Destination dest, std::string_view component);

// Makes the kernel deliver only datagrams from `peer` to the UDP socket beneath `conn`
// (connect(2) on a UDP socket filters by source) and drops whatever reached it before, so that a
// stranger cannot inject replies. A stream that is not a system socket (a chained outbound's
// link) or a peer given by name is left as it is.
void AcceptOnlyFrom(stream::Stream& conn, const net::Destination& peer);

class Flow final : public forward::FlowState {
 public:
  // Create, run and destroy on the flow's executor `ex`.
  Flow(const Context& ctx, pipe::Link& link, core::policy::Session policy, Executor ex);
  ~Flow() override;

  const Context& ctx() const { return ctx_; }
  const core::policy::Session& policy() const { return policy_; }
  signal::ActivityTimer& timer() { return *timer_; }
  // The flow's own context for dials, bounded by the level's "handshake" timeout.
  Context DialContext() const { return cancel_.DialContext(policy_.Timeouts.Handshake); }
  // The link's input as the request task reads it: it ends with "context canceled" on Kill.
  buf::Reader& input() { return input_; }
  // At most one batch from the link within `wait` (for a header that should leave with the first
  // payload): the batch, or errc::io_timeout, the link's end or error; "context canceled" on Kill.
  Task<Result<buf::MultiBuffer>> FirstPayload(std::chrono::milliseconds wait);
  // A second connection of the flow (the UDP socket of a SOCKS association), closed with `conn`.
  void SetSecond(stream::StreamPtr s) { second_ = std::move(s); }
  stream::Stream* second() { return second_.get(); }

  using Step = std::function<Task<Result<void>>(Flow&)>;
  // Runs both steps at once. The first error ends both; Run then fails with "connection ends"
  // (Info, under `component`) wrapping it. A request that ends well shortens the activity timer
  // to the downlink-only timeout; a response that ends well closes the link's output and sets
  // the uplink-only timeout.
  Task<Result<void>> Run(Step request, Step response, std::string_view component);

 protected:
  void CloseConnections() override;

 private:
  Task<Result<void>> RunRequest(Step step);
  Task<Result<void>> RunResponse(Step step);

  Context ctx_;
  core::policy::Session policy_;
  signal::KillableReader input_;
  signal::FlowCancel cancel_;
  std::shared_ptr<signal::ActivityTimer> timer_;
  stream::StreamPtr second_;
};

}  // namespace kh::relay
