// Starting a coroutine that nobody awaits.
#pragma once

#include <string_view>

#include "core/common/session/context.h"
#include "core/common/task/task.h"

namespace kh::task {

// Runs `t` detached on `ex`. An exception that escapes it is logged at Error, prefixed with the
// session id `ctx` carries, as "<component>: task ended by an exception: <what>"; it never
// vanishes silently and never reaches the thread that runs the executor.
void Spawn(Executor ex, Task<void> t, Context ctx = Context(), std::string_view component = "common/task");

}  // namespace kh::task
