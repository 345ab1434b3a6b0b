/*
 * Exercises the pipe through its public reader and writer: ending, limits, timeouts, error
 * hand-over, draining and the crossed link pair. Simple sequences run as a single task. Where one
 * side must wait for the other, two tasks share an io_context and log events, and short sleeps set
 * which side moves first. One test runs the two sides on separate threads to cover the locking and
 * the wake-ups between them.
 */
#include "core/common/pipe/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>

#include "core/common/testing/run.h"

namespace kh::pipe {
namespace {

namespace asio = boost::asio;
using buf::MultiBuffer;
using testing::RunTask;

MultiBuffer Bytes(std::string_view s) {
  MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return mb;
}

// Suspends only the calling task, so the other task on the same io_context goes on running.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Pipe, CloseDeliversQueuedDataThenEnd) {
  auto [r, w] = New();
  RunTask([&]() -> Task<void> {
    EXPECT_TRUE((co_await w->WriteMultiBuffer(Bytes("abc"))).ok());
    EXPECT_TRUE((co_await w->WriteMultiBuffer(MultiBuffer{})).ok());  // empty write ignored
    EXPECT_TRUE((co_await w->WriteMultiBuffer(Bytes("def"))).ok());
    // 3 + 3 bytes; the empty write in between adds nothing.
    EXPECT_EQ(w->Len(), 6);
    (void)w->Close();
    (void)w->Close();  // idempotent
    auto first = co_await r->ReadMultiBuffer();
    EXPECT_EQ(buf::ToString(*first), "abcdef");  // everything queued at once
    auto end = co_await r->ReadMultiBuffer();
    EXPECT_TRUE(end.error().Is(errc::eof));
    // The end of data is for the reader; a write after Close() fails with closed_pipe instead.
    EXPECT_TRUE((co_await w->WriteMultiBuffer(Bytes("x"))).error().Is(errc::closed_pipe));
  }());
}

TEST(Pipe, InterruptDropsDataAndGivesClosedPipe) {
  {
    auto [r, w] = New();
    RunTask([&]() -> Task<void> {
      (void)co_await w->WriteMultiBuffer(Bytes("abc"));
      // Errored with an empty queue: the read below gets the error at once and never sees "abc".
      w->Interrupt();
      EXPECT_TRUE((co_await r->ReadMultiBuffer()).error().Is(errc::closed_pipe));
    }());
  }
  {
    // A closed pipe that held nothing stays closed: its reader gets end of data.
    auto [r, w] = New();
    RunTask([&]() -> Task<void> {
      (void)w->Close();
      r->Interrupt();
      EXPECT_TRUE((co_await r->ReadMultiBuffer()).error().Is(errc::eof));
    }());
  }
  {
    // A closed pipe that still held data becomes errored.
    auto [r, w] = New();
    RunTask([&]() -> Task<void> {
      (void)co_await w->WriteMultiBuffer(Bytes("abc"));
      (void)w->Close();
      w->Interrupt();
      EXPECT_TRUE((co_await r->ReadMultiBuffer()).error().Is(errc::closed_pipe));
    }());
  }
}

TEST(Pipe, LimitZeroBlocksSecondWriteUntilRead) {
  // The first write passes because 0 queued bytes do not exceed 0. The second finds 3 bytes queued
  // and waits.
  auto [r, w] = New(WithSizeLimit(0));
  std::vector<std::string> events;
  // Both tasks run on the one thread that calls run(), so `events` needs no lock.
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> {
    (void)co_await w->WriteMultiBuffer(Bytes("one"));
    events.push_back("wrote one");
    (void)co_await w->WriteMultiBuffer(Bytes("two"));
    events.push_back("wrote two");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await Sleep(std::chrono::milliseconds(20));
    events.push_back("reading");
    auto mb = co_await r->ReadMultiBuffer();
    events.push_back("read " + buf::ToString(*mb));
  }, asio::detached);
  io.run();
  // "wrote two" must come last: the second write can finish only after the read has emptied the
  // queue.
  EXPECT_EQ(events, (std::vector<std::string>{"wrote one", "reading", "read one", "wrote two"}));
}

TEST(Pipe, DiscardOverflowDropsWithoutError) {
  auto [r, w] = New(DiscardOverflow(WithSizeLimit(0)));
  RunTask([&]() -> Task<void> {
    EXPECT_TRUE((co_await w->WriteMultiBuffer(Bytes("one"))).ok());
    // Finds 3 bytes queued against a limit of 0, so "two" is dropped, yet the write still reports
    // success.
    EXPECT_TRUE((co_await w->WriteMultiBuffer(Bytes("two"))).ok());
    (void)w->Close();
    EXPECT_EQ(buf::ToString(*co_await r->ReadMultiBuffer()), "one");
    EXPECT_TRUE((co_await r->ReadMultiBuffer()).error().Is(errc::eof));
  }());
}

TEST(Pipe, TimeoutAndCancellationLoseNoData) {
  using namespace asio::experimental::awaitable_operators;
  auto [r, w] = New();
  RunTask([&]() -> Task<void> {
    auto t = co_await r->ReadMultiBufferTimeout(std::chrono::milliseconds(10));
    EXPECT_TRUE(t.error().Is(errc::io_timeout));
    EXPECT_EQ(t.error().String(), "IO timeout");
    // A read cancelled by a racing timer leaves the queue to the next read.
    auto raced = co_await (r->ReadMultiBuffer() || Sleep(std::chrono::milliseconds(5)));
    // Index 1 is the sleep, the second operand of ||, which cancels the read that lost the race.
    EXPECT_EQ(raced.index(), 1u);
    (void)co_await w->WriteMultiBuffer(Bytes("kept"));
    // The data is already queued, so the first try returns it and the five seconds are not waited
    // out.
    auto got = co_await r->ReadMultiBufferTimeout(std::chrono::seconds(5));
    EXPECT_EQ(buf::ToString(*got), "kept");
  }());
}

