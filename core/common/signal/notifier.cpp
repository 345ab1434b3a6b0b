#include "core/common/signal/notifier.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <boost/asio/use_awaitable.hpp>

namespace kh::signal {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

// Asio 1.81's any_completion_handler move assignment recurses without end (it constructs from
// an lvalue), so a waiter is only ever move-constructed: set with emplace, taken with Take().
struct Waiter {
  std::optional<Handler> handler;
  Executor ex;  // the waiting coroutine's executor
  explicit operator bool() const { return handler.has_value(); }
  Waiter Take() {
    Waiter w;
    if (handler) {
      w.handler.emplace(std::move(*handler));
      handler.reset();
    }
    w.ex = ex;
    return w;
  }
  void Set(Handler&& h, Executor e) {
    handler.reset();
    handler.emplace(std::move(h));
    ex = std::move(e);
  }
};

struct Notifier::State : std::enable_shared_from_this<Notifier::State> {
  std::mutex mu;
  bool pending = false;
  Waiter waiter;

  // Runs the waiter on its own executor; the cancellation slot is cleared there first, on the
  // same executor that emits cancellation, so the two never race.
  static void Complete(Waiter w, boost::system::error_code ec) {
    auto ex = w.ex;
    asio::post(ex, [h = Handler(std::move(*w.handler)), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() {
  // A waiter still parked here would never complete; wake it with an error instead.
  Waiter h;
  {
    std::lock_guard lk(state_->mu);
    h = state_->waiter.Take();
  }
  if (h) State::Complete(std::move(h), asio::error::operation_aborted);
}

void Notifier::Signal() {
  Waiter h;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->waiter) {
      state_->pending = true;
      return;
    }
    h = state_->waiter.Take();
  }
  State::Complete(std::move(h), {});
}

Task<Result<void>> Notifier::Wait() {
  auto state = state_;
  Executor ex = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  // The initiation is a named local: g++ 12 destroys lambda temporaries of a co_await
  // full-expression twice, which would release `state` once too often.
  auto init = [state, ex](auto handler) {
        // Type-erase first: any_completion_handler takes over the handler's cancellation slot
        // and offers its own, which is where our cancellation callback must go.
        Handler h(std::move(handler));
        auto slot = h.get_cancellation_slot();
        std::unique_lock lk(state->mu);
        if (state->pending) {
          state->pending = false;
          lk.unlock();
          Waiter w;
          w.Set(std::move(h), ex);
          State::Complete(std::move(w), {});
          return;
        }
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = state;
          slot.assign([weak](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            Waiter w;
            {
              std::lock_guard lk(s->mu);
              w = s->waiter.Take();
            }
            if (w) State::Complete(std::move(w), asio::error::operation_aborted);
          });
        }
        state->waiter.Set(std::move(h), ex);
      };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
  if (ec) co_return ErrCanceled();
  co_return Ok();
}

}  // namespace kh::signal
