// ActivityTimer: ends idle connections. Update() records activity; a periodic check fires the
// timer when no activity was recorded since the previous check, so an idle connection is cut
// between one and two intervals after its last activity. Firing happens once: it stops the check
// and calls the timeout callback (typically the flow's cancel function).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/common/task/task.h"

namespace kh::signal {

class ActivityTimer : public std::enable_shared_from_this<ActivityTimer> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Creates a timer on `ex` and starts it with interval `timeout`.
  static std::shared_ptr<ActivityTimer> CancelAfterInactivity(Executor ex, std::function<void()> on_timeout,
                                                              Duration timeout);
  ~ActivityTimer();

  // Records activity; never blocks; at most one pending token.
  void Update() { updated_.store(true, std::memory_order_relaxed); }
  // Once fired: nothing. 0: fires at once. Otherwise replaces the check by one with interval `d`
  // and counts as activity.
  void SetTimeout(Duration d);
  bool Fired() const { return consumed_.load(); }

  struct Impl;

 private:
  explicit ActivityTimer(Executor ex, std::function<void()> on_timeout);
  void Finish();

  std::atomic<bool> updated_{false};
  std::atomic<bool> consumed_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace kh::signal
