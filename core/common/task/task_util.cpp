/*
 * Runs groups of coroutines, repeats a function on a timer and splits loops over threads. Run's
 * children and its waiter share a reference-counted Group: children record results under its mutex
 * and signal, and the waiter rechecks the state after waking. Periodic's handlers likewise share
 * ownership of its Impl, and a generation number retires handlers from an earlier start.
 */
#include "core/common/task/task_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <thread>

#include "core/common/signal/notifier.h"

namespace kh::task {

namespace asio = boost::asio;

Task<Result<void>> Run(Context ctx, std::vector<TaskFn> tasks) {
  // `mu` guards `left`, `first` and `finished`. Children hold the group by shared_ptr because they
  // may outlive the Run call that made it.
  struct Group {
    std::mutex mu;
    size_t left;
    Error first;
    bool finished = false;
    signal::Notifier done;
  };
  auto g = std::make_shared<Group>();
  g->left = tasks.size();
  // With no children, nothing would signal completion and the wait below could not end in success.
  if (tasks.empty()) co_return Ok();
  auto ex = co_await asio::this_coro::executor;
  for (auto& t : tasks) {
    // co_spawn gets the lambda itself, not the awaitable it returns, so Asio keeps the closure,
    // and with it `g` and `t`, alive while the coroutine runs.
    asio::co_spawn(
        ex,
        [g, t = std::move(t)]() -> Task<void> {
          auto r = co_await t();
          bool signal = false;
          {
            std::lock_guard lk(g->mu);
            if (!r.ok() && !g->first) g->first = r.error();
            // A failure signals at once, a success only when it is the last: with three tasks
            // `left` goes 2, 1, 0 and the third signals. Once the waiter has finished, no signal
            // is needed.
            if (--g->left == 0 || !r.ok()) signal = !g->finished;
          }
          if (signal) g->done.Signal();
        },
        asio::detached);
  }
  // Cancellation only wakes the waiter; the tasks themselves are not stopped here.
  auto reg = ctx.OnCancel([g] { g->done.Signal(); });
  for (;;) {
    auto w = co_await g->done.Wait();
    std::lock_guard lk(g->mu);
    // The order of the checks decides ties: a recorded failure beats success, and completed work
    // beats cancellation.
    if (g->first) {
      g->finished = true;
      co_return g->first;
    }
    if (g->left == 0) {
      g->finished = true;
      co_return Ok();
    }
    if (ctx.Done()) {
      g->finished = true;
      co_return ctx.Err();
    }
    if (!w) co_return w.error();
  }
}

TaskFn OnSuccess(TaskFn first, TaskFn second) {
  // The coroutine reads `first` and `second` from this closure, so the returned TaskFn must
  // outlive a task made from it.
  return [first = std::move(first), second = std::move(second)]() -> Task<Result<void>> {
    auto r = co_await first();
    if (!r) co_return r;
    co_return co_await second();
  };
}

struct Periodic::Impl : std::enable_shared_from_this<Periodic::Impl> {
  Impl(Executor ex, Duration d, std::function<Result<void>()> fn)
      : strand(asio::make_strand(ex)), timer(strand), interval(d), execute(std::move(fn)) {}
  asio::strand<Executor> strand;
  asio::steady_timer timer;
  Duration interval;
  std::function<Result<void>()> execute;
  std::mutex mu;
  bool running = false;
  uint64_t generation = 0;

  // Each Start has its own generation. After Start (1), Close (2) and Start (3), a leftover
  // handler carrying 1 stops here instead of forming a second chain. The lock is released before
  // execute(), so the function may call Close() without deadlock.
  void Run(uint64_t gen) {
    {
      std::lock_guard lk(mu);
      if (!running || gen != generation) return;
    }
    if (!execute().ok()) {
      std::lock_guard lk(mu);
      running = false;
      return;
    }
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec) self->Run(gen);
    });
  }
};

Periodic::Periodic(Executor ex, Duration interval, std::function<Result<void>()> execute)
    : impl_(std::make_shared<Impl>(std::move(ex), interval, std::move(execute))) {}

// Close() does not wait for an execution in progress, so whatever `execute` refers to must outlive
// that execution.
Periodic::~Periodic() { (void)Close(); }

Result<void> Periodic::Start() {
  uint64_t gen;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->running) return {};
    impl_->running = true;
    gen = ++impl_->generation;
  }
  asio::post(impl_->strand, [self = impl_, gen] { self->Run(gen); });
  return {};
}

Result<void> Periodic::Close() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->running = false;
    ++impl_->generation;
  }
  // The timer is touched only on the strand. If execute() is running now, this cancel is handled
  // after Run has armed the timer, and so still reaches it.
  asio::post(impl_->strand, [self = impl_] { self->timer.cancel(); });
  return {};
}

Result<void> ParallelForN(int n, const std::function<Result<void>(int)>& fn) {
  if (n <= 0) return {};
  // hardware_concurrency() may return 0.
  int workers = std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, n);
  // Rounded up so that the chunks cover n: 10 items over 4 workers give chunks of 3, 3, 3 and 1.
  // With 8 workers the chunk is 2 and the last three get empty ranges. `fn` runs on several
  // threads at once and must allow that.
  int chunk = (n + workers - 1) / workers;
  // One slot per worker, so the threads write without a lock.
  std::vector<Error> errors(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w * chunk; i < std::min(n, (w + 1) * chunk); ++i) {
        auto r = fn(i);
        if (!r) {
          errors[static_cast<size_t>(w)] = r.error();
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A failure stops only its own chunk. Scanning the slots in order gives the error of the lowest
  // failing index, not the earliest in time.
  for (auto& e : errors)
    if (e) return e;
  return {};
}

}  // namespace kh::task
