// Retrying a dial: a few attempts with a growing pause between them, and the error that names
// every distinct failure when all of them fail.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"

namespace kh::forward {

// Waits `d` on the current executor (a cancelled wait ends early, quietly).
Task<void> SleepFor(std::chrono::steady_clock::duration d);

// "[e1 e2 ...]": the errors' texts separated by spaces.
std::string RetryErrorsText(const std::vector<Error>& errs);

// What an exhausted retry gives: "common/retry" with the collected errors, wrapping
// "all retry attempts failed". The caller wraps it in its own message.
Error RetryFailure(const std::vector<Error>& errs);

// Runs `attempt(n)` (a callable giving Task<Result<T>>) for n = 0 .. attempts-1 until one
// succeeds; after the failure of attempt n it waits `step` * n. A failure whose text equals the
// previous one is not collected twice. When `ctx` is done after a failure, no attempt follows.
template <typename T, typename Attempt>
Task<Result<T>> Retry(const Context& ctx, int attempts, std::chrono::milliseconds step, Attempt attempt) {
  std::vector<Error> errs;
  for (int n = 0; n < attempts; ++n) {
    Result<T> r = co_await attempt(n);
    if (r) co_return std::move(r);
    if (errs.empty() || errs.back().String() != r.error().String()) errs.push_back(r.error());
    if (ctx.Done()) break;
    co_await SleepFor(step * n);
  }
  co_return RetryFailure(errs);
}

}  // namespace kh::forward
