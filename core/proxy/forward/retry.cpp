/*
 * Supplies the parts of Retry that need no template: the pause between attempts and the error for
 * when they are used up.
 */
#include "core/proxy/forward/retry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kh::forward {

namespace asio = boost::asio;

Task<void> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple delivers the error code as a value, so cancelling the timer does not throw.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An empty list gives "[]".
std::string RetryErrorsText(const std::vector<Error>& errs) {
  std::string s = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) s += " ";
    s += errs[i].String();
  }
  return s + "]";
}

Error RetryFailure(const std::vector<Error>& errs) {
  return Error::New("common/retry", RetryErrorsText(errs)).Base(Error::New("common/retry", "all retry attempts failed"));
}

}  // namespace kh::forward
