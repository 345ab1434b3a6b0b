// Test helper: runs a coroutine to completion on a fresh io_context and gives its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "core/common/task/task.h"

namespace kh::testing {

// Spawns a coroutine on an io_context, runs the context until it has no work left, then rethrows
// the coroutine's exception or returns its value. Work the task leaves behind on that context
// therefore finishes before the call returns.
template <typename T>
T RunTask(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr ex;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    ex = e;
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (ex) std::rethrow_exception(ex);
  return std::move(*out);
}

inline void RunTask(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr ex;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { ex = e; });
  // A context that ran out of work stays stopped, and run() would return at once; this lets one
  // context serve several calls.
  io.restart();
  io.run();
  if (ex) std::rethrow_exception(ex);
}

template <typename T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  return RunTask(io, std::move(task));
}

}  // namespace kh::testing
