#include "core/proxy/forward/splice.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace kh::forward {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The splicer moves bytes through descriptors of its own: once the inbound side closes its socket,
// the number may be handed to an unrelated socket at once, and nothing may be written into that.
TEST(Splice, ClosedDescriptorNumberReusedElsewhereGetsNothing) {
  asio::io_context io;
  auto pair = [&io]() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    return std::make_pair(std::move(client), acc.accept());
  };
  auto [srcApp, srcConn] = pair();  // the outbound's socket: srcApp plays the server
  auto [dstApp, dstConn] = pair();  // the inbound's socket: dstApp plays the application
  auto [otherApp, otherConn] = pair();
  int dstFd = dstConn.native_handle();
  Splicer splicer(io.get_executor(), srcConn.native_handle(), dstFd);
  std::optional<Result<int64_t>> moved;
  asio::co_spawn(io, [&]() -> Task<void> { moved = co_await splicer.Run(); }, asio::detached);
  auto readAll = [&io](tcp::socket& s, size_t want) {
    std::string got;
    std::array<char, 64> b;
    s.non_blocking(true);
    for (int i = 0; i < 200 && got.size() < want; ++i) {
      io.run_for(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(b), ec);
      if (!ec) got.append(b.data(), n);
    }
    return got;
  };
  asio::write(srcApp, asio::buffer(std::string("one")));
  EXPECT_EQ(readAll(dstApp, 3), "one");
  // The inbound side closes its socket; the number goes to the unrelated socket straight away.
  ASSERT_EQ(::dup2(otherConn.native_handle(), dstFd), dstFd);
  asio::write(srcApp, asio::buffer(std::string("two")));
  EXPECT_EQ(readAll(dstApp, 3), "two");  // still the inbound's own socket, held by the splicer
  EXPECT_EQ(readAll(otherApp, 1), "");
  splicer.Cancel();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(moved.has_value());
  (void)dstConn.release();  // the number now belongs to the duplicate of otherConn
  ::close(dstFd);
}

TEST(Splice, EnvironmentFlag) {
  unsetenv("vela.buf.splice");
  unsetenv("VELA_BUF_SPLICE");
  EXPECT_TRUE(UseSplice());
  setenv("VELA_BUF_SPLICE", "enable", 1);
  EXPECT_TRUE(UseSplice());
  setenv("VELA_BUF_SPLICE", "off", 1);
  EXPECT_FALSE(UseSplice());
  setenv("vela.buf.splice", "auto", 1);
  EXPECT_TRUE(UseSplice());
  unsetenv("vela.buf.splice");
  unsetenv("VELA_BUF_SPLICE");
}

}  // namespace
}  // namespace kh::forward
