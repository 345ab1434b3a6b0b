// What every outbound that carries a flow over a connection shares: the state that ends a flow's
// two copy tasks together, who may splice, and the response copy that finishes on the raw socket.
//
// How an outbound uses it:
//   1. Its per-flow state derives from FlowState (with the flow's link) and sets `conn` once
//      dialled; a signal::FlowCancel made before the dial runs Kill() when the flow is cancelled
//      or idle. Extra sockets of its own are closed by overriding CloseConnections().
//   2. It dials through Retry (retry.h) and wraps RetryFailure in its own message.
//   3. In Process it states whether its hop may be spliced (DeclareSplice): Allowed for a plain
//      socket, NotYet for a flow that leaves its security layer later (then SpliceAfterDirectCopy
//      once it has), Never otherwise.
//   4. Its request task reads the link through a signal::KillableReader on `killed`; each task
//      calls Fail(error) when it fails; the response task sets `downlink_done` before it closes
//      the link's writer.
//   5. A response that ends up on a plain TCP socket finishes with CopyRawConnIfExist, which
//      splices into the inbound's socket when every hop allows it.
#pragma once

#include <memory>
#include <string_view>

#include "core/common/buf/io.h"
#include "core/common/errors/result.h"
#include "core/common/pipe/pipe.h"
#include "core/common/session/context.h"
#include "core/common/session/session.h"
#include "core/common/signal/notifier.h"
#include "core/common/stream/stream.h"
#include "core/common/task/task.h"
#include "core/core/features/stats.h"

namespace kh::signal {
class ActivityTimer;
}

namespace kh::forward {

class Splicer;

// A kernel copy a flow runs: Kill cancels it. Once started it stays started, so that a task that
// ends later leaves the timer alone (a spliced response records no activity).
class SpliceControl {
 public:
  void Cancel();
  bool started() const { return started_; }
  // Brackets a Splicer's Run.
  void Begin(Splicer& s);
  void End() { running_ = nullptr; }

 private:
  Splicer* running_ = nullptr;
  bool started_ = false;
};

// The state through which a flow's two copy tasks end each other.
class FlowState {
 public:
  explicit FlowState(pipe::Link& l) : link(l) {}
  virtual ~FlowState() = default;
  FlowState(const FlowState&) = delete;
  FlowState& operator=(const FlowState&) = delete;

  // Ends both directions: closes the connections, ends the request task's wait for the link
  // without losing what the link holds, and interrupts the link's output unless the response
  // already ended (its tail must still reach the inbound side).
  void Kill();
  // Keeps the first error and ends the flow.
  void Fail(Error e);

  pipe::Link& link;
  stream::StreamPtr conn;   // the outbound's connection
  signal::Notifier killed;  // wakes the request task's read of the link
  SpliceControl splice;
  bool downlink_done = false;
  Error first_error;

 protected:
  // Closes `conn`; an outbound with sockets of its own closes those as well.
  virtual void CloseConnections();
};

// Who may splice. Every hop of a flow (its inbound and each outbound) has a CanSpliceCopy state;
// these are the only places that write it.
// The inbound's connection is a plain socket the kernel may write into.
void AllowSplice(session::Inbound& inbound);
// The state an outbound's hop starts in.
void DeclareSplice(session::Outbound& outbound, session::SpliceState state);
// The flow has left its security layer (Vision's direct copy): the innermost outbound's NotYet
// becomes Allowed when the inbound has a connection.
void SpliceAfterDirectCopy(const Context& ctx);
// Some hop forbids splicing / every hop allows it.
bool AnyHopForbidsSplice(const session::Inbound& inbound, const session::Outbounds* outbounds);
bool EveryHopAllowsSplice(const session::Inbound& inbound, const session::Outbounds* outbounds);

struct RawCopyOptions {
  std::string_view component;  // of the log lines and errors
  // A plain copy's error (no splice possible) becomes "failed to process response"; a caller that
  // names every error of its response itself turns this off.
  bool name_plain_copy_errors = true;
};

// Copies the rest of `raw` (a connection beneath the counting wrapper and any security layer) to
// `output`. When the inbound's connection is a plain TCP socket (beneath its counting wrapper, if
// any) and no hop forbids it, batches go through `output` until every hop allows splicing, then
// the kernel moves the bytes into the inbound's socket; otherwise a plain copy counting activity.
// Every byte is added to `raw_read`; spliced bytes also to the inbound wrapper's write counter,
// as they pass it by. End of data is success.
Task<Result<void>> CopyRawConnIfExist(const Context& ctx, stream::Stream& raw, core::stats::Counter* raw_read,
                                      buf::Writer& output, signal::ActivityTimer& timer, SpliceControl& splice,
                                      RawCopyOptions options);

}  // namespace kh::forward
