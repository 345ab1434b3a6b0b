/*
 * Tests the copy loop and the buffered adapters against scripted endpoints held in memory, and the
 * stream readers and writers against real local socket pairs. ScriptReader feeds prepared results
 * and RecordWriter collects what arrives, so a test can place a failure at an exact read or write
 * and then look at the bytes delivered. RunTask drives each coroutine to its end, while the socket
 * pair copy runs its own io_context.
 */
#include "core/common/buf/io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <deque>

#include "core/common/pipe/pipe.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"

namespace kh::buf {
namespace {

namespace asio = boost::asio;
using testing::RunTask;

MultiBuffer Bytes(std::string_view s) {
  MultiBuffer mb;
  MergeBytes(mb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return mb;
}

// A reader that plays a script of results.
class ScriptReader final : public Reader {
 public:
  // Must hold a result for every read that will happen, since front() on an empty deque is
  // undefined. A script that is played to its end therefore closes with an error or end of stream.
  std::deque<Result<MultiBuffer>> script;
  Task<Result<MultiBuffer>> ReadMultiBuffer() override {
    Result<MultiBuffer> r = std::move(script.front());
    script.pop_front();
    co_return r;
  }
};

// A writer that records, and fails its n-th write (1-based; 0 never).
class RecordWriter final : public Writer {
 public:
  int fail_at = 0;
  int writes = 0;
  std::string got;
  Task<Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
    // A refused write is counted in writes but adds nothing to got.
    if (++writes == fail_at) co_return Error::New("test", "write refused");
    got += ToString(mb);
    co_return Ok();
  }
};

TEST(Copy, EndOfDataAfterPayloadIsSuccess) {
  ScriptReader r;
  r.script.emplace_back(Bytes("hello "));
  r.script.emplace_back(Bytes("world"));
  r.script.emplace_back(ErrEOF());
  RecordWriter w;
  int64_t counted = 0;
  auto res = RunTask(Copy(r, w, {CountSize(counted)}));
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(w.got, "hello world");
  EXPECT_EQ(counted, 11);
}

TEST(Copy, FailuresAreClassifiedBySide) {
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    ScriptReader r;
    for (int i = 0; i < 3; ++i) r.script.emplace_back(Bytes("x"));
    // Not reached in this loop: even with fail_at 3, the third write ends the copy before a fourth
    // read.
    r.script.emplace_back(Error::New("test", "read broke"));
    RecordWriter w;
    w.fail_at = fail_at;
    auto res = RunTask(Copy(r, w));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(IsWriteError(res.error())) << fail_at;
    EXPECT_FALSE(IsReadError(res.error()));
    EXPECT_EQ(res.error().String(), "test: write refused");
  }
  ScriptReader r;
  r.script.emplace_back(Bytes("x"));
  r.script.emplace_back(Error::New("test", "read broke"));
  RecordWriter w;
  auto res = RunTask(Copy(r, w));
  EXPECT_TRUE(IsReadError(res.error()));
  EXPECT_EQ(res.error().String(), "test: read broke");
  EXPECT_EQ(w.got, "x");  // the data before the failure was written
}

TEST(Copy, OnceTimeoutNeedsATimeoutReader) {
  // An empty script is enough here, because the cast to TimeoutReader fails before any read.
  ScriptReader r;
  RecordWriter w;
  EXPECT_EQ(RunTask(CopyOnceTimeout(r, w, std::chrono::seconds(1))).error().String(),
            "common/buf: not a TimeoutReader");
  auto [pr, pw] = pipe::New();
  // Nothing is written to the pipe, so the 5 ms run out.
  auto res = RunTask(CopyOnceTimeout(*pr, w, std::chrono::milliseconds(5)));
  EXPECT_TRUE(res.error().Is(errc::io_timeout));
}

// Two socket pairs: a -> (copy) -> b. The copy reads with the scatter reader and writes with
// the gathering writer; the bytes must arrive whole and in order.
TEST(Copy, BetweenSocketPairs) {
  asio::io_context io;
  using Sock = asio::local::stream_protocol::socket;
  Sock a1(io), a2(io), b1(io), b2(io);
  asio::local::connect_pair(a1, a2);
  asio::local::connect_pair(b1, b2);
  stream::UnixStream src_w(std::move(a1)), src_r(std::move(a2)), dst_w(std::move(b1)), dst_r(std::move(b2));

  std::string payload(300000, 0);
  // The term i * 7 repeats every 256 bytes, so on its own it would make all 8192-byte blocks look
  // alike. Adding i / 8192 makes each block differ, so swapped buffers are noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 8192);
  std::string received;

  // The three coroutines share one thread and take turns at their awaits, so a writer waiting on a
  // full socket lets the next stage drain it. The captures by reference stay valid because
  // io.run() returns only after all three have ended.
  asio::co_spawn(io, [&]() -> Task<void> {
    auto r = co_await src_w.write(asio::buffer(payload));
    EXPECT_TRUE(r.ok());
    (void)co_await src_w.shutdown_write();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    auto reader = NewReader(src_r);
    // Depends on the environment: scatter reading must not be switched off by its flag.
    EXPECT_NE(dynamic_cast<ScatterReader*>(reader.get()), nullptr);
    auto writer = NewWriter(dst_w);
    auto r = co_await Copy(*reader, *writer);
    EXPECT_TRUE(r.ok());
    (void)co_await dst_w.shutdown_write();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    char tmp[16384];
    for (;;) {
      auto n = co_await dst_r.read_some(asio::buffer(tmp));
      if (!n) {
        // End of stream passes down the chain: src_w shuts down, Copy returns success, then dst_w
        // shuts down.
        EXPECT_TRUE(n.error().Is(errc::eof));
        co_return;
      }
      received.append(tmp, *n);
    }
  }, asio::detached);
  io.run();
  EXPECT_TRUE(received == payload);
}

TEST(ScatterReader, BatchAdaptsToWhatWasFilled) {
  asio::io_context io;
  using Sock = asio::local::stream_protocol::socket;
  Sock a(io), b(io);
  asio::local::connect_pair(a, b);
  stream::UnixStream w(std::move(a)), rs(std::move(b));
  ScatterReader reader(rs);
  RunTask(io, [&]() -> Task<void> {
    // All 65536 bytes are written before the first read, so the socket pair has to hold them. The
    // three reads then take 8192, 16384 and 32768 bytes and leave 8192.
    std::string big(8 * 8192, 'z');
    EXPECT_EQ(reader.alloc_count(), 1);
    (void)co_await w.write(asio::buffer(big));
    auto mb = co_await reader.ReadMultiBuffer();  // one full buffer -> 2
    EXPECT_EQ(Len(*mb), 8192);
    EXPECT_EQ(reader.alloc_count(), 2);
    mb = co_await reader.ReadMultiBuffer();  // two full -> 4
    EXPECT_EQ(reader.alloc_count(), 4);
    mb = co_await reader.ReadMultiBuffer();  // four full -> 8
    EXPECT_EQ(reader.alloc_count(), 8);
    (void)co_await w.write(asio::buffer(std::string(100, 'y')));
    mb = co_await reader.ReadMultiBuffer();  // the 8 KiB left, then shrink
    // The last 8292 bytes may come in one read or in several. A single read uses two of the eight
    // buffers and sets the count to 2; a read that uses one buffer sets it to 1, from where it can
    // double once.
    while (Len(*mb) < 100 + 8192) {
      auto more = co_await reader.ReadMultiBuffer();
      MergeMulti(*mb, std::move(*more));
    }
    EXPECT_LE(reader.alloc_count(), 2);
  }());
}

TEST(BufferedWriter, GathersUntilFlush) {
  RecordWriter inner;
  BufferedWriter w(inner);
  RunTask([&]() -> Task<void> {
    (void)co_await w.Write({reinterpret_cast<const uint8_t*>("ab"), 2});
    (void)co_await w.WriteMultiBuffer(Bytes("cd"));
    EXPECT_EQ(inner.writes, 0);
    (void)co_await w.Flush();
    EXPECT_EQ(inner.got, "abcd");
    EXPECT_EQ(inner.writes, 1);
    // A write larger than the buffer flushes each time it fills.
    std::string big(20000, 'q');
    (void)co_await w.Write({reinterpret_cast<const uint8_t*>(big.data()), big.size()});
    // The buffer fills twice, at 8192 and at 16384 bytes; the other 3616 bytes stay held until
    // "end" is written and flushed with them.
    EXPECT_EQ(inner.writes, 3);
    w.SetFlushNext();
    (void)co_await w.WriteMultiBuffer(Bytes("end"));
    EXPECT_FALSE(w.Buffered());
    EXPECT_EQ(inner.got, "abcd" + big + "end");
    (void)co_await w.WriteMultiBuffer(Bytes("!"));  // direct now
    EXPECT_EQ(inner.got.back(), '!');
  }());
}

TEST(BufferedReader, HandsOutHeadFirst) {
  ScriptReader inner;
  inner.script.emplace_back(Bytes("rest"));
  inner.script.emplace_back(ErrEOF());
  BufferedReader r(inner, Bytes("head"));
  RunTask([&]() -> Task<void> {
    EXPECT_EQ(*co_await r.ReadByte(), 'h');
    auto mb = co_await r.ReadAtMost(2);
    EXPECT_EQ(ToString(*mb), "ea");
    RecordWriter w;
    auto n = co_await r.WriteTo(w);
    // One byte left of the head plus the four of "rest"; the end of stream after them counts as
    // success.
    EXPECT_EQ(*n, 5);
    EXPECT_EQ(w.got, "drest");
  }());
}

}  // namespace
}  // namespace kh::buf
