#include "core/proxy/vless/outbound/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "core/app/policy/manager.h"
#include "core/common/session/session.h"
#include "core/common/stream/socket_stream.h"
#include "core/core/stats/counting.h"
#include "core/proxy/vless/encoding/address.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/vision/vision.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/plain_client.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/tls/testing/test_server.h"
#include "tests/peers/vless_server/server.h"

namespace kh::vless::outbound {
namespace {

namespace asio = boost::asio;
using encoding::RequestCommand;

constexpr std::string_view kUserId = "27848739-7e62-4138-9fd3-098a63964b6b";

ID UserID() { return *ParseID(kUserId); }

std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string U24(size_t v) { return {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }
std::string Fill(size_t n, char c) { return std::string(n, c); }

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

buf::MultiBuffer ToMB(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return mb;
}

// The records of a tunnelled TLS connection, as Vision sees them. Only the record and hello
// layout matters to the flow; the encrypted parts are filler.
std::string ClientHello() {
  std::string body = "\x03\x03" + Fill(32, 'r') + '\0' + Fill(200, 'c');
  std::string hs = "\x01" + U24(body.size()) + body;
  return "\x16\x03\x01" + U16(hs.size()) + hs;
}
// A ServerHello with a 32-byte session ID, the cipher suite and, for TLS 1.3, supported_versions.
std::string ServerHello(uint16_t cipher, bool tls13) {
  std::string ext;
  if (tls13) ext += std::string("\x00\x2b\x00\x02\x03\x04", 6);
  ext += std::string("\x00\x33\x00\x24\x00\x1d\x00\x20", 8) + Fill(32, 'k');
  std::string body = "\x03\x03" + Fill(32, 's') + '\x20' + Fill(32, 'i') + U16(cipher) + '\0' + U16(ext.size()) + ext;
  std::string hs = "\x02" + U24(body.size()) + body;
  return "\x16\x03\x03" + U16(hs.size()) + hs;
}
std::string AppData(size_t n, char c) { return "\x17\x03\x03" + U16(n) + Fill(n, c); }
std::string ServerFlight(uint16_t cipher, bool tls13) {
  return ServerHello(cipher, tls13) + std::string("\x14\x03\x03\x00\x01\x01", 6) + AppData(1024, 'e');
}
std::string ClientFinished() { return std::string("\x14\x03\x03\x00\x01\x01", 6) + AppData(53, 'f'); }

// ---------------------------------------------------------------------------------------------
// The server side, blocking, on its own thread: a VLESS server reading the request header,
// answering the response header, with Vision's unpadding and padding from the project's codec
// and its switch to the plain socket.

struct ServerIO {
  SSL* ssl = nullptr;
  int fd = -1;
  bool rawRead = false;
  bool rawWrite = false;
  std::string in;  // received, not yet consumed
  // Bytes of the VLESS stream received and sent (inside TLS before the switch, raw after it).
  int64_t readTotal = 0;
  int64_t writtenTotal = 0;

  bool Fill() {
    char b[32768];
    ssize_t n = ssl && !rawRead ? SSL_read(ssl, b, sizeof b) : ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    in.append(b, static_cast<size_t>(n));
    readTotal += n;
    return true;
  }
  bool Need(size_t n) {
    while (in.size() < n)
      if (!Fill()) return false;
    return true;
  }
  std::string Take(size_t n) {
    std::string s = in.substr(0, n);
    in.erase(0, n);
    return s;
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ssl && !rawWrite ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                                   : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
      writtenTotal += n;
    }
    return true;
  }
};

struct Request {
  uint8_t command = 0;
  std::string flow;
  net::Destination target;
};

std::optional<Request> ReadRequest(ServerIO& io) {
  if (!io.Need(18)) return std::nullopt;
  const ID id = UserID();
  if (io.in[0] != 0 || io.in.compare(1, 16, std::string(id.begin(), id.end())) != 0) return std::nullopt;
  const size_t alen = static_cast<uint8_t>(io.in[17]);
  if (!io.Need(19 + alen)) return std::nullopt;
  Request r;
  auto addons = encoding::UnmarshalAddons(
      {reinterpret_cast<const uint8_t*>(io.in.data()) + 18, alen});
  if (!addons) return std::nullopt;
  r.flow = addons->Flow;
  r.command = static_cast<uint8_t>(io.in[18 + alen]);
  size_t used = 19 + alen;
  if (r.command == 1 || r.command == 2) {
    for (;;) {
      auto a = encoding::ParseAddressPort(
          {reinterpret_cast<const uint8_t*>(io.in.data()) + used, io.in.size() - used});
      if (a) {
        r.target = {a->address, a->port, r.command == 1 ? net::Network::TCP : net::Network::UDP};
        used += a->consumed;
        break;
      }
      if (io.in.size() > used + 300 || !io.Fill()) return std::nullopt;
    }
  }
  io.Take(used);
  return r;
}

// The server half of Vision over one connection (the inbound halves of the traffic state).
struct ServerVision {
  ServerIO& io;
  bool on;
  vision::TrafficState ts;
  std::optional<vision::Padder> padder;
  int64_t rawWritten = 0;
  int64_t paddedWrites = 0;

