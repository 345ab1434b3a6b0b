/*
 * Launches a coroutine through co_spawn with a completion handler that turns an escaped exception
 * into one log entry. The handler holds the context and its own string copy of the component name,
 * because it may run long after the caller's string_view has expired.
 */
#include "core/common/task/spawn.h"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "core/common/log/log.h"

namespace kh::task {

void Spawn(Executor ex, Task<void> t, Context ctx, std::string_view component) {
  boost::asio::co_spawn(std::move(ex), std::move(t),
                        [ctx = std::move(ctx), component = std::string(component)](std::exception_ptr e) {
                          // A null pointer means the coroutine ended normally.
                          if (!e) return;
                          std::string what = "unknown exception";
                          try {
                            // Rethrowing is the way to reach the object behind an exception_ptr;
                            // the text above stays when it is not a std::exception.
                            std::rethrow_exception(e);
                          } catch (const std::exception& x) {
                            what = x.what();
                          } catch (...) {
                          }
                          log::LogWithContext(ctx, Severity::Error,
                                              Error::New(component, "task ended by an exception: ", what));
                        });
}

}  // namespace kh::task
