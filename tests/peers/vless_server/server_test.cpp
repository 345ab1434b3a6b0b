// The server in-process (security none) against a client built from the VLESS codec, with real
// destinations on loopback: TCP echo, UDP (command 2), XUDP with two destinations, and Vision
// padding both ways including the switch to the bare socket.
#include "tests/peers/vless_server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/common/stream/socket_stream.h"
#include "core/common/testing/run.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/encoding/xudp.h"
#include "core/proxy/vless/testing.h"
#include "core/proxy/vless/vision/vision.h"
#include "core/transport/internet/tls/hello_normal.h"
#include "core/transport/internet/tls/plain_client.h"

namespace kh::peers::vless_server {
namespace {

namespace asio = boost::asio;
namespace encoding = vless::encoding;
namespace vision = vless::vision;
using asio::ip::tcp;
using asio::ip::udp;

const vless::ID kUser = {0x27, 0x84, 0x8e, 0x39, 0x4a, 0x1b, 0x4f, 0x3d, 0x9c, 0x66, 0x5e, 0x50, 0x0b, 0x4d, 0x7a, 0x11};
const net::Address kLoopback = net::Address::IPv4({127, 0, 0, 1});

std::string Text(const buf::MultiBuffer& mb) { return buf::ToString(mb); }
buf::MultiBuffer Multi(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return mb;
}

// A TCP echo on loopback: every connection gets back what it sends, then the end of data. The
// sockets live as long as the echo, so that ending it can shut each down and join its thread.
class TcpEcho {
 public:
  TcpEcho() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(s);
        threads_.emplace_back([s] { Serve(*s); });
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void Serve(tcp::socket& s) {
    std::array<char, 16384> b;
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) break;
      asio::write(s, asio::buffer(b.data(), n), ec);
      if (ec) return;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

// A UDP echo on loopback that answers `tag` + the datagram.
class UdpEcho {
 public:
  explicit UdpEcho(std::string tag) : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, tag] {
      std::array<char, 65536> b;
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = socket_.receive_from(asio::buffer(b), from, 0, ec);
        if (ec || (n == 4 && std::string_view(b.data(), 4) == "stop")) return;
        std::string reply = tag + std::string(b.data(), n);
        socket_.send_to(asio::buffer(reply), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    udp::socket s(io_, udp::v4());
    s.send_to(asio::buffer(std::string_view("stop")), socket_.local_endpoint());
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

// One client connection to the server, blocking, with a read time limit.
class Conn {
 public:
  explicit Conn(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view s) { asio::write(socket_, asio::buffer(s.data(), s.size())); }
  void Send(const buf::MultiBuffer& mb) { Send(Text(mb)); }
  void ShutdownWrite() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Exactly n bytes; fewer when the server ends the connection first.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(socket_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // What one read gives; empty at the end of data.
  std::string ReadSome() {
    std::array<char, 16384> b;
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(b), ec);
    return ec ? std::string() : std::string(b.data(), n);
  }
  std::string ReadToEnd() {
    std::string out;
    for (std::string s; !(s = ReadSome()).empty();) out += s;
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string RequestBytes(encoding::RequestCommand command, net::Address address, net::Port port,
                         std::string_view flow = "", const vless::ID& user = kUser) {
  encoding::RequestHeader h;
  h.Command = command;
  h.Address = std::move(address);
  h.Port = port;
  h.User = user;
  buf::Buffer b = buf::Buffer::New();
  encoding::Addons addons;
  addons.Flow = std::string(flow);
  auto r = encoding::AppendRequestHeader(b, h, addons);
  EXPECT_TRUE(r) << r.error().String();
  return std::string(b.View());
}

const std::string kResponse("\0\0", 2);

// Polls a counter that the server updates as a connection ends, until it reaches `want`.
int64_t Await(const std::atomic<int64_t>& c, int64_t want) {
  for (int i = 0; i < 200 && c.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return c.load();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.listen = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    o.users = {kUser};
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().String();
    server = std::move(*s);
  }
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, RelaysTcpBothWaysWithTheHeaderInTheFirstWrite) {
  TcpEcho echo;
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  Conn c(server->port());
  c.Send(RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo.port()) + payload.substr(0, 1000));
  std::thread rest([&] {
    c.Send(std::string_view(payload).substr(1000));
    c.ShutdownWrite();
  });
  EXPECT_EQ(c.Read(2), kResponse);
  const std::string back = c.ReadToEnd();
  rest.join();
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
  EXPECT_EQ(server->counters().tcp.load(), 1);
  // Without Vision over a bare socket the bytes move by splice: all of the downlink, and the uplink
  // after the first read (at most one buffer, which also held the header).
  const int64_t total = 2 * static_cast<int64_t>(payload.size());
  const int64_t spliced = Await(server->counters().spliced_bytes, total - buf::Size);
  EXPECT_GE(spliced, total - buf::Size);
  EXPECT_LE(spliced, total);
}

TEST_F(ServerTest, RefusedRequestsGetNoResponse) {
  TcpEcho echo;
  const vless::ID stranger = {9};
  struct Case {
    const char* what;
    std::string wire;
  };
  std::string bad_version = RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo.port());
  bad_version[0] = 1;
  const Case cases[] = {
      {"unknown user", RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo.port(), "", stranger)},
      {"other flow", RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo.port(), "splice-please")},
      {"version 1", bad_version},
      {"reverse command", bad_version.replace(0, 1, std::string(1, '\0')).replace(18, 1, std::string(1, '\4'))},
  };
  int64_t rejected = 0;
  for (const auto& c : cases) {
    Conn conn(server->port());
    conn.Send(c.wire + "hello");
    EXPECT_EQ(conn.ReadToEnd(), "") << c.what;
    EXPECT_EQ(Await(server->counters().rejected, ++rejected), rejected) << c.what;
  }
  EXPECT_EQ(server->counters().tcp.load(), 0);
}

TEST(ServerDeadlineTest, DropsAClientThatStallsBeforeItsRequest) {
  ServerOptions o;
  o.listen = "127.0.0.1";
  o.port = 0;
  o.threads = 1;
  o.users = {kUser};
  o.request_timeout_ms = 100;
  auto server = Server::Start(std::move(o));
  ASSERT_TRUE(server) << server.error().String();
  Conn c((*server)->port());
  c.Send(RequestBytes(encoding::RequestCommand::TCP, kLoopback, 9).substr(0, 10));  // half a header
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(Await((*server)->counters().rejected, 1), 1);
}

TEST_F(ServerTest, UdpCommandCarriesLengthPrefixedDatagrams) {
  UdpEcho echo("echo ");
  Conn c(server->port());
  buf::MultiBuffer datagrams;
  for (std::string_view d : {"one", "two"}) buf::MergeMulti(datagrams, Multi(d));
  datagrams.push_back(buf::Buffer::New());
  (void)datagrams.back().Write(std::vector<uint8_t>(1400, 'x'));
  c.Send(RequestBytes(encoding::RequestCommand::UDP, kLoopback, echo.port()) + Text(encoding::FrameLengthPackets(std::move(datagrams))));
  EXPECT_EQ(c.Read(2), kResponse);
  // Each reply in its own frame, in order (loopback keeps the order).
  for (std::string want : {std::string("echo one"), std::string("echo two"), "echo " + std::string(1400, 'x')}) {
    std::string len = c.Read(2);
    ASSERT_EQ(len.size(), 2u);
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1])), want.size());
    EXPECT_EQ(c.Read(want.size()), want);
  }
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(server->counters().udp.load(), 1);
}