  ServerVision(ServerIO& i, bool vision_on) : io(i), on(vision_on) {
    const ID id = UserID();
    std::copy(id.begin(), id.end(), ts.UserUUID.begin());
    padder.emplace(ts, ts.Inbound, vision::kDefaultSeed);
  }
  // The next piece of payload, nullopt at the end.
  std::optional<std::string> Read() {
    for (;;) {
      if (io.in.empty() && !io.Fill()) return std::nullopt;
      std::string chunk = std::move(io.in);
      io.in.clear();
      if (!on) return chunk;
      std::string out = buf::ToString(vision::UnpadBatch(ToMB(chunk), ts, ts.Inbound));
      if (ts.Inbound.ReaderDirectCopy) io.rawRead = true;
      if (!out.empty()) return out;
    }
  }
  bool Write(std::string_view s) {
    if (!on) return io.Write(s);
    if (ts.Inbound.WriterDirectCopy) {
      io.rawWrite = true;
      ts.Inbound.WriterDirectCopy = false;
    }
    if (io.rawWrite) {
      rawWritten += static_cast<int64_t>(s.size());
      return io.Write(s);
    }
    ++paddedWrites;
    return io.Write(buf::ToString(padder->Pad(ToMB(s))));
  }
};

// What a server session saw, for the test's checks.
struct Seen {
  std::mutex mu;
  std::optional<Request> request;
  std::string firstRead;  // the first bytes after the header, as received (still padded)
  int64_t rawWritten = 0;
  bool switchedRead = false;
  int64_t readTotal = 0, writtenTotal = 0;  // the server's ServerIO totals
  std::string datagram;
  bool newFrame = false;
  net::Destination frameTarget;
};

void Cork(int fd, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// Echo after the inner ServerHello flight: the first ClientHello is answered with `flight`,
// everything else comes back as it came. Right after the write that carried command 2, `tail`
// follows on the plain socket, so that it reaches the client together with the last record.
// With `serverFirst`, the echo of the client's Finished is followed by data of the server's own,
// so that the server switches first (a protocol where the server speaks first).
bool EchoSession(ServerIO& io, Seen& seen, const std::string& flight, const std::string& tail = "",
                 const std::string& serverFirst = "") {
  auto req = ReadRequest(io);
  if (!req) return false;
  {
    std::lock_guard l(seen.mu);
    seen.request = req;
  }
  if (!io.Write(std::string("\x00\x00", 2))) return false;
  ServerVision v(io, req->flow == kFlowVision);
  std::string pending;
  bool answered = flight.empty();
  for (;;) {
    auto chunk = v.Read();
    if (!chunk) break;
    if (!answered) {
      pending += *chunk;
      if (pending.size() < ClientHello().size()) continue;
      answered = true;
      if (!v.Write(flight)) return false;
      chunk = pending.substr(ClientHello().size());
      if (chunk->empty()) continue;
    }
    // Corked, the last record and the tail leave in one segment and reach the client's TLS
    // layer in one read.
    const bool cork = !tail.empty() && !io.rawWrite;
    if (cork) Cork(io.fd, true);
    if (!v.Write(*chunk)) return false;
    if (cork && v.ts.Inbound.WriterDirectCopy && !v.Write(tail)) return false;
    if (cork) Cork(io.fd, false);
    if (!serverFirst.empty() && *chunk == ClientFinished() && !v.Write(serverFirst)) return false;
  }
  std::lock_guard l(seen.mu);
  seen.rawWritten = v.rawWritten;
  seen.switchedRead = io.rawRead;
  seen.readTotal = io.readTotal;
  seen.writtenTotal = io.writtenTotal;
  return true;
}

// Reads the request and the first bytes after it, then ends.
bool FirstReadSession(ServerIO& io, Seen& seen) {
  auto req = ReadRequest(io);
  if (!req) return false;
  if (io.in.empty() && !io.Fill()) return false;
  std::lock_guard l(seen.mu);
  seen.request = req;
  seen.firstRead = io.in;
  return true;
}

// UDP: one datagram in (length-prefixed for command 2, an XUDP new frame for command 3), answered
// with "pong:" + the datagram in the same framing (a keep frame for XUDP).
bool UdpSession(ServerIO& io, Seen& seen) {
  auto req = ReadRequest(io);
  if (!req) return false;
  if (!io.Write(std::string("\x00\x00", 2))) return false;
  ServerVision v(io, req->flow == kFlowVision);
  std::string up;
  auto need = [&](size_t n) {
    while (up.size() < n) {
      auto c = v.Read();
      if (!c) return false;
      up += *c;
    }
    return true;
  };
  std::string datagram, reply;
  if (req->command == 2) {
    if (!need(2)) return false;
    const size_t n = static_cast<uint8_t>(up[0]) << 8 | static_cast<uint8_t>(up[1]);
    if (!need(2 + n)) return false;
    datagram = up.substr(2, n);
    reply = U16(5 + n) + "pong:" + datagram;
  } else if (req->command == 3) {
    if (!need(2)) return false;
    const size_t m = static_cast<uint8_t>(up[0]) << 8 | static_cast<uint8_t>(up[1]);
    if (!need(2 + m + 2)) return false;
    std::string meta = up.substr(2, m);
    const size_t n = static_cast<uint8_t>(up[2 + m]) << 8 | static_cast<uint8_t>(up[3 + m]);
    if (!need(4 + m + n)) return false;
    datagram = up.substr(4 + m, n);
    std::lock_guard l(seen.mu);
    seen.newFrame = meta.size() > 5 && meta[2] == 1 && meta[4] == 2;
    if (seen.newFrame) {
      auto a = encoding::ParseAddressPort({reinterpret_cast<const uint8_t*>(meta.data()) + 5, meta.size() - 5});
      if (a) seen.frameTarget = net::UDPDestination(a->address, a->port);
    }
    reply = std::string("\x00\x04\x00\x00\x02\x01", 6) + U16(5 + n) + "pong:" + datagram;
  } else {
    return false;
  }
  {
    std::lock_guard l(seen.mu);
    seen.request = req;
    seen.datagram = datagram;
  }
  if (!v.Write(reply)) return false;
  while (v.Read()) {
  }
  return true;
}

// A plain TCP listener on loopback serving `session` on each connection (one thread each).
class PlainServer {
 public:
  using Session = std::function<void(int fd)>;
  explicit PlainServer(Session session) : session_(std::move(session)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard l(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { session_(fd); });
      }
    });
  }
  ~PlainServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  int accepted() {
    std::lock_guard l(mu_);
    return static_cast<int>(fds_.size());
  }
  // Connections whose client end has been closed.
  int closedByPeer() {
    std::lock_guard l(mu_);
    int n = 0;
    for (int fd : fds_) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  }

