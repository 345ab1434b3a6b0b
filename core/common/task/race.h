// Two coroutines run side by side. Asio's awaitable operators (`a && b`, `a || b`) are heavy
// templates; these helpers instantiate them once, in race.cpp, for the shapes the core uses.
// Both run on the caller's executor and share its cancellation slot.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <optional>
#include <tuple>

#include "core/common/buf/multi_buffer.h"
#include "core/common/errors/result.h"
#include "core/common/task/task.h"

namespace kh::task {

// Completes when both have completed. An exception from one cancels the other and is rethrown.
Task<void> Both(Task<void> a, Task<void> b);
Task<std::tuple<Result<void>, Result<void>>> Both(Task<Result<void>> a, Task<Result<void>> b);

// Completes when the first has completed and cancels the other: 0 when `a` came first, 1 for `b`.
Task<size_t> Either(Task<void> a, Task<void> b);

// `wait`'s result, or nothing when `timer` expired (or was cancelled) first; the loser is
// cancelled.
Task<std::optional<Result<void>>> BeforeTimer(Task<Result<void>> wait,
                                              boost::asio::steady_timer& timer);

// `read`'s result, or nothing when `wake` completed first; the loser is cancelled.
Task<std::optional<Result<buf::MultiBuffer>>> UnlessWoken(Task<Result<buf::MultiBuffer>> read,
                                                          Task<Result<void>> wake);

}  // namespace kh::task
