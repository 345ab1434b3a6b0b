#include "core/proxy/relay/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/common/testing/run.h"

namespace kh::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// An unconnected UDP socket as the dialer gives one: reads take the next datagram whatever its
// source.
class UdpStream final : public stream::Stream {
 public:
  explicit UdpStream(udp::socket s) : s_(std::move(s)) {}
  using stream::Stream::read_some;
  Task<Result<size_t>> read_some(stream::MutableBuffers b) override {
    udp::endpoint from;
    auto [ec, n] = co_await s_.async_receive_from(b, from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return FromSystem(ec);
    co_return n;
  }
  Task<Result<void>> write(stream::ConstBuffers) override { co_return Ok(); }
  void close() override { s_.close(); }
  Executor get_executor() override { return s_.get_executor(); }
  int native_handle() const override { return const_cast<udp::socket&>(s_).native_handle(); }
  bool is_datagram() const override { return true; }

 private:
  udp::socket s_;
};

// The client's socket (IPv4, or IPv6 taking IPv4 as mapped addresses, as the dialer opens it)
// hears only the relay it was told about: a stranger's datagram, sent before and after, is lost.
TEST(RelayAcceptOnlyFrom, StrangersAreNotHeard) {
  for (bool dual_stack : {false, true}) {
    asio::io_context io;
    udp::socket client(io);
    if (dual_stack) {
      client.open(udp::v6());
      client.set_option(asio::ip::v6_only(false));
      client.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
    } else {
      client.open(udp::v4());
      client.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    const udp::endpoint to(asio::ip::make_address("127.0.0.1"), client.local_endpoint().port());
    udp::socket relay(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    UdpStream conn(std::move(client));

    stranger.send_to(asio::buffer(std::string_view("early")), to);
    // Let the early datagram arrive before the filter goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AcceptOnlyFrom(conn, net::UDPDestination(net::ParseAddress("127.0.0.1"), relay.local_endpoint().port()));
    stranger.send_to(asio::buffer(std::string_view("spoofed")), to);
    relay.send_to(asio::buffer(std::string_view("real")), to);

    std::array<char, 64> got{};
    auto n = kh::testing::RunTask(io, conn.read_some(asio::buffer(got)));
    ASSERT_TRUE(n.ok()) << n.error().String();
    EXPECT_EQ(std::string_view(got.data(), *n), "real") << (dual_stack ? "dual stack" : "IPv4");
  }
}

}  // namespace
}  // namespace kh::relay