 private:
  Session session_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The client side.

// Records the bytes of every write of the stream it wraps (beneath TLS: what goes on the wire).
class RecordingStream final : public stream::Stream {
 public:
  RecordingStream(stream::StreamPtr inner, std::shared_ptr<std::vector<std::string>> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers b) override { return inner_->read_some(b); }
  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    std::string s;
    for (const auto& b : buffers) s.append(static_cast<const char*>(b.data()), b.size());
    log_->push_back(std::move(s));
    return inner_->write(buffers);
  }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  net::Destination local_address() const override { return inner_->local_address(); }
  net::Destination remote_address() const override { return inner_->remote_address(); }

 private:
  stream::StreamPtr inner_;
  std::shared_ptr<std::vector<std::string>> log_;
};

class TestDialer final : public core::outbound::Dialer {
 public:
  bool tls = false;
  bool record = true;  // false: nothing between the TLS layer and the plain socket
  int failFirst = 0;
  int dials = 0;
  std::shared_ptr<std::vector<std::string>> writes = std::make_shared<std::vector<std::string>>();
  // With traffic statistics on, the dialled connection is wrapped as the outbound handler wraps
  // it: bytes written go to `up`, bytes read to `down`.
  bool stats = false;
  std::shared_ptr<core::stats::AtomicCounter> up = std::make_shared<core::stats::AtomicCounter>();
  std::shared_ptr<core::stats::AtomicCounter> down = std::make_shared<core::stats::AtomicCounter>();

  // When set, the connection is secured as the outbound handler does it: through the registered
  // security layer of this type with these built settings (and not by the libssl client below).
  std::string securityType;
  core::TypedMessage securitySettings;

  Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest) override {
    if (++dials <= failFirst) co_return Error::New("test", "refused ", dest.String());
    auto s = co_await transport::internet::DialSystem(ctx, dest, nullptr);
    if (!s) co_return s.error();
    if (!securityType.empty())
      co_return co_await transport::internet::SecureClient(std::move(*s), securityType, securitySettings, ctx, dest);
    stream::StreamPtr rec = record ? std::make_unique<RecordingStream>(std::move(*s), writes) : std::move(*s);
    if (!tls) co_return rec;
    tls::PlainClientSettings st;
    st.server_name = "example.test";
    st.verify = [](auto) -> Result<void> { return {}; };
    auto c = std::make_unique<tls::PlainClient>(std::move(rec), st);
    if (auto r = co_await c->Handshake(); !r) co_return r.error();
    if (stats) co_return std::make_unique<core::stats::CountingStream>(std::move(c), up, down);
    co_return stream::StreamPtr(std::move(c));
  }
};

class TestPolicy final : public core::policy::Manager {
 public:
  explicit TestPolicy(std::chrono::nanoseconds handshake = std::chrono::seconds(60)) : handshake_(handshake) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  core::policy::Session ForLevel(uint32_t) const override {
    auto s = app::policy::DefaultSession();
    s.Timeouts.Handshake = handshake_;
    s.Timeouts.ConnectionIdle = std::chrono::seconds(10);
    s.Timeouts.UplinkOnly = std::chrono::milliseconds(100);
    s.Timeouts.DownlinkOnly = std::chrono::milliseconds(100);
    return s;
  }
  core::policy::System ForSystem() const override { return {}; }

 private:
  std::chrono::nanoseconds handshake_;
};

tls::testing::ServerOptions TlsOptions(int max_version = 0x0304) {
  tls::testing::ServerOptions o;
  o.cert = tls::testing::MakeCert({});
  o.max_version = max_version;
  o.tickets = false;
  return o;
}

