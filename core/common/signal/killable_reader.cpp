/*
 * Races the inner read against the kill notifier; an empty race result becomes a cancelled read.
 */
#include "core/common/signal/killable_reader.h"

#include "core/common/task/race.h"

namespace kh::signal {

Task<Result<buf::MultiBuffer>> KillableReader::ReadMultiBuffer() {
  auto r = co_await task::UnlessWoken(inner_.ReadMultiBuffer(), killed_.Wait());
  if (!r) co_return ErrCanceled();
  co_return std::move(*r);
}

}  // namespace kh::signal
