#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/session/session.h"
#include "core/common/pipe/pipe.h"
#include "core/common/signal/flow_cancel.h"
#include "core/common/signal/killable_reader.h"
#include "core/common/signal/notifier.h"
#include "core/common/signal/timer.h"
#include "core/common/testing/run.h"

namespace kh::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Notifier, KeepsOnePendingSignal) {
  Notifier n;
  n.Signal();
  n.Signal();
  testing::RunTask([&]() -> Task<void> {
    EXPECT_TRUE((co_await n.Wait()).ok());  // the pending one
    // The second signal was absorbed: a wait now blocks until signalled again.
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    t.async_wait([&](auto) { n.Signal(); });
    auto start = Clock::now();
    EXPECT_TRUE((co_await n.Wait()).ok());
    EXPECT_GE(Clock::now() - start, 9ms);
  }());
}

// Fires between one and two intervals after the last activity.
TEST(ActivityTimer, FiresAfterInactivity) {
  asio::io_context io;
  Clock::time_point fired{};
  auto start = Clock::now();
  auto timer = ActivityTimer::CancelAfterInactivity(io.get_executor(), [&] { fired = Clock::now(); }, 100ms);
  io.run();
  ASSERT_NE(fired, Clock::time_point{});
  EXPECT_GE(fired - start, 100ms);
  EXPECT_LT(fired - start, 200ms + 300ms);  // two intervals plus generous scheduling slack
  EXPECT_TRUE(timer->Fired());
}

TEST(ActivityTimer, UpdatesKeepItAliveAndSetTimeoutShortens) {
  asio::io_context io;
  int fired = 0;
  auto timer = ActivityTimer::CancelAfterInactivity(io.get_executor(), [&] { ++fired; }, 20ms);
  Clock::time_point shortened{}, fired_at{};
  asio::co_spawn(io, [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i) {  // 100 ms of activity every 10 ms
      timer->Update();
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(fired, 0);
    shortened = Clock::now();
    timer->SetTimeout(5ms);
  }, asio::detached);
  auto orig = timer;
  io.run();
  EXPECT_EQ(fired, 1);
  timer->SetTimeout(0s);  // after firing: nothing
  EXPECT_EQ(fired, 1);
}

TEST(ActivityTimer, ZeroFiresAtOnce) {
  asio::io_context io;
  int fired = 0;
  auto timer = ActivityTimer::CancelAfterInactivity(io.get_executor(), [&] { ++fired; }, 10s);
  timer->SetTimeout(0s);
  EXPECT_EQ(fired, 1);
  io.run();  // the pending check must not fire again nor keep the loop alive for 10 s
  EXPECT_EQ(fired, 1);
}

// The parent's cancellation kills the flow on its executor, not inside the cancelling call, and
// a kill still queued when the flow stops does not run.
TEST(FlowCancel, ParentCancelKillsOnTheExecutorUntilStopped) {
  for (bool stop_first : {false, true}) {
    asio::io_context io;
    auto [parent, cancel_parent] = Context().WithCancel();
    int killed = 0;
    FlowCancel flow(parent, io.get_executor(), [&] { ++killed; }, 10s);
    cancel_parent();
    EXPECT_EQ(killed, 0) << "ran inside the cancelling call";
    if (stop_first) flow.Stop();
    io.poll();
    EXPECT_EQ(killed, stop_first ? 0 : 1) << stop_first;
    flow.Stop();
  }
}

// A flow that only its timer may end outlives the parent's cancellation and ends when idle.
TEST(FlowCancel, TimeoutOnlyFlowEndsByItsTimer) {
  asio::io_context io;
  auto [parent, cancel_parent] = Context().WithCancel();
  int killed = 0;
  FlowCancel flow(session::ContextWithTimeoutOnly(parent, true), io.get_executor(), [&] { ++killed; }, 20ms);
  cancel_parent();
  io.poll();
  EXPECT_EQ(killed, 0);
  io.run();  // the timer fires, cancels the flow and posts the kill; then nothing is left
  EXPECT_EQ(killed, 1);
  EXPECT_TRUE(flow.timer()->Fired());
}

// A kill ends a waiting read with "context canceled"; what the link receives afterwards stays in
// it for whoever reads it next.
TEST(KillableReader, KillEndsTheReadAndTheLinkKeepsItsData) {
  auto [r, w] = pipe::New();
  Notifier killed;
  KillableReader input(*r, killed);
  asio::io_context io;
  Result<buf::MultiBuffer> got;
  asio::co_spawn(io, [&]() -> Task<void> { got = co_await input.ReadMultiBuffer(); }, asio::detached);
  io.poll();
  killed.Signal();
  io.run();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(errc::canceled)) << got.error().String();
  auto rest = testing::RunTask([&]() -> Task<Result<buf::MultiBuffer>> {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("late"), 4));
    (void)co_await w->WriteMultiBuffer(std::move(mb));
    co_return co_await r->ReadMultiBuffer();
  }());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(buf::ToString(*rest), "late");
}

}  // namespace
}  // namespace kh::signal