// Runs a session function on a TLS connection of the libssl test server.
tls::testing::ServerSession OverTls(std::function<bool(ServerIO&)> f) {
  return [f](SSL* ssl, int fd) {
    ServerIO io;
    io.ssl = ssl;
    io.fd = fd;
    return f(io);
  };
}
PlainServer::Session OverTcp(std::function<bool(ServerIO&)> f) {
  return [f](int fd) {
    ServerIO io;
    io.fd = fd;
    f(io);
  };
}

Task<std::string> ReadN(pipe::Link& link, size_t n) {
  std::string got;
  while (got.size() < n) {
    auto mb = co_await link.Reader->ReadMultiBuffer();
    if (!mb) break;
    got += buf::ToString(*mb);
  }
  co_return got;
}

class VlessProcess : public ::testing::Test {
 protected:
  std::shared_ptr<Handler> MakeHandler(uint16_t port, std::string_view flow = "", uint32_t testpre = 0,
                                       bool cone = true,
                                       std::chrono::nanoseconds handshake = std::chrono::seconds(60)) {
    OutboundConfig c;
    c.Vnext.Address = net::LocalHostIP;
    c.Vnext.Port = port;
    c.Vnext.User.Account.Id = std::string(kUserId);
    c.Vnext.User.Account.Flow = std::string(flow);
    c.Vnext.User.Account.Encryption = "none";
    c.Vnext.User.Account.Testpre = testpre;
    auto h = Handler::New(c, HandlerOptions{cone});
    EXPECT_TRUE(h) << h.error().String();
    (*h)->SetPolicyManager(std::make_shared<TestPolicy>(handshake));
    return *h;
  }

  Context FlowContext(net::Destination target) {
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = target;
    auto obs = std::make_shared<session::Outbounds>();
    obs->push_back(ob);
    auto in = std::make_shared<session::Inbound>();
    in->Name = "tun";
    in->Source = net::UDPDestination(net::ParseAddress("198.18.0.1"), 40000);
    return session::ContextWithInbound(session::ContextWithOutbounds(Context(), obs), in);
  }

  // Runs Process on one end of a link while `client` drives the other end. As the outbound
  // manager does, both link ends are ended when Process returns; Run returns once the client is
  // done too.
  Result<void> Run(Handler& h, Context ctx, std::function<Task<void>(pipe::Link&)> client) {
    auto [inside, outside] = pipe::NewLinkPair();
    Result<void> result;
    bool done = false, clientDone = false;
    asio::co_spawn(io_, [&, ctx]() -> Task<void> {
      result = co_await h.Process(ctx, outside, dialer_);
      outside.Writer->Interrupt();
      outside.Reader->Interrupt();
      done = true;
    }, asio::detached);
    auto driver = [&]() -> Task<void> {
      co_await client(inside);
      clientDone = true;
    };
    asio::co_spawn(io_, driver(), asio::detached);
    io_.restart();
    while (!(done && clientDone) && io_.run_one()) {
    }
    io_.restart();
    io_.poll();
    return result;
  }

  asio::io_context io_;
  TestDialer dialer_;
};

// Without a flow, over plain TCP: the request header and the first payload leave in one write.
TEST_F(VlessProcess, HeaderLeavesWithFirstPayload) {
  Seen seen;
  PlainServer server(OverTcp([&](ServerIO& io) { return FirstReadSession(io, seen); }));
  auto h = MakeHandler(server.port());
  const net::Destination target = net::TCPDestination(net::Address::Domain("example.com"), 80);
  (void)Run(*h, FlowContext(target), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(ToMB("GET / HTTP/1.1\r\n\r\n"));
    (void)link.Writer->Close();
  });
  encoding::RequestHeader req;
  req.User = UserID();
  req.Command = RequestCommand::TCP;
  req.Address = target.address;
  req.Port = target.port;
  buf::Buffer header = buf::Buffer::New();
  ASSERT_TRUE(encoding::AppendRequestHeader(header, req, {}).ok());
  const std::string expected = std::string(reinterpret_cast<const char*>(header.Bytes().data()), header.Bytes().size()) +
                               "GET / HTTP/1.1\r\n\r\n";
  ASSERT_FALSE(dialer_.writes->empty());
  EXPECT_EQ(dialer_.writes->front(), expected);
  std::lock_guard l(seen.mu);
  ASSERT_TRUE(seen.request);
  EXPECT_EQ(seen.request->target, target);
  EXPECT_EQ(seen.request->flow, "");
}

// With Vision and no payload within 500 ms, the header leaves with a padding-only block: the
// user ID, command 0, no content and 900 to 1399 bytes of padding.
TEST_F(VlessProcess, VisionPadsAnEmptyFirstPayload) {
  Seen seen;
  tls::testing::TestServer server(TlsOptions(), OverTls([&](ServerIO& io) { return FirstReadSession(io, seen); }));
  dialer_.tls = true;
  auto h = MakeHandler(server.port(), kFlowVision);
  (void)Run(*h, FlowContext(net::TCPDestination(net::ParseAddress("192.0.2.7"), 443)),
            [&](pipe::Link& link) -> Task<void> {
              (void)co_await ReadN(link, 1);  // the server ends after its first read
              (void)link.Writer->Close();
            });
  server.Join();
  std::lock_guard l(seen.mu);
  ASSERT_TRUE(seen.request);
  EXPECT_EQ(seen.request->flow, kFlowVision);
  const std::string& b = seen.firstRead;
  ASSERT_GE(b.size(), 21u);
  const ID id = UserID();
  EXPECT_EQ(b.substr(0, 16), std::string(id.begin(), id.end()));
  EXPECT_EQ(b[16], 0);                    // command: continue
  EXPECT_EQ(b.substr(17, 2), U16(0));     // no content
  const size_t padding = static_cast<uint8_t>(b[19]) << 8 | static_cast<uint8_t>(b[20]);
  EXPECT_GE(padding, 900u);
  EXPECT_LT(padding, 1400u);
  EXPECT_EQ(b.size(), 21 + padding);
}

