/*
 * Runs the idle check as a handler that rearms itself on a strand over the caller's executor. Each
 * SetTimeout() starts a check under a new generation number, which retires the previous one. A
 * check consumes the activity flag and either rearms or calls Finish(), where an atomic exchange
 * lets one caller through to the callback.
 */
#include "core/common/signal/timer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace kh::signal {

namespace asio = boost::asio;

struct ActivityTimer::Impl {
  explicit Impl(Executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<Executor> strand;
  asio::steady_timer timer;
  std::mutex mu;
  std::function<void()> on_timeout;
  uint64_t generation = 0;
};

ActivityTimer::ActivityTimer(Executor ex, std::function<void()> on_timeout)
    : impl_(std::make_unique<Impl>(std::move(ex))) {
  impl_->on_timeout = std::move(on_timeout);
}

ActivityTimer::~ActivityTimer() = default;

std::shared_ptr<ActivityTimer> ActivityTimer::CancelAfterInactivity(Executor ex, std::function<void()> on_timeout,
                                                                    Duration timeout) {
  std::shared_ptr<ActivityTimer> t(new ActivityTimer(std::move(ex), std::move(on_timeout)));
  t->SetTimeout(timeout);
  return t;
}

void ActivityTimer::Finish() {
  if (consumed_.exchange(true)) return;
  std::function<void()> fn;
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->generation;
    fn = std::move(impl_->on_timeout);
  }
  // The timer object is used on its strand alone, so the cancel goes there too; `self` keeps it
  // alive until then.
  asio::dispatch(impl_->strand, [self = shared_from_this()] { self->impl_->timer.cancel(); });
  if (fn) fn();
}

void ActivityTimer::SetTimeout(Duration d) {
  if (consumed_.load()) return;
  if (d <= Duration::zero()) {
    Finish();
    return;
  }
  // Without this token the immediate check below would find no activity and fire.
  Update();
  uint64_t gen;
  {
    std::lock_guard lk(impl_->mu);
    gen = ++impl_->generation;
  }
  // The check runs at once (consuming the token just recorded) and then every `d`.
  struct Check {
    // Weak, so a waiting check does not keep an abandoned timer alive.
    std::weak_ptr<ActivityTimer> weak;
    uint64_t gen;
    Duration d;
    void operator()(boost::system::error_code ec = {}) const {
      auto self = weak.lock();
      if (!self || self->consumed_.load()) return;
      {
        std::lock_guard lk(self->impl_->mu);
        if (self->impl_->generation != gen) return;  // replaced by a newer SetTimeout
      }
      // With `d` = 100 ms and a last Update() at 10 ms, the check at 100 ms consumes it and the
      // one at 200 ms fires, after 190 ms idle.
      if (!self->updated_.exchange(false)) {
        self->Finish();
        return;
      }
      self->impl_->timer.expires_after(d);
      self->impl_->timer.async_wait(*this);
    }
  };
  asio::dispatch(impl_->strand, [check = Check{weak_from_this(), gen, d}] { check(); });
}

}  // namespace kh::signal