// Reads XUDP frames until `n` datagrams have been decoded.
buf::MultiBuffer ReadDatagrams(Conn& c, vless::xudp::FrameDecoder& dec, size_t n) {
  buf::MultiBuffer out;
  while (out.size() < n) {
    std::string s = c.ReadSome();
    if (s.empty()) break;
    auto r = dec.Feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, out);
    EXPECT_TRUE(r) << r.error().String();
  }
  return out;
}

TEST_F(ServerTest, XudpReachesTwoDestinationsAndNamesEachSource) {
  UdpEcho a("a:"), b("b:");
  const auto dest_a = net::UDPDestination(kLoopback, a.port());
  const auto dest_b = net::UDPDestination(kLoopback, b.port());
  vless::xudp::FrameEncoder enc(dest_a, {});
  buf::MultiBuffer first = Multi("to a");
  buf::MultiBuffer second = Multi("to b");
  second.front().SetUDP(dest_b);
  buf::MergeMulti(first, std::move(second));
  buf::MultiBuffer third = Multi("again a");
  third.front().SetUDP(dest_a);
  buf::MergeMulti(first, std::move(third));

  Conn c(server->port());
  c.Send(RequestBytes(encoding::RequestCommand::Mux, net::Address(), 0) + Text(enc.Encode(std::move(first))));
  EXPECT_EQ(c.Read(2), kResponse);
  vless::xudp::FrameDecoder dec;
  auto got = ReadDatagrams(c, dec, 3);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, net::Destination> by_text;
  for (auto& d : got) {
    ASSERT_NE(d.UDP(), nullptr);
    by_text[std::string(d.View())] = *d.UDP();
  }
  EXPECT_EQ(by_text["a:to a"], dest_a);
  EXPECT_EQ(by_text["b:to b"], dest_b);
  EXPECT_EQ(by_text["a:again a"], dest_a);
  // An end frame closes the session; the stream itself goes on until the client ends it.
  c.Send(vless::testing::Hex("0004 0000 03 00"));
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(server->counters().xudp.load(), 1);
}