struct InnerTlsCase {
  const char* name;
  uint16_t cipher;
  bool tls13;
  bool direct;               // whether both directions leave the outer TLS
  bool serverFirst = false;  // the server's direction switches before the client has written
  bool stats = false;        // outbound traffic statistics on: the connection is counted
};

// Vision over a real TLS 1.3 session carrying an inner TLS connection: the ClientHello and the
// server's flight go padded; with an inner TLS 1.3 AES-GCM or ChaCha20 suite the first
// application-data record carries command 2 and then both directions run on the plain socket;
// with CCM_8 or inner TLS 1.2 the padding ends with command 1 and everything stays inside the
// outer TLS. Several MiB come back byte for byte either way. With traffic statistics on, the
// counting wrapper does not stop the switch, and the counters hold exactly the bytes of the VLESS
// stream each way, counted once: inside the TLS layer before the switch, raw after it.
TEST_F(VlessProcess, VisionDirectCopyOverTls13) {
  const InnerTlsCase cases[] = {
      {"tls13-aes128gcm", 0x1301, true, true},
      {"tls13-chacha20", 0x1303, true, true},
      {"tls13-ccm8", 0x1305, true, false},
      {"tls12", 0xc02f, false, false},
      {"tls13-server-first", 0x1301, true, true, true},
      {"stats-tls13-aes128gcm", 0x1301, true, true, false, true},
      {"stats-tls13-ccm8", 0x1305, true, false, false, true},
      {"stats-tls13-server-first", 0x1301, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const std::string flight = ServerFlight(c.cipher, c.tls13);
    const std::string tail = c.serverFirst ? "" : AppData(3000, 't');
    const std::string first = c.serverFirst ? AppData(40, 's') : "";
    tls::testing::TestServer server(
        TlsOptions(), OverTls([&](ServerIO& io) { return EchoSession(io, seen, flight, tail, first); }));
    dialer_ = TestDialer();
    dialer_.tls = true;
    dialer_.stats = c.stats;
    auto h = MakeHandler(server.port(), kFlowVision);
    const std::string bulk = RandomBytes(3 << 20, 7);
    std::string echoed, handshake;
    Context ctx = FlowContext(net::TCPDestination(net::Address::Domain("example.com"), 443));
    (void)Run(*h, ctx, [&](pipe::Link& link) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await link.Writer->WriteMultiBuffer(ToMB(ClientHello()));
      handshake = co_await ReadN(link, flight.size());
      (void)co_await link.Writer->WriteMultiBuffer(ToMB(ClientFinished()));
      handshake += co_await ReadN(link, ClientFinished().size() + first.size());
      (void)co_await link.Writer->WriteMultiBuffer(ToMB(AppData(32, 'a')));
      handshake += co_await ReadN(link, AppData(32, 'a').size() + (c.direct ? tail.size() : 0));
      auto send = [&]() -> Task<void> {
        for (size_t off = 0; off < bulk.size(); off += 50000)
          (void)co_await link.Writer->WriteMultiBuffer(ToMB(std::string_view(bulk).substr(off, 50000)));
      };
      auto receive = [&]() -> Task<void> { echoed = co_await ReadN(link, bulk.size()); };
      auto sender = send();
      auto receiver = receive();
      co_await (std::move(sender) && std::move(receiver));
      (void)link.Writer->Close();
    });
    server.Join();
    EXPECT_EQ(handshake, flight + ClientFinished() + first + AppData(32, 'a') + (c.direct ? tail : ""));
    EXPECT_EQ(echoed.size(), bulk.size());
    EXPECT_TRUE(echoed == bulk);
    std::string wire;
    for (const auto& w : *dialer_.writes) wire += w;
    // A piece of the bulk data shows on the socket as it is only when the outer TLS was left.
    EXPECT_EQ(wire.find(bulk.substr(1 << 20, 4096)) != std::string::npos, c.direct);
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.switchedRead, c.direct);
    EXPECT_EQ(seen.rawWritten > 0, c.direct);
    if (c.stats) {
      EXPECT_EQ(dialer_.up->Value(), seen.readTotal);
      EXPECT_EQ(dialer_.down->Value(), seen.writtenTotal);
      EXPECT_GT(seen.readTotal, static_cast<int64_t>(bulk.size()));
    }
    auto ob = session::OutboundsFromContext(ctx)->back();
    EXPECT_EQ(ob->Name, "vless");
    EXPECT_EQ(ob->CanSpliceCopy, session::SpliceState::NotYet);  // the TUN inbound has no socket
  }
}

