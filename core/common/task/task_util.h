// Task utilities: running a group of tasks, periodic work, and parallel loops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"

namespace kh::task {

using TaskFn = std::function<Task<Result<void>>()>;

// Starts every task concurrently on the current executor and completes when all have succeeded
// (success), when one fails (its error, at once; the others keep running, detached), or when
// `ctx` is cancelled (the context's error).
Task<Result<void>> Run(Context ctx, std::vector<TaskFn> tasks);

// Runs `second` only if `first` succeeded.
TaskFn OnSuccess(TaskFn first, TaskFn second);

// Executes once immediately when started, then again `interval` after each execution ends; an
// execution error stops it; Close() stops it. Executions run on the given executor.
class Periodic {
 public:
  using Duration = std::chrono::steady_clock::duration;
  Periodic(Executor ex, Duration interval, std::function<Result<void>()> execute);
  ~Periodic();
  Result<void> Start();
  Result<void> Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs fn(0..n-1) in contiguous chunks over as many threads as processors; gives the first error.
Result<void> ParallelForN(int n, const std::function<Result<void>(int)>& fn);

}  // namespace kh::task

namespace kh::common {

// Calls obj.Close() when the object has one (giving its error), and otherwise does nothing.
template <typename T>
Result<void> Close(T& obj) {
  if constexpr (requires { obj.Close(); }) {
    if constexpr (std::is_void_v<decltype(obj.Close())>) {
      obj.Close();
      return {};
    } else {
      return obj.Close();
    }
  }
  return {};
}

// Calls obj.Interrupt() when it has one, else Close().
template <typename T>
Result<void> Interrupt(T& obj) {
  if constexpr (requires { obj.Interrupt(); }) {
    obj.Interrupt();
    return {};
  }
  return Close(obj);
}

// Closes each in order and gives the combined error of the failures.
template <typename... T>
Result<void> CloseAll(T&... objs) {
  std::vector<Error> errs;
  (errs.push_back(Close(objs).error()), ...);
  return Combine(std::move(errs));
}

}  // namespace kh::common
