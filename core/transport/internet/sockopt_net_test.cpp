// Socket options on real sockets, read back with getsockopt (needs root for SO_MARK and
// SO_BINDTODEVICE).
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/testing/run.h"
#include "core/transport/internet/dialer.h"

namespace kh::transport::internet {
namespace {

int GetInt(int fd, int level, int opt) {
  // An unlikely start value, so that a failed read, which does not stop the test, is not taken for
  // a real 0 or 1.
  int v = -12345;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0) << opt;
  return v;
}

std::string GetString(int fd, int level, int opt) {
  char buf[64] = {};
  socklen_t len = sizeof buf;
  EXPECT_EQ(getsockopt(fd, level, opt, buf, &len), 0) << opt;
  // The length reported by the kernel can include zero bytes after the text, so the string is cut
  // at the first zero.
  return std::string(buf, strnlen(buf, len));
}

// The window clamp and segment size are checked just by the absence of an error; the other options
// are read back.
TEST(SocketOptions, AppliedInOrderAndReadBack) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  SocketConfig c;
  c.Mark = 77;
  c.Interface = "lo";
  // Any positive value will do: the read-back below expects 1, not 5.
  c.Tfo = 5;
  c.TcpCongestion = "reno";
  c.TcpWindowClamp = 20000;
  c.TcpUserTimeout = 1500;
  c.TcpMaxSeg = 1200;
  // The level is left empty and falls back to IPPROTO_TCP, which is where TCP_NODELAY is read
  // back.
  c.CustomSockopt.push_back({"", "tcp", "", std::to_string(TCP_NODELAY), "1", "int"});
  c.CustomSockopt.push_back({"windows", "", "", "1", "1", "int"});  // other system: skipped
  auto out = ApplyOutboundSocketOptions("tcp", "127.0.0.1:1", fd, c);
  EXPECT_FALSE(out.error) << out.error.String();
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_MARK), 77);
  EXPECT_EQ(GetString(fd, SOL_SOCKET, SO_BINDTODEVICE), "lo");
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  EXPECT_EQ(GetString(fd, IPPROTO_TCP, TCP_CONGESTION), "reno");
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 1500);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  close(fd);

  // "tcpFastOpen": false sets 0; UDP gets the interface but no TCP options.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  SocketConfig off;
  // The value BuildSocketConfig stores for false. A 0 would leave the option untouched and prove
  // nothing about switching it off.
  off.Tfo = -1;
  EXPECT_FALSE(ApplyOutboundSocketOptions("tcp", "", fd, off).error);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 0);
  close(fd);
  int ufd = socket(AF_INET, SOCK_DGRAM, 0);
  // The same config as in the TCP case. Its TCP_NODELAY entry is filtered out because "udp" does
  // not start with "tcp".
  EXPECT_FALSE(ApplyOutboundSocketOptions("udp", "", ufd, c).error);
  EXPECT_EQ(GetString(ufd, SOL_SOCKET, SO_BINDTODEVICE), "lo");
  close(ufd);
}

// One socket serves all the cases, since none of these configs gets an option applied before it
// fails.
TEST(SocketOptions, FailuresAreReportedAndBindingIsNotSkipped) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  SocketConfig bad;
  bad.CustomSockopt.push_back({"", "", "", "1", "1", "float"});
  // The option number 1 parses, so the failure comes from the type alone.
  EXPECT_EQ(ApplyOutboundSocketOptions("tcp", "", fd, bad).error.message(), "unknown CustomSockopt type:float");
  SocketConfig noopt;
  noopt.CustomSockopt.push_back({"", "", "", "", "1", "int"});
  EXPECT_EQ(ApplyOutboundSocketOptions("tcp", "", fd, noopt).error.message(), "No opt!");
  SocketConfig cc;
  cc.TcpCongestion = "no-such-algorithm";
  // message() is compared with the outer text alone; the system error attached as its base is not
  // part of it.
  EXPECT_EQ(ApplyOutboundSocketOptions("tcp", "", fd, cc).error.message(), "failed to set TCP_CONGESTION");

  SocketConfig dev;
  // At 15 characters the name still fits the kernel's limit for interface names, so the failure
  // comes from the missing device. The test relies on the host having no such interface.
  dev.Interface = "kh-nonexistent0";
  auto out = ApplyOutboundSocketOptions("tcp", "", fd, dev);
  EXPECT_TRUE(out.interface_failed);
  EXPECT_EQ(out.error.message(), "failed to set Interface");
  close(fd);
}

TEST(SystemDialer, BindsToInterfaceOrFails) {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose a free port. The test does not call accept: the kernel completes
  // the connections in the listen queue.
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto port = acc.local_endpoint().port();
  SocketConfig lo;
  lo.Interface = "lo";
  auto dest = net::TCPDestination(net::LocalHostIP, port);
  auto ok = testing::RunTask(io, DialSystem(Context(), dest, &lo));
  ASSERT_TRUE(ok.ok()) << ok.error().String();
  EXPECT_EQ(GetString((*ok)->native_handle(), SOL_SOCKET, SO_BINDTODEVICE), "lo");
  // With both keep-alive fields at 0 the dialer is expected to turn keep-alive on by itself, with
  // an idle time of 45 seconds.
  EXPECT_EQ(GetInt((*ok)->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt((*ok)->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 45);
  // No Nagle delay on proxied connections.
  EXPECT_NE(GetInt((*ok)->native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);

  SocketConfig missing;
  missing.Interface = "kh-nonexistent0";
  auto bad = testing::RunTask(io, DialSystem(Context(), dest, &missing));
  ASSERT_FALSE(bad.ok());
  // The dialer reports its own text with the interface name, not the "failed to set Interface" of
  // ApplyOutboundSocketOptions.
  EXPECT_EQ(bad.error().message(), "failed to bind to interface kh-nonexistent0");

  // UDP sockets are bound as well.
  auto udp = testing::RunTask(io, DialSystem(Context(), net::UDPDestination(net::LocalHostIP, 53), &lo));
  ASSERT_TRUE(udp.ok()) << udp.error().String();
  EXPECT_TRUE((*udp)->is_datagram());
  EXPECT_EQ(GetString((*udp)->native_handle(), SOL_SOCKET, SO_BINDTODEVICE), "lo");

  SocketConfig ka;
  // Negative values switch keep-alive off, in contrast to the zeros of the first dial, which leave
  // it on.
  ka.TcpKeepAliveIdle = -1;
  ka.TcpKeepAliveInterval = -1;
  auto nokeep = testing::RunTask(io, DialSystem(Context(), dest, &ka));
  ASSERT_TRUE(nokeep.ok());
  EXPECT_EQ(GetInt((*nokeep)->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

}  // namespace
}  // namespace kh::transport::internet
