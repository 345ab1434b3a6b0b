// FlowCancel: how a proxied flow is ended from outside while its two copy tasks run.
//
// The flow is cancelled when its parent context is (unless the context says that only the
// activity timer may end the flow, session::TimeoutOnlyFromContext) or when its activity timer
// finds it idle for `idle`. Either way `kill` runs on the flow's executor, posted there (never
// inside the call that cancelled), and never once Stop() has run. Create it, Stop() it and
// destroy it on that executor: `kill` and Stop() are ordered by it.
#pragma once

#include <functional>
#include <memory>

#include "core/common/session/context.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"

namespace kh::signal {

class FlowCancel {
 public:
  FlowCancel(const Context& ctx, Executor ex, std::function<void()> kill, ActivityTimer::Duration idle);
  ~FlowCancel();  // Stop()
  FlowCancel(const FlowCancel&) = delete;
  FlowCancel& operator=(const FlowCancel&) = delete;

  // The flow's activity timer: the copy tasks record activity on it and change its interval.
  const std::shared_ptr<ActivityTimer>& timer() const { return timer_; }
  // The flow's own context for its dial, carrying the security handshake's timeout (the
  // "handshake" timeout of the flow's policy level).
  Context DialContext(std::chrono::nanoseconds handshake) const;

  // The flow has ended: `kill` does not run any more, this object's hold on the timer goes, and
  // the flow's own context is cancelled, which releases its registration with the parent.
  // Idempotent.
  void Stop();

 private:
  std::shared_ptr<std::function<void()>> kill_;
  Context ctx_;  // the flow's own: its cancellation lives as long as a context holds it
  Context::CancelFunc cancel_;
  Context::Registration registration_;
  std::shared_ptr<ActivityTimer> timer_;
};

}  // namespace kh::signal
