// Notifier: a wake-up with room for one pending signal, safe across threads.
//
// Signal() wakes the one waiter, or, when nobody waits, leaves one pending wake-up (further
// signals are absorbed). Wait() completes at once when a wake-up is pending. A wait completes on
// its own executor, never inside Signal(); it is cancellable through the awaiting coroutine's
// cancellation slot (so it composes with awaitable operators and timeouts) and then gives
// errc::canceled without consuming a wake-up. At most one waiter at a time.
#pragma once

#include <memory>
#include <mutex>

#include "core/common/errors/result.h"
#include "core/common/task/task.h"

namespace kh::signal {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Signal();
  Task<Result<void>> Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kh::signal