// The client's halves of Vision: its writer pads with the outbound state, its reader unpads.
struct VisionClient {
  explicit VisionClient(Conn& c) : conn(c), padder(ts, ts.Outbound, vision::kDefaultSeed) { ts.UserUUID = kUser; }

  void Send(std::string_view bytes) {
    if (direct_up) return conn.Send(bytes);
    conn.Send(padder.Pad(Multi(bytes)));
    if (ts.Outbound.WriterDirectCopy) direct_up = true;
  }
  // Reads until `n` payload bytes have arrived; `raw` collects the bytes as they came.
  std::string Receive(size_t n) {
    std::string out;
    while (out.size() < n) {
      std::string s = conn.ReadSome();
      if (s.empty()) break;
      raw += s;
      if (ts.Outbound.ReaderDirectCopy) {
        out += s;
        continue;
      }
      out += Text(vision::UnpadBatch(Multi(s), ts, ts.Outbound));
    }
    return out;
  }

  Conn& conn;
  vision::TrafficState ts;
  vision::Padder padder;
  bool direct_up = false;
  std::string raw;
};

TEST_F(ServerTest, VisionPadsAndUnpadsPlainData) {
  TcpEcho echo;
  Conn c(server->port());
  c.Send(RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo.port(), "kyte-dovn-vision"));
  ASSERT_EQ(c.Read(2), kResponse);
  VisionClient v(c);
  for (std::string_view msg : {"GET / HTTP/1.1\r\n\r\n", "more", "and more"}) {
    v.Send(msg);
    EXPECT_EQ(v.Receive(msg.size()), msg);
  }
  // The downlink came padded: the first block starts with the user ID, and every message came in
  // a block of its own (a 5-byte block header, padding after the content).
  ASSERT_GE(v.raw.size(), 16u);
  EXPECT_EQ(v.raw.substr(0, 16), std::string(kUser.begin(), kUser.end()));
  EXPECT_GE(v.raw.size(), 16u + 3 * 5 + 18 + 4 + 8);
  EXPECT_EQ(server->counters().direct_downlink.load(), 0);
  c.ShutdownWrite();
  EXPECT_EQ(v.Receive(1), "");
}

// A ServerHello record that chose TLS 1.3 (supported_versions 0x0304) with TLS_AES_128_GCM_SHA256.
std::string ServerHelloTls13() {
  std::string body;
  body += vless::testing::Hex("0303") + std::string(32, '\x11');  // version, random
  body += '\x20' + std::string(32, '\x22');                       // session ID
  body += vless::testing::Hex("1301 00");                          // cipher, compression
  body += vless::testing::Hex("0006 002b 0002 0304");              // extensions
  std::string hs = vless::testing::Hex("02 00") + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size()) + body;
  return vless::testing::Hex("160303") + static_cast<char>(hs.size() >> 8) + static_cast<char>(hs.size()) + hs;
}

std::string Record(uint8_t type, std::string_view body) {
  return std::string{static_cast<char>(type), '\x03', '\x03', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} +
         std::string(body);
}

