#include "core/common/signal/killable_reader.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kh::signal {

Task<Result<buf::MultiBuffer>> KillableReader::ReadMultiBuffer() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (inner_.ReadMultiBuffer() || killed_.Wait());
  if (r.index() == 1) co_return ErrCanceled();
  co_return std::move(std::get<0>(r));
}

}  // namespace kh::signal