// With traffic statistics on and the inbound's connection a plain TCP socket, the response moves
// kernel to kernel after the switch, past the counting wrapper; the bytes are counted all the same.
TEST_F(VlessProcess, VisionSplicedResponseIsCounted) {
  Seen seen;
  const std::string flight = ServerFlight(0x1301, true);
  const std::string tail = AppData(3000, 't');
  tls::testing::TestServer server(TlsOptions(),
                                  OverTls([&](ServerIO& io) { return EchoSession(io, seen, flight, tail); }));
  dialer_.tls = true;
  dialer_.record = false;
  dialer_.stats = true;
  auto h = MakeHandler(server.port(), kFlowVision);

  // The inbound's socket, and the application's end of it.
  asio::ip::tcp::acceptor front(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket app(io_);
  app.connect(front.local_endpoint());
  stream::TcpStream inboundConn(front.accept());
  // The flow ends when its context is cancelled, as the inbound ends it: a spliced response
  // keeps no activity timer running.
  auto [parent, cancel] = Context().WithCancel();
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::TCPDestination(net::Address::Domain("example.com"), 443);
  auto in = std::make_shared<session::Inbound>();
  in->Name = "tun";
  in->Conn = &inboundConn;
  in->CanSpliceCopy = session::SpliceState::Allowed;
  Context ctx = session::ContextWithInbound(
      session::ContextWithOutbounds(parent, std::make_shared<session::Outbounds>(session::Outbounds{ob})), in);

  const std::string bulk = RandomBytes(1 << 20, 9);
  const std::string expected = AppData(32, 'a') + tail + bulk;
  std::string handshake, onLink, atApp;
  (void)Run(*h, ctx, [&](pipe::Link& link) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await link.Writer->WriteMultiBuffer(ToMB(ClientHello()));
    handshake = co_await ReadN(link, flight.size());
    (void)co_await link.Writer->WriteMultiBuffer(ToMB(ClientFinished()));
    handshake += co_await ReadN(link, ClientFinished().size());
    (void)co_await link.Writer->WriteMultiBuffer(ToMB(AppData(32, 'a')));
    // The batch that switched comes through the link, which the inbound keeps reading (the splice
    // waits until it has taken everything); the rest goes into the inbound's socket. The bulk
    // follows the echo, so that the record with command 2 leaves in a batch of its own.
    onLink = co_await ReadN(link, AppData(32, 'a').size());
    auto readLink = [&]() -> Task<void> {
      for (;;) {
        auto mb = co_await link.Reader->ReadMultiBuffer();
        if (!mb) co_return;
        onLink += buf::ToString(*mb);
      }
    };
    auto send = [&]() -> Task<void> {
      for (size_t off = 0; off < bulk.size(); off += 50000)
        (void)co_await link.Writer->WriteMultiBuffer(ToMB(std::string_view(bulk).substr(off, 50000)));
    };
    auto receive = [&]() -> Task<void> {
      std::string chunk(65536, '\0');
      while (onLink.size() + atApp.size() < expected.size()) {
        auto [ec, n] = co_await app.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        atApp.append(chunk.data(), n);
      }
    };
    // Bytes that wrongly stay on the link never reach the socket: the wait is bounded so that the
    // test fails instead of hanging.
    auto bound = [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    auto transfer = [&]() -> Task<void> {
      auto sender = send();
      auto receiver = receive();
      auto limit = bound();
      co_await ((std::move(sender) && std::move(receiver)) || std::move(limit));
      (void)link.Writer->Close();
      cancel();  // ends the flow, and with it the link
    };
    auto linkReader = readLink();
    auto transferring = transfer();
    co_await (std::move(linkReader) && std::move(transferring));
  });
  server.Join();
  EXPECT_EQ(handshake, flight + ClientFinished());
  EXPECT_EQ(onLink.size() + atApp.size(), expected.size());
  EXPECT_TRUE(onLink + atApp == expected);
  EXPECT_LE(onLink.size(), expected.size() - bulk.size());  // the bulk was spliced
  EXPECT_EQ(ob->CanSpliceCopy, session::SpliceState::Allowed);
  std::lock_guard l(seen.mu);
  EXPECT_TRUE(seen.switchedRead);
  EXPECT_EQ(dialer_.up->Value(), seen.readTotal);
  EXPECT_EQ(dialer_.down->Value(), seen.writtenTotal);
}

// Vision requires the outer TLS to be 1.3.
TEST_F(VlessProcess, VisionOverTls12Fails) {
  Seen seen;
  tls::testing::TestServer server(TlsOptions(0x0303),
                                  OverTls([&](ServerIO& io) { return EchoSession(io, seen, ""); }));
  dialer_.tls = true;
  auto h = MakeHandler(server.port(), kFlowVision);
  auto r = Run(*h, FlowContext(net::TCPDestination(net::ParseAddress("192.0.2.7"), 443)),
               [&](pipe::Link& link) -> Task<void> {
                 (void)co_await link.Writer->WriteMultiBuffer(ToMB(ClientHello()));
                 (void)co_await ReadN(link, 1);
               });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("failed to use kyte-dovn-vision, found outer tls version 771"), std::string::npos)
      << r.error().String();
}