// A tunnelled TLS 1.3 exchange through an echo: both sides see the ServerHello, the first
// application-data record goes with command 2 each way, and from then on the bytes travel bare
// (and, between the server's sockets, by splice).
TEST_F(ServerTest, VisionSwitchesBothDirectionsToTheBareSocketAfterTls13) {
  TcpEcho echo;
  Conn c(server->port());
  c.Send(RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo.port(), "kyte-dovn-vision"));
  ASSERT_EQ(c.Read(2), kResponse);
  VisionClient v(c);
  const std::string client_hello = Record(0x16, vless::testing::Hex("01 000004 0303 0000"));
  const std::string server_hello = ServerHelloTls13();
  const std::string app = Record(0x17, "first application data");
  for (const std::string& piece : {client_hello, server_hello}) {
    v.Send(piece);
    ASSERT_EQ(v.Receive(piece.size()), piece);
  }
  EXPECT_TRUE(v.ts.EnableKyte);
  v.Send(app);
  EXPECT_TRUE(v.direct_up) << "the client's record should have gone with command 2";
  EXPECT_EQ(v.Receive(app.size()), app);
  EXPECT_TRUE(v.ts.Outbound.ReaderDirectCopy) << "the server's record should have come with command 2";
  EXPECT_EQ(Await(server->counters().direct_uplink, 1), 1);
  EXPECT_EQ(Await(server->counters().direct_downlink, 1), 1);

  // Bare bytes both ways now.
  std::string bulk(200000, 'b');
  std::thread send([&] {
    v.Send(bulk);
    c.ShutdownWrite();
  });
  const size_t before = v.raw.size();
  EXPECT_EQ(v.Receive(bulk.size()), bulk);
  send.join();
  EXPECT_EQ(v.raw.size() - before, bulk.size()) << "no padding after the switch";
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(Await(server->counters().spliced_bytes, 2 * static_cast<int64_t>(bulk.size())), 2 * static_cast<int64_t>(bulk.size()));
}

