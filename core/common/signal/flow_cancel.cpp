/*
 * Gives a flow a child context that the parent or the idle timer can cancel; either way one
 * registration on it posts the kill.
 */
#include "core/common/signal/flow_cancel.h"

#include <boost/asio/post.hpp>

#include "core/common/session/session.h"

namespace kh::signal {

FlowCancel::FlowCancel(const Context& ctx, Executor ex, std::function<void()> kill, ActivityTimer::Duration idle)
    : kill_(std::make_shared<std::function<void()>>(std::move(kill))) {
  // Detaching from the parent's cancellation here leaves the timer and Stop() as the ways to
  // cancel.
  Context base = session::TimeoutOnlyFromContext(ctx) ? ctx.WithoutCancel() : ctx;
  auto [flow_ctx, cancel] = base.WithCancel();
  ctx_ = std::move(flow_ctx);
  cancel_ = std::move(cancel);
  registration_ = ctx_.OnCancel([kill = kill_, ex] {
    boost::asio::post(ex, [kill] {
      if (*kill) (*kill)();
    });
  });
  timer_ = ActivityTimer::CancelAfterInactivity(ex, cancel_, idle);
}

FlowCancel::~FlowCancel() { Stop(); }

Context FlowCancel::DialContext(std::chrono::nanoseconds handshake) const {
  return session::ContextWithHandshakeTimeout(ctx_, handshake);
}

void FlowCancel::Stop() {
  if (!cancel_) return;
  *kill_ = nullptr;
  timer_.reset();
  auto cancel = std::move(cancel_);
  cancel_ = nullptr;
  // This sets off the registration above as well; the handler it posts finds the kill already
  // emptied.
  cancel();
}

}  // namespace kh::signal
