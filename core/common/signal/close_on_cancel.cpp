/*
 * Turns a context's cancellation into one posted close of a stream, with the guard and the posted
 * handler sharing a small state.
 */
#include "core/common/signal/close_on_cancel.h"

#include <boost/asio/post.hpp>

#include "core/common/stream/stream.h"

namespace kh::signal {

// Touched only on the guard's executor.
struct CloseOnCancel::State {
  stream::Stream* stream = nullptr;
  bool fired = false;
};

CloseOnCancel::CloseOnCancel(const Context& ctx, Executor ex, stream::Stream& s)
    : state_(std::make_shared<State>()) {
  state_->stream = &s;
  registration_ = ctx.OnCancel([st = state_, ex] {
    boost::asio::post(ex, [st] {
      // Disarm() may run between the post and this handler; the shared state outlives the guard,
      // so the null is still readable.
      if (!st->stream) return;
      st->fired = true;
      st->stream->close();
    });
  });
}

CloseOnCancel::~CloseOnCancel() { Disarm(); }

void CloseOnCancel::Disarm() {
  state_->stream = nullptr;
  registration_.Release();
}

bool CloseOnCancel::Fired() const { return state_->fired; }

}  // namespace kh::signal