struct UdpCase {
  const char* name;
  std::string_view flow;
  uint16_t port;
  bool cone;
  uint8_t command;    // what the server must see; 0: refused before any request
  const char* error;  // the refusal
};

// UDP goes length-prefixed (command 2) or as XUDP (command 3): always under Vision, and for
// full-cone sessions except ports 53 and 443. Vision refuses UDP/443 unless its flow allows it.
TEST_F(VlessProcess, UdpFraming) {
  const UdpCase cases[] = {
      {"dns-no-flow", "", 53, true, 2, nullptr},
      {"cone-5353", "", 5353, true, 3, nullptr},
      {"no-cone-5353", "", 5353, false, 2, nullptr},
      {"quic-no-flow", "", 443, true, 2, nullptr},
      {"vision-udp443", kFlowVisionUdp443, 443, true, 3, nullptr},
      {"vision-443", kFlowVision, 443, true, 0, "KYTE rejected UDP/443 traffic"},
      {"vision-53", kFlowVision, 53, true, 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const bool vision = !c.flow.empty();
    std::optional<tls::testing::TestServer> tlsServer;
    std::optional<PlainServer> plainServer;
    uint16_t port;
    if (vision) {
      port = tlsServer.emplace(TlsOptions(), OverTls([&](ServerIO& io) { return UdpSession(io, seen); })).port();
    } else {
      port = plainServer.emplace(OverTcp([&](ServerIO& io) { return UdpSession(io, seen); })).port();
    }
    dialer_ = TestDialer();
    dialer_.tls = vision;
    auto h = MakeHandler(port, c.flow, 0, c.cone);
    const net::Destination target = net::UDPDestination(net::ParseAddress("192.0.2.53"), c.port);
    std::string reply;
    auto r = Run(*h, FlowContext(target), [&](pipe::Link& link) -> Task<void> {
      (void)co_await link.Writer->WriteMultiBuffer(ToMB("ping"));
      reply = co_await ReadN(link, 9);
      (void)link.Writer->Close();
    });
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
      continue;
    }
    if (tlsServer) tlsServer->Join();
    EXPECT_EQ(reply, "pong:ping") << (r.ok() ? std::string() : r.error().String());
    std::lock_guard l(seen.mu);
    ASSERT_TRUE(seen.request);
    EXPECT_EQ(seen.request->command, c.command);
    EXPECT_EQ(seen.datagram, "ping");
    if (c.command == 2) EXPECT_EQ(seen.request->target, target);
    if (c.command == 3) {
      EXPECT_TRUE(seen.newFrame);
      EXPECT_EQ(seen.frameTarget, target);
    }
    EXPECT_EQ(seen.request->flow, vision ? kFlowVision : "");
  }
}

