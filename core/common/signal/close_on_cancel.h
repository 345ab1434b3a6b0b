// CloseOnCancel: ends the operations pending on a stream when a context is cancelled, for work
// that only waits on that stream (a security handshake). Closing the stream makes its pending
// read or write fail, so the work ends with an error instead of waiting for the peer.
//
// The close runs on `ex`, posted there (never inside the call that cancelled), and never once
// Disarm() has run. `ex` must be the executor (strand) of the coroutine that uses the stream;
// create, Disarm() and destroy the guard there.
#pragma once

#include <memory>

#include "core/common/session/context.h"
#include "core/common/task/task.h"

namespace kh::stream {
class Stream;
}

namespace kh::signal {

class CloseOnCancel {
 public:
  CloseOnCancel(const Context& ctx, Executor ex, stream::Stream& s);
  ~CloseOnCancel();  // Disarm()
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

  // The stream is not closed any more; it may be destroyed afterwards. Idempotent.
  void Disarm();
  // Whether the cancellation has closed the stream.
  bool Fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Context::Registration registration_;
};

}  // namespace kh::signal
