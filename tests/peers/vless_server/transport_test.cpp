// The test server's transports against the core's own client transports: VLESS over WebSocket
// (with and without early data) and HTTPUpgrade to a TCP echo, and a request for another path
// refused.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <sys/socket.h>

#include <thread>

#include "core/common/testing/run.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/httpupgrade/httpupgrade.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/websocket/websocket.h"
#include "tests/peers/fronts/front.h"
#include "tests/peers/vless_server/server.h"

namespace kh::peers::vless_server {
namespace {

namespace asio = boost::asio;
namespace internet = transport::internet;
using asio::ip::tcp;

// The same 16 bytes as the textual id in OptionsFromJson.
const vless::ID kUser = {0x27, 0x84, 0x8e, 0x39, 0x4a, 0x1b, 0x4f, 0x3d, 0x9c, 0x66, 0x5e, 0x50, 0x0b, 0x4d, 0x7a, 0x11};

// Echoes every connection on loopback until destroyed.
class Echo {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The acceptor is already
  // listening when the thread starts, so a client may connect right after construction.
  Echo() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // The only way out of the loop; the destructor forces this error.
        if (ec) return;
        // Each connection gets its own thread, so one that stays open does not hold up the next
        // accept.
        std::thread([s = std::move(s)]() mutable {
          char b[16384];
          boost::system::error_code e;
          for (size_t n; (n = s.read_some(asio::buffer(b), e)) > 0 && !e;) asio::write(s, asio::buffer(b, n), e);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    acceptor_.close();
    // Has to follow the wake-up, or it would wait on the blocked accept forever. Without it,
    // destroying a joinable std::thread would end the process.
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Serializes a VLESS request header that asks the server to connect to the given loopback port as
// kUser.
std::string Request(uint16_t port) {
  vless::encoding::RequestHeader h;
  h.Command = vless::encoding::RequestCommand::TCP;
  h.Address = net::Address::IPv4({127, 0, 0, 1});
  h.Port = port;
  h.User = kUser;
  buf::Buffer b = buf::Buffer::New();
  EXPECT_TRUE(vless::encoding::AppendRequestHeader(b, h, {}));
  return std::string(b.View());
}

TEST(ServerTransportTest, VlessOverTheCoresClientTransports) {
  // Static, so that repeating the test in one process does not register the transports twice.
  static bool registered = internet::RegisterTransport().ok() && internet::RegisterStreamSettingsConfig().ok() &&
                           websocket::RegisterWebSocketTransport().ok() &&
                           httpupgrade::RegisterHttpUpgradeTransport().ok();
  ASSERT_TRUE(registered);
  Echo echo;
  // The server's path never carries a query, so the "?ed=" rows also check that the query is
  // ignored when paths are compared. The "/other" rows must be refused.
  struct Case {
    Transport server;
    const char* server_path;
    const char* stream;
    bool works;
  } cases[] = {
      {Transport::WebSocket, "/ws", R"({"network": "ws", "wsSettings": {"path": "/ws"}})", true},
      {Transport::WebSocket, "/ws", R"({"network": "ws", "wsSettings": {"path": "/ws?ed=2048"}})", true},
      {Transport::HttpUpgrade, "/up", R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up"}})", true},
      {Transport::HttpUpgrade, "/up", R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up?ed=1"}})", true},
      {Transport::HttpUpgrade, "/up", R"({"network": "httpupgrade", "httpupgradeSettings": {"path": "/other"}})", false},
      {Transport::WebSocket, "/ws", R"({"network": "ws", "wsSettings": {"path": "/other"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    ServerOptions o;
    o.listen = "127.0.0.1";
    o.port = 0;
    o.threads = 1;
    o.users = {kUser};
    o.transport = {c.server, c.server_path};
    o.verbose = std::getenv("KH_VERBOSE") != nullptr;
    // A fresh server for each case starts its counters anew, which is why exactly 1 or 0 is
    // expected below.
    auto server = Server::Start(std::move(o));
    ASSERT_TRUE(server) << server.error().String();
    auto settings = kh::testing::BuildStreamSettings(boost::json::parse(c.stream));
    ASSERT_TRUE(settings) << settings.error().String();
    // Larger than the echo's 16384-byte buffer, so the data takes at least four reads there and
    // must still come back complete and in order.
    const std::string payload(50000, 'v');
    // Yields "ok", "differs" or the text of the first error, so a failed expectation shows the
    // cause. Capturing by reference works because RunTask delivers the result before the closure
    // and the locals go away.
    std::string got = kh::testing::RunTask([&]() -> Task<std::string> {
      auto dest = net::TCPDestination(net::ParseAddress("127.0.0.1"), (*server)->port());
      auto conn = co_await internet::Dial(Context(), dest, *settings);
      if (!conn) co_return conn.error().String();
      // The header with the first payload, as the outbound writes it.
      std::string first = Request(echo.port()) + payload.substr(0, 1000);
      if (auto w = co_await (*conn)->write(asio::buffer(first)); !w) co_return w.error().String();
      if (auto w = co_await (*conn)->write(asio::buffer(payload.substr(1000))); !w) co_return w.error().String();
      // The reply starts with two bytes of VLESS response header, both zero here, so 50002 bytes
      // are expected.
      std::string back(2 + payload.size(), '\0');
      auto r = co_await stream::ReadFull(**conn, asio::buffer(back));
      (*conn)->close();
      if (!r) co_return r.error().String();
      // The explicit length 2 is needed: built from the bare literal, the string would end at the
      // first zero and be empty.
      co_return back == std::string("\0\0", 2) + payload ? "ok" : "differs";
    }());
    if (c.works) {
      EXPECT_EQ(got, "ok");
      EXPECT_EQ((*server)->counters().tcp.load(), 1);
    } else {
      // A refusal may surface in the dial, a write or the read, so the text is left open. The zero
      // counter shows that no request got past the transport.
      EXPECT_NE(got, "ok");
      EXPECT_EQ((*server)->counters().tcp.load(), 0);
    }
  }
}

TEST(ServerTransportTest, OptionsFromJson) {
  auto o = ParseOptionsJson(R"({"users": ["27848e39-4a1b-4f3d-9c66-5e500b4d7a11"],
                                "transport": {"type": "httpupgrade", "path": "/up"}})");
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_EQ(o->transport.type, Transport::HttpUpgrade);
  EXPECT_EQ(o->transport.path, "/up");
  auto bad = ParseOptionsJson(R"({"transport": {"type": "quic"}})");
  ASSERT_FALSE(bad);
  // The whole message is compared, so rewording it in the parser breaks this test.
  EXPECT_EQ(bad.error().String(), "peers/vless_server: invalid transport: \"quic\"");
}

}  // namespace
}  // namespace kh::peers::vless_server
