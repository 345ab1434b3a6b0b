/*
 * Combines two coroutines with Asio's `&&` and `||` operators and reduces their tuple or variant
 * to the result types the core uses. In a race the variant's index tells which side won, and index
 * 1 becomes nullopt where only the first side's value matters.
 */
#include "core/common/task/race.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kh::task {

using namespace boost::asio::experimental::awaitable_operators;

Task<void> Both(Task<void> a, Task<void> b) { co_await (std::move(a) && std::move(b)); }

// An error Result is an ordinary value, not an exception, so it does not cancel the other side;
// both run to their end.
Task<std::tuple<Result<void>, Result<void>>> Both(Task<Result<void>> a, Task<Result<void>> b) {
  co_return co_await (std::move(a) && std::move(b));
}

Task<size_t> Either(Task<void> a, Task<void> b) {
  auto first = co_await (std::move(a) || std::move(b));
  co_return first.index();
}

Task<std::optional<Result<void>>> BeforeTimer(Task<Result<void>> wait,
                                              boost::asio::steady_timer& timer) {
  // `||` waits for the first side that ends without an exception. as_tuple makes a cancelled timer
  // complete with an error code as a value, so cancellation ends the race just as expiry does.
  auto which = co_await (std::move(wait) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (which.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

Task<std::optional<Result<buf::MultiBuffer>>> UnlessWoken(Task<Result<buf::MultiBuffer>> read,
                                                          Task<Result<void>> wake) {
  // A wake that returns an error Result still wins, and its error is dropped.
  auto which = co_await (std::move(read) || std::move(wake));
  if (which.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

}  // namespace kh::task