// A self-signed certificate for "vless.test" in a private directory, removed afterwards.
struct TestCertificate {
  TestCertificate() {
    char tmpl[] = "/tmp/vless-server-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vless.test"
                            " -addext subjectAltName=DNS:vless.test -keyout " + dir + "/key.pem -out " + dir +
                            "/cert.pem > /dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestCertificate() { std::system(("rm -rf " + dir).c_str()); }
  std::string Pem() const {
    std::ifstream f(dir + "/cert.pem");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
  bool ok = false;
};

// Reads through the client's Vision reader until `n` payload bytes have come. After the block
// with command 2 the TLS layer's buffered plaintext and raw input come first, then the socket.
Task<Result<std::string>> VisionReceive(tls::SecureStream& conn, vision::TrafficState& ts, size_t n) {
  std::string out;
  std::array<char, 16384> b;
  while (out.size() < n) {
    stream::Stream& from = ts.Outbound.ReaderDirectCopy ? *conn.lower() : conn;
    auto got = co_await from.read_some(asio::buffer(b));
    if (!got) co_return got.error();
    if (ts.Outbound.ReaderDirectCopy) {
      out.append(b.data(), *got);
      continue;
    }
    out += Text(vision::UnpadBatch(Multi(std::string_view(b.data(), *got)), ts, ts.Outbound));
    if (ts.Outbound.ReaderDirectCopy) {
      out += Text(conn.take_plaintext());
      out += Text(conn.take_raw_input());
    }
  }
  co_return out;
}

// The tunnelled TLS 1.3 exchange of the test above, over real TLS: the client leaves its TLS layer
// after its command-2 block, the server after its own, and nothing buffered in either layer is
// lost at the switch. Gives a description of the first difference, empty when all went well.
Task<std::string> VisionOverTls(uint16_t port, uint16_t echo_port, std::string cert_pem) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return "connect: " + cec.message();
  tls::PlainClientSettings settings;
  settings.server_name = "vless.test";
  settings.min_version = 0x0304;
  auto roots = tls::TrustStore::FromPem({cert_pem}, false);
  if (!roots) co_return roots.error().String();
  settings.roots = *roots;
  tls::PlainClient conn(std::make_unique<stream::TcpStream>(std::move(socket)), settings);
  auto handshake = co_await conn.Handshake();
  if (!handshake) co_return "handshake: " + handshake.error().String();

  vision::TrafficState ts;
  ts.UserUUID = kUser;
  vision::Padder padder(ts, ts.Outbound, vision::kDefaultSeed);
  bool direct_up = false;
  auto send = [&](std::string_view bytes) -> Task<Result<void>> {
    if (direct_up) co_return co_await conn.lower()->write(asio::buffer(bytes.data(), bytes.size()));
    std::string padded = Text(padder.Pad(Multi(bytes)));
    direct_up = ts.Outbound.WriterDirectCopy;
    co_return co_await conn.write(asio::buffer(padded));
  };

  std::string header = RequestBytes(encoding::RequestCommand::TCP, kLoopback, echo_port, "kyte-dovn-vision");
  if (!co_await conn.write(asio::buffer(header))) co_return "request header not sent";
  std::string response(2, 'x');
  auto got_response = co_await stream::ReadFull(conn, asio::buffer(response));
  if (!got_response || response != kResponse) co_return "no response header";

  const std::string client_hello = Record(0x16, vless::testing::Hex("01 000004 0303 0000"));
  const std::string app = Record(0x17, "first application data");
  const std::string bulk(100000, 'b');
  const std::vector<std::string> pieces = {client_hello, ServerHelloTls13(), app};
  for (const std::string& piece : pieces) {
    auto sent = co_await send(piece);
    if (!sent) co_return "send: " + sent.error().String();
    auto back = co_await VisionReceive(conn, ts, piece.size());
    if (!back) co_return "receive: " + back.error().String();
    if (*back != piece) co_return "echo differs from " + vless::testing::ToHex(piece);
  }
  if (!direct_up) co_return "the client's record did not go with command 2";
  if (!ts.Outbound.ReaderDirectCopy) co_return "the server's record did not come with command 2";
  if (!co_await send(bulk)) co_return "bulk not sent";
  auto back = co_await VisionReceive(conn, ts, bulk.size());
  if (!back || *back != bulk) co_return "bulk echo differs";
  co_return "";
}

TEST(ServerTlsTest, VisionOverTlsLeavesTheTlsLayerBothWaysLosingNothing) {
  TestCertificate cert;
  ASSERT_TRUE(cert.ok);
  TcpEcho echo;
  ServerOptions o;
  o.listen = "127.0.0.1";
  o.port = 0;
  o.threads = 1;
  o.users = {kUser};
  o.security = Security::Tls;
  o.tls.cert_file = cert.dir + "/cert.pem";
  o.tls.key_file = cert.dir + "/key.pem";
  auto server = Server::Start(std::move(o));
  ASSERT_TRUE(server) << server.error().String();
  asio::io_context io;
  EXPECT_EQ(kh::testing::RunTask(io, VisionOverTls((*server)->port(), echo.port(), cert.Pem())), "");
  EXPECT_EQ(Await((*server)->counters().direct_uplink, 1), 1);
  EXPECT_EQ(Await((*server)->counters().direct_downlink, 1), 1);
}

// A ClientHello message as the one record that carries it.
std::string HelloRecord(const tls::Bytes& hello) {
  std::string r = {22, 3, 1, static_cast<char>(hello.size() >> 8), static_cast<char>(hello.size() & 0xff)};
  return r + std::string(hello.begin(), hello.end());
}

std::string Hex(const tls::Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The lines of `path` once there are `n` of them (or what there is after 5 s).
std::vector<std::string> AwaitLines(const std::string& path, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines.clear();
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

// Both security layers append each ClientHello they read to the hello log, byte for byte and one
// line per connection, in a file only its owner can read. The REALITY server logs strangers'
// hellos too (this one is forwarded, to a port where nobody listens).
TEST(ServerHelloLogTest, RecordsEveryClientHelloOfTlsAndReality) {
  TestCertificate cert;
  ASSERT_TRUE(cert.ok);
  const char* src = std::getenv("KH_SOURCE_DIR");
  auto hello = tls::ReadHexFile(std::string(src ? src : ".") +
                                "/core/transport/internet/tls/testdata/hellos/chromium-1.hex");
  ASSERT_TRUE(hello) << hello.error().String();
  for (Security security : {Security::Tls, Security::Reality}) {
    const std::string log = cert.dir + (security == Security::Tls ? "/tls.hex" : "/reality.hex");
    ServerOptions o;
    o.listen = "127.0.0.1";
    o.port = 0;
    o.threads = 1;
    o.users = {kUser};
    o.security = security;
    o.tls.cert_file = cert.dir + "/cert.pem";
    o.tls.key_file = cert.dir + "/key.pem";
    o.reality.private_key.fill(7);
    o.reality.server_names = {"www.example.test"};
    o.reality.dest_host = "127.0.0.1";
    o.reality.dest_port = 1;
    o.hello_log = log;
    auto server = Server::Start(std::move(o));
    ASSERT_TRUE(server) << server.error().String();
    for (int i = 0; i < 2; ++i) {
      Conn c((*server)->port());
      c.Send(HelloRecord(*hello));
      AwaitLines(log, static_cast<size_t>(i + 1));
    }
    EXPECT_EQ(AwaitLines(log, 2), (std::vector<std::string>{Hex(*hello), Hex(*hello)}));
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ServerOptionsTest, ParsesJsonAndRefusesBadValues) {
  auto o = ParseOptionsJson(R"({"listen": "::", "port": 8443, "threads": 2, "verbose": true, "helloLog": "h.hex",
    "users": ["27848e39-4a1b-4f3d-9c66-5e500b4d7a11", "alice"], "security": "reality",
    "reality": {"privateKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "shortIds": ["ab", ""],
                "serverNames": ["www.example.test"], "dest": "10.202.0.20:443", "maxTimeDiff": 60000,
                "mldsa65Seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}})");
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_EQ(o->listen, "::");
  EXPECT_EQ(o->port, 8443);
  EXPECT_EQ(o->threads, 2);
  EXPECT_EQ(o->hello_log, "h.hex");
  ASSERT_EQ(o->users.size(), 2u);
  EXPECT_EQ(o->users[0], kUser);
  EXPECT_EQ(o->security, Security::Reality);
  EXPECT_EQ(o->reality.private_key[31], 31);
  ASSERT_EQ(o->reality.short_ids.size(), 2u);
  EXPECT_EQ(o->reality.short_ids[0], (std::array<uint8_t, 8>{0xab}));
  EXPECT_EQ(o->reality.dest_host, "10.202.0.20");
  EXPECT_EQ(o->reality.dest_port, 443);
  EXPECT_EQ(o->reality.max_time_diff_ms, 60000);
  EXPECT_EQ(o->reality.mldsa65_seed.size(), 32u);

  const char* bad[] = {
      R"({"users": ["not a uuid at all, far too long for a name"]})",
      R"({"security": "quic"})",
      R"({"port": 70000})",
      R"({"reality": {"shortIds": ["abc"]}})",
      R"({"reality": {"shortIds": ["0123456789abcdef01"]}})",
      R"({"reality": {"privateKey": "AAEC"}})",
      R"({"reality": {"dest": "nohost"}})",
      R"({"reality": {"mldsa65Seed": "AAEC"}})",
      R"({"requestTimeout": 0})",
      R"({"helloLog": 1})",
      R"([1, 2])",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseOptionsJson(text)) << text;
}

TEST(ServerOptionsTest, StartRefusesWhatItCannotServe) {
  ServerOptions none;
  none.port = 0;
  EXPECT_FALSE(Server::Start(none)) << "no users";
  ServerOptions bad_listen;
  bad_listen.users = {kUser};
  bad_listen.listen = "not-an-address";
  EXPECT_FALSE(Server::Start(bad_listen));
  ServerOptions bad_log;
  bad_log.users = {kUser};
  bad_log.port = 0;
  bad_log.hello_log = "/nonexistent-dir/hellos.hex";
  EXPECT_FALSE(Server::Start(bad_log));
}

// A server started under "taskset -c N" (or a cgroup quota) runs one thread per CPU it may use,
// not one per CPU of the machine: the extra threads only take turns on the same CPUs.
TEST(ServerOptionsTest, DefaultThreadsFollowTheAffinityMask) {
  size_t pinned = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ServerOptions o;
    o.listen = "127.0.0.1";
    o.port = 0;
    o.users = {kUser};
    auto started = Server::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().String();
    pinned = (*started)->threads();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  ServerOptions o;
  o.listen = "127.0.0.1";
  o.port = 0;
  o.users = {kUser};
  o.threads = 3;
  auto three = Server::Start(o);
  ASSERT_TRUE(three.ok()) << three.error().String();
  EXPECT_EQ((*three)->threads(), 3u);
}

// "mldsa65Seed" makes a REALITY server that also signs with ML-DSA-65 (the handshakes against it
// are in reality_test); a seed that is not 32 bytes is refused.
TEST(ServerOptionsTest, StartsRealityWithAnMldsa65Seed) {
  auto o = ParseOptionsJson(R"({"listen": "127.0.0.1", "port": 0, "threads": 1,
    "users": ["27848e39-4a1b-4f3d-9c66-5e500b4d7a11"], "security": "reality",
    "reality": {"privateKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "shortIds": ["ab"],
                "serverNames": ["leaf.test"], "dest": "127.0.0.1:1",
                "mldsa65Seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}})");
  ASSERT_TRUE(o.ok()) << o.error().String();
  auto started = Server::Start(*o);
  EXPECT_TRUE(started.ok()) << started.error().String();
  o->reality.mldsa65_seed.pop_back();
  EXPECT_FALSE(Server::Start(*o).ok());
}

}  // namespace
}  // namespace kh::peers::vless_server