// Failures before any payload moves.
TEST_F(VlessProcess, Refusals) {
  Seen seen;
  PlainServer server(OverTcp([&](ServerIO& io) { return FirstReadSession(io, seen); }));
  struct Case {
    const char* name;
    std::string_view flow;
    net::Destination target;
    const char* error;
  } cases[] = {
      {"no-target", "", net::Destination{}, "proxy/vless/outbound: target not specified"},
      {"vision-over-tcp", kFlowVision, net::TCPDestination(net::ParseAddress("192.0.2.7"), 443),
       "proxy/vless/outbound: KYTE only supports TLS and REALITY directly for now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MakeHandler(server.port(), c.flow);
    auto r = Run(*h, FlowContext(c.target), [](pipe::Link&) -> Task<void> { co_return; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().String(), c.error);
  }
  OutboundConfig config;
  config.Vnext.User.Account.Id = std::string(kUserId);
  config.Vnext.User.Account.Encryption = "mlkem768x25519plus.native.0rtt.AAAA";
  auto h = Handler::New(config);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().String(), "proxy/vless/outbound: VLESS encryption is not implemented yet");
}

// Dialing the server: up to five attempts; a later success carries the flow.
TEST_F(VlessProcess, DialRetries) {
  Seen seen;
  PlainServer server(OverTcp([&](ServerIO& io) { return EchoSession(io, seen, ""); }));
  auto h = MakeHandler(server.port());
  const net::Destination target = net::TCPDestination(net::ParseAddress("192.0.2.7"), 80);
  dialer_.failFirst = 2;
  std::string got;
  (void)Run(*h, FlowContext(target), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(ToMB("hello"));
    got = co_await ReadN(link, 5);
    (void)link.Writer->Close();
  });
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(dialer_.dials, 3);

  dialer_ = TestDialer();
  dialer_.failFirst = 100;
  auto r = Run(*h, FlowContext(target), [](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(dialer_.dials, 5);
  EXPECT_EQ(r.error().message(), "failed to find an available destination");
  EXPECT_NE(r.error().String().find("all retry attempts failed"), std::string::npos);
}

// A server that accepts the connection and never answers the TLS handshake. The flow ends at
// its level's "handshake" timeout (every attempt of the dial does), and at once when the flow is
// cancelled while the handshake waits: the flow's cancellation exists before the dial.
TEST_F(VlessProcess, SilentServerEndsAtTheHandshakeTimeoutOrWithTheFlow) {
  static std::once_flag registered;
  std::call_once(registered, [] { (void)tls::RegisterTlsSecurity(); });
  PlainServer silent(OverTcp([](ServerIO& io) {
    while (io.Fill()) {
    }
    return true;
  }));
  auto parsed = tls::ParseTlsSettings(boost::json::parse(R"({"serverName":"silent.test","FINGERPRINT":"firefox"})"));
  ASSERT_TRUE(parsed.ok());
  auto built = parsed->Build();
  ASSERT_TRUE(built.ok()) << built.error().String();
  const net::Destination target = net::TCPDestination(net::ParseAddress("192.0.2.7"), 443);
  using Clock = std::chrono::steady_clock;

  // The level's handshake timeout, on each of the five attempts.
  dialer_.securityType = "tls";
  dialer_.securitySettings = *built;
  auto h = MakeHandler(silent.port(), "", 0, true, std::chrono::milliseconds(300));
  auto start = Clock::now();
  auto r = Run(*h, FlowContext(target), [](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("tls handshake timed out after 300ms"), std::string::npos) << r.error().String();
  EXPECT_EQ(dialer_.dials, 5);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5 * 300));

  // The flow is cancelled 300 ms into the first handshake, which would otherwise wait a minute.
  dialer_.dials = 0;
  h = MakeHandler(silent.port());
  auto [ctx, cancel] = FlowContext(target).WithCancel();
  asio::steady_timer at(io_, std::chrono::milliseconds(300));
  at.async_wait([cancel = cancel](boost::system::error_code ec) {
    if (!ec) cancel();
  });
  start = Clock::now();
  r = Run(*h, ctx, [](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("tls handshake ended > context canceled"), std::string::npos) << r.error().String();
  EXPECT_EQ(dialer_.dials, 1);  // no attempt after the flow has ended
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// Pre-opened connections: a flow takes one; closing the handler stops the workers, closes the
// connections they hold, and later flows fail with "closed handler".
TEST_F(VlessProcess, PreConnectionsStopOnClose) {
  Seen seen;
  PlainServer server(OverTcp([&](ServerIO& io) { return EchoSession(io, seen, ""); }));
  auto h = MakeHandler(server.port(), "", /*testpre=*/2);
  const net::Destination target = net::TCPDestination(net::ParseAddress("192.0.2.7"), 80);
  std::string got;
  (void)Run(*h, FlowContext(target), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(ToMB("pre"));
    got = co_await ReadN(link, 3);
    (void)link.Writer->Close();
  });
  EXPECT_EQ(got, "pre");
  io_.restart();
  io_.run_for(std::chrono::milliseconds(500));  // the workers refill the queue
  EXPECT_GE(server.accepted(), 2);

  ASSERT_TRUE(h->Close().ok());
  io_.restart();
  io_.run_for(std::chrono::milliseconds(500));
  const int accepted = server.accepted();
  EXPECT_EQ(server.closedByPeer(), accepted);  // nothing held open any more
  io_.restart();
  io_.run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.accepted(), accepted);  // and nothing dialled

  auto r = Run(*h, FlowContext(target), [](pipe::Link&) -> Task<void> { co_return; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "proxy/vless/outbound: closed handler");
}

// A UDP socket on loopback answering each datagram with "pong:" + the datagram.
class UdpPong {
 public:
  UdpPong() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char b[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        std::string reply = "pong:" + std::string(b, static_cast<size_t>(n));
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpPong() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Against the project's separately written VLESS test server (no security layer there yet):
// TCP through to an echo peer, UDP length-prefixed and as XUDP through to a UDP peer.
TEST_F(VlessProcess, InteropWithTestServer) {
  peers::vless_server::ServerOptions o;
  o.listen = "127.0.0.1";
  o.port = 0;
  o.users = {UserID()};
  o.threads = 1;
  auto server = peers::vless_server::Server::Start(o);
  ASSERT_TRUE(server.ok()) << server.error().String();
  PlainServer echo([](int fd) {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0 || ::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  UdpPong pong;

  auto tcp = MakeHandler((*server)->port());
  std::string got;
  (void)Run(*tcp, FlowContext(net::TCPDestination(net::LocalHostIP, echo.port())), [&](pipe::Link& link) -> Task<void> {
    (void)co_await link.Writer->WriteMultiBuffer(ToMB("through the test server"));
    got = co_await ReadN(link, 23);
    (void)link.Writer->Close();
  });
  EXPECT_EQ(got, "through the test server");

  for (bool cone : {false, true}) {
    SCOPED_TRACE(cone ? "xudp" : "length-prefixed");
    auto h = MakeHandler((*server)->port(), "", 0, cone);
    std::string reply;
    (void)Run(*h, FlowContext(net::UDPDestination(net::LocalHostIP, pong.port())), [&](pipe::Link& link) -> Task<void> {
      (void)co_await link.Writer->WriteMultiBuffer(ToMB("ping"));
      reply = co_await ReadN(link, 9);
      (void)link.Writer->Close();
    });
    EXPECT_EQ(reply, "pong:ping");
  }
  const auto& n = (*server)->counters();
  EXPECT_EQ(n.tcp.load(), 1);
  EXPECT_EQ(n.udp.load(), 1);
  EXPECT_EQ(n.xudp.load(), 1);
}

}  // namespace
}  // namespace kh::vless::outbound
