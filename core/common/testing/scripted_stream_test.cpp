#include "core/common/testing/scripted_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <string>
#include <vector>

#include "core/common/testing/run.h"

namespace kh::testing {
namespace {

namespace asio = boost::asio;

// Reads come in scripted order, cut to the buffer and to max_read; writes are kept per call; the
// n-th operation, reads and writes counted together, fails with the scripted error.
TEST(ScriptedStream, PlaysReadsRecordsWritesAndFailsTheNthOperation) {
  asio::io_context io;
  ScriptedStream s(io.get_executor(), ScriptedStream::Options{.max_read = 3});
  s.AddRead("hello");
  s.AddRead("");  // adds nothing: a read never returns zero bytes
  s.AddRead("!");
  s.FailAt(3, Error::New("test", "refused"));
  std::vector<std::string> got;
  auto read_five = [&]() -> Task<void> {
    std::array<char, 8> b{};
    for (int i = 0; i < 5; ++i) {
      auto n = co_await s.read_some(asio::buffer(b));
      got.push_back(n ? std::string(b.data(), *n) : n.error().String());
      if (i == 1) {
        const std::array<asio::const_buffer, 2> parts{asio::const_buffer("ab", 2),
                                                      asio::const_buffer("c", 1)};
        (void)co_await s.write(parts);
      }
    }
  };
  RunTask(io, read_five());
  // read "hel", read "lo", write (the third operation: refused), then "!" and the end.
  EXPECT_EQ(got, (std::vector<std::string>{"hel", "lo", "!", Error(errc::eof).String(),
                                           Error(errc::eof).String()}));
  EXPECT_TRUE(s.writes().empty());
  auto write_xyz = [&]() -> Task<void> {
    (void)co_await s.write(asio::buffer(std::string_view("xyz")));
  };
  RunTask(io, write_xyz());
  EXPECT_EQ(s.written(), "xyz");
  EXPECT_EQ(s.operations(), 7u);

  bool closed = false;
  ScriptedStream t(io.get_executor(), ScriptedStream::Options{.close_ends_reads = true});
  t.AddRead("left");
  t.OnClose([&] { closed = true; });
  t.close();
  EXPECT_TRUE(closed && t.closed());
  EXPECT_EQ(t.pending_reads(), 0u);
}

}  // namespace
}  // namespace kh::testing
