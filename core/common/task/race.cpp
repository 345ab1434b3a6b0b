#include "core/common/task/race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kh::task {

using namespace boost::asio::experimental::awaitable_operators;

Task<void> Both(Task<void> a, Task<void> b) { co_await (std::move(a) && std::move(b)); }

Task<std::tuple<Result<void>, Result<void>>> Both(Task<Result<void>> a, Task<Result<void>> b) {
  co_return co_await (std::move(a) && std::move(b));
}

Task<size_t> Either(Task<void> a, Task<void> b) {
  auto first = co_await (std::move(a) || std::move(b));
  co_return first.index();
}

}  // namespace kh::task