TEST(Pipe, ReturnAnErrorAndRecover) {
  auto [r, w] = New();
  RunTask([&]() -> Task<void> {
    r->ReturnAnError(ErrIOTimeout());
    EXPECT_TRUE(r->Recover().Is(errc::io_timeout));
    // Recover() empties the slot, so a second call gives an empty error, which tests false.
    EXPECT_FALSE(r->Recover());
    // With nothing queued, the next read returns this error although the pipe is still open.
    r->ReturnAnError(Error::New("test", "boom"));
    EXPECT_EQ((co_await r->ReadMultiBuffer()).error().String(), "test: boom");
  }());
}

TEST(Pipe, CrossThreadTransferKeepsOrderAndBytes) {
  // About 2 MB pass through a 64 KiB limit, so the writer has to wait whenever the reader falls
  // behind.
  auto [r, w] = New(WithSizeLimit(64 * 1024));
  asio::io_context writer_io, reader_io;
  constexpr int kWrites = 2000;
  std::string received;
  asio::co_spawn(writer_io, [&]() -> Task<void> {
    for (int i = 0; i < kWrites; ++i) {
      // Lengths run from 1 to 2000 bytes and the letter changes with each chunk, so a lost,
      // repeated or swapped chunk alters the result.
      std::string chunk(static_cast<size_t>(1 + i % 9000), static_cast<char>('a' + i % 26));
      auto res = co_await w->WriteMultiBuffer(Bytes(chunk));
      EXPECT_TRUE(res.ok());
    }
    (void)w->Close();
  }, asio::detached);
  asio::co_spawn(reader_io, [&]() -> Task<void> {
    for (;;) {
      auto mb = co_await r->ReadMultiBuffer();
      if (!mb) {
        EXPECT_TRUE(mb.error().Is(errc::eof));
        co_return;
      }
      // One read may return several writes joined together, so only the concatenated bytes are
      // compared, not the batches.
      received += buf::ToString(*mb);
    }
  }, asio::detached);
  std::thread t([&] { writer_io.run(); });
  reader_io.run();
  // The writer thread uses locals of this test by reference, so it must end before they go out of
  // scope.
  t.join();
  std::string expected;
  for (int i = 0; i < kWrites; ++i) expected.append(static_cast<size_t>(1 + i % 9000), static_cast<char>('a' + i % 26));
  EXPECT_EQ(received.size(), expected.size());
  // Compared as a bool, so a failure does not print both strings of about 2 MB.
  EXPECT_TRUE(received == expected);
}

// Drain completes only once the reader has come back for more after taking the last batch: a
// batch taken but still being handled (written to a socket) is not drained yet.
TEST(Pipe, DrainWaitsUntilTheReaderHasHandledEverything) {
  auto [r, w] = New();
  std::vector<std::string> events;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await w->Drain());  // nothing written: drained at once
    (void)co_await w->WriteMultiBuffer(Bytes("one"));
    // Waits through both the taking of the batch and the 20 ms of handling after it.
    bool drained = co_await w->Drain();
    events.push_back(drained ? "drained" : "not drained");
    (void)w->Close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await Sleep(std::chrono::milliseconds(10));
    auto mb = co_await r->ReadMultiBuffer();
    events.push_back("took " + buf::ToString(*mb));
    co_await Sleep(std::chrono::milliseconds(20));  // handling the batch
    events.push_back("handled");
    // Entering this read is what marks "one" as handled and wakes Drain(). The read itself then
    // waits until the writer closes the pipe.
    auto end = co_await r->ReadMultiBuffer();
    events.push_back(end.ok() ? "more" : "end");
  }, asio::detached);
  io.run();
  // "drained" after "handled" is the point; a check for an empty queue alone could have put it
  // right after "took one".
  EXPECT_EQ(events, (std::vector<std::string>{"took one", "handled", "drained", "end"}));
}

TEST(Pipe, DrainFailsWhenThePipeEndsFirst) {
  for (bool interrupt : {true, false}) {
    auto [r, w] = New();
    // Stays empty if Drain() never returns, which the final check tells apart from a returned
    // false.
    std::optional<bool> drained;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> Task<void> {
      (void)co_await w->WriteMultiBuffer(Bytes("never read"));
      drained = co_await w->Drain();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> Task<void> {
      // Gives the writer time to be waiting in Drain(), so the ending has to wake it.
      co_await Sleep(std::chrono::milliseconds(10));
      if (interrupt) {
        r->Interrupt();
      } else {
        (void)w->Close();
      }
    }, asio::detached);
    io.run();
    EXPECT_EQ(drained, std::optional<bool>(false)) << (interrupt ? "interrupt" : "close");
  }
}

// What one side writes must come out of the other side's reader. Both writes can finish before
// either read because the default option sets no limit.
TEST(Link, PairCrossesTheTwoPipes) {
  auto [in, out] = NewLinkPair();
  RunTask([&]() -> Task<void> {
    (void)co_await in.Writer->WriteMultiBuffer(Bytes("up"));
    (void)co_await out.Writer->WriteMultiBuffer(Bytes("down"));
    EXPECT_EQ(buf::ToString(*co_await out.Reader->ReadMultiBuffer()), "up");
    EXPECT_EQ(buf::ToString(*co_await in.Reader->ReadMultiBuffer()), "down");
  }());
}

}  // namespace
}  // namespace kh::pipe
