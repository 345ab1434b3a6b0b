/*
 * Checks group runs, chaining, periodic work and parallel loops on real timers and threads. Most
 * tests build tasks with After and drive them through RunTask, which returns only when the
 * io_context has no work left, so detached tasks have finished by the time the expectations are
 * read.
 */
#include "core/common/task/task_util.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "core/common/testing/run.h"

namespace kh::task {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Makes a task that waits `d` on whatever executor runs it, counts itself in `done` if given, then
// returns `r`. Only the pointer is captured, so the counter must outlive the task.
TaskFn After(std::chrono::milliseconds d, Result<void> r, std::atomic<int>* done = nullptr) {
  return [d, r, done]() -> Task<Result<void>> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    if (done) ++*done;
    co_return r;
  };
}

TEST(Run, AllSucceed) {
  std::atomic<int> done = 0;
  auto r = testing::RunTask(task::Run(Context(), {After(5ms, Ok(), &done), After(1ms, Ok(), &done)}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(done, 2);
}

TEST(Run, FirstFailureReturnsAtOnceOthersKeepRunning) {
  asio::io_context io;
  std::atomic<int> done = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  auto r = testing::RunTask(io, [&]() -> Task<Result<void>> {
    std::vector<TaskFn> tasks{After(1ms, Error::New("t", "bad")), After(600ms, Ok(), &done)};
    auto res = co_await task::Run(Context(), std::move(tasks));
    // Taken inside the coroutine, because RunTask itself returns only after the 600 ms task has
    // ended.
    took = std::chrono::steady_clock::now() - start;
    co_return res;
  }());
  EXPECT_EQ(r.error().String(), "t: bad");
  EXPECT_LT(took, 500ms);  // returned at the failure, not after the slow task
  EXPECT_EQ(done, 1);  // io.run() finished the slow one afterwards
}

TEST(Run, ContextCancellationEndsTheWait) {
  auto [ctx, cancel] = Context().WithCancel();
  asio::io_context io;
  asio::steady_timer t(io, 2ms);
  // Cancels at 2 ms, well before the 30 ms task can succeed, so the result has to come from the
  // context.
  t.async_wait([&](auto) { cancel(); });
  auto r = testing::RunTask(io, task::Run(ctx, {After(30ms, Ok())}));
  EXPECT_TRUE(r.error().Is(errc::canceled));
}

TEST(OnSuccess, SkipsSecondOnFailure) {
  std::atomic<int> done = 0;
  // The temporary TaskFn lives to the end of the full expression, so its captures outlast the
  // coroutine RunTask drives.
  EXPECT_FALSE(testing::RunTask(OnSuccess(After(0ms, Error::New("t", "x")), After(0ms, Ok(), &done))()).ok());
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(testing::RunTask(OnSuccess(After(0ms, Ok()), After(0ms, Ok(), &done))()).ok());
  EXPECT_EQ(done, 1);
}

TEST(Periodic, RunsUntilErrorOrClose) {
  asio::io_context io;
  int runs = 0;
  Periodic p(io.get_executor(), 1ms, [&]() -> Result<void> {
    if (++runs == 3) return Error::New("t", "stop");
    return {};
  });
  ASSERT_TRUE(p.Start().ok());
  // Returns because the third execution fails and arms no further timer, which leaves the context
  // without work.
  io.run();
  EXPECT_EQ(runs, 3);

  asio::io_context io2;
  int runs2 = 0;
  Periodic q(io2.get_executor(), 1h, [&]() -> Result<void> { ++runs2; return {}; });
  (void)q.Start();
  // Bounded, since the pending one-hour timer would keep run() from returning.
  io2.run_for(20ms);
  EXPECT_EQ(runs2, 1);  // immediately, then waits an hour
  (void)q.Close();
  io2.restart();
  io2.run_for(20ms);
  EXPECT_TRUE(io2.stopped() || runs2 == 1);
}

TEST(ParallelForN, CoversEveryIndexAndGivesAnError) {
  std::vector<std::atomic<int>> hits(1000);
  EXPECT_TRUE(ParallelForN(1000, [&](int i) -> Result<void> { ++hits[static_cast<size_t>(i)]; return {}; }).ok());
  for (auto& h : hits) EXPECT_EQ(h, 1);
  auto r = ParallelForN(10, [](int i) -> Result<void> {
    // Indexes 0 to 6 succeed, so 7 is reached however the range is split among threads.
    if (i == 7) return Error::New("t", "seven");
    return {};
  });
  EXPECT_EQ(r.error().String(), "t: seven");
}

}  // namespace
}  // namespace kh::task
