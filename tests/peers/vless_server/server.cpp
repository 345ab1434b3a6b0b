/*
 * Runs a VLESS proxy server for tests, with one io_context per thread. Start opens the listener
 * and starts the threads; Accept deals sockets to the contexts in turn, and a connection stays on
 * its context's thread, so its coroutines share state without locks. Serve takes a connection
 * through the security layer, the optional transport and the request, checks the user and picks a
 * TCP, UDP or XUDP relay. A relay runs one coroutine per direction and waits for both, since they
 * borrow objects from its frame. Stop joins the threads before destroying what they use.
 */
#include "tests/peers/vless_server/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/buf/io.h"
#include "core/common/pipe/pipe.h"
#include "core/common/platform/env.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/task/race.h"
#include "core/proxy/forward/splice.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "tests/peers/vless_server/vision_io.h"
#include "tests/peers/vless_server/wire.h"

namespace kh::peers::vless_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using vless::encoding::RequestCommand;
// Makes an awaited operation return its error code beside the result instead of throwing, so each
// call site has to test ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// XUDP sessions one connection may open (each is a UDP socket).
constexpr size_t kMaxSessions = 64;
// Downlink datagrams queued for a slow client before new ones are dropped.
constexpr int32_t kXudpQueueBytes = 512 * 1024;
constexpr uint8_t kResponseHeader[2] = {0, 0};  // version 0, no addons

// The line is built first and written with a single fwrite, which keeps lines from several threads
// whole. The fraction is padded to three digits: 1500042 ms prints as 1500.042.
void Log(bool on, std::string_view line) {
  if (!on) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = fmt::format("{}.{:03d} {}\n", now.count() / 1000, static_cast<int>(now.count() % 1000), line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The file that ClientHellos are appended to, one hexadecimal line each. Each line goes out in
// one write to a file opened for appending, so lines from several connections never interleave.
class HelloLog {
 public:
  static Result<std::shared_ptr<HelloLog>> Open(const std::string& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The mode
    // 0600 applies only when the file is created here; an existing file keeps its own.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::New(kCaller, "cannot open hello log ", path).Base(FromSystem(std::error_code(errno, std::system_category())));
    return std::shared_ptr<HelloLog>(new HelloLog(fd));
  }
  ~HelloLog() { ::close(fd_); }
  // A copy would close the same descriptor a second time, possibly after the number had been
  // reused for another file.
  HelloLog(const HelloLog&) = delete;
  HelloLog& operator=(const HelloLog&) = delete;

  // Connections on several threads call this at once; that works without a lock because the line
  // is local and fd_ does not change. The byte 0x1f is written as "1f".
  void Append(std::span<const uint8_t> message) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string line;
    line.reserve(message.size() * 2 + 1);
    for (uint8_t b : message) {
      line += kDigits[b >> 4];
      line += kDigits[b & 15];
    }
    line += '\n';
    // A short or failed write loses the line; the reader then sees fewer hellos than connections.
    [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
  }

 private:
  explicit HelloLog(int fd) : fd_(fd) {}
  int fd_;
};

// Takes no more bytes than the request needs. RequestLength is asked again after each read,
// because the bytes gathered so far determine how many are needed, and the loop ends when they
// suffice. Whatever the client sent after the request stays in r for the relay.
Task<Result<Request>> ReadRequest(buf::BufferedReader& r) {
  std::array<uint8_t, kMaxRequestLength> head{};
  size_t have = 0;
  for (;;) {
    const size_t need = RequestLength({head.data(), have});
    if (need <= have) break;
    auto got = co_await vless::encoding::ReadFull(r, std::span(head.data() + have, need - have));
    if (!got) co_return got.error();
    have = need;
  }
  auto parsed = ParseRequest({head.data(), have});
  if (!parsed) co_return parsed.error();
  co_return std::move(parsed->request);
}

// A dual-stack socket reports IPv4 peers as v4-mapped IPv6 addresses; they are turned back into
// IPv4 so that the client gets the plain form. The recursion goes one level deep, since the
// converted address is no longer IPv6.
net::Address FromAsio(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return FromAsio(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  if (a.is_v4()) return net::Address::IPv4(a.to_v4().to_bytes());
  return net::Address::IPv6(a.to_v6().to_bytes());
}

// The addresses of a destination: the IP itself, or what the system resolver gives for a name.
template <typename Protocol>
Task<Result<std::vector<typename Protocol::endpoint>>> Resolve(const net::Address& a, net::Port port) {
  std::vector<typename Protocol::endpoint> out;
  // A literal IP skips the resolver and gives exactly one endpoint.
  if (!a.IsDomain()) {
    out.emplace_back(asio::ip::make_address(net::IPText(a)), port);
    co_return out;
  }
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(a.Domain(), std::to_string(port), kTuple);
  if (ec) co_return Error::New(kCaller, "failed to resolve ", a.Domain()).Base(FromSystem(ec));
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

// One proxied TCP connection: the client's stream and the destination's, and the splices that
// may be moving bytes between their sockets. Abort ends everything at once.
struct TcpFlow {
  stream::Stream& conn;
  stream::Stream& dest;
  // Slot 0 belongs to the uplink and slot 1 to the downlink. An entry is set only while that
  // splice runs, which lets Abort reach it from the other direction.
  forward::Splicer* splicers[2] = {nullptr, nullptr};

  // The two directions wait independently, so the one that fails has to wake the other, which may
  // be suspended in a splice or a read. Innermost(conn) is closed too, because a direction that
  // has left the security layer works on the stream below it.
  void Abort() {
    for (auto* s : splicers)
      if (s) s->Cancel();
    conn.close();
    Innermost(conn).close();
    dest.close();
  }
};

// Moves bytes from `from` to `to` in the kernel until `from` ends; then ends `to`'s writing.
Task<void> SpliceRest(TcpFlow& f, int slot, stream::Stream& from, stream::Stream& to, Counters& c) {
  forward::Splicer splicer(co_await asio::this_coro::executor, from.native_handle(), to.native_handle());
  // Registered before Run suspends and cleared as soon as it returns, because the splicer lives in
  // this coroutine's frame: a pointer left in the array would dangle when Abort walks it.
  f.splicers[slot] = &splicer;
  auto n = co_await splicer.Run();
  f.splicers[slot] = nullptr;
  if (!n) {
    f.Abort();
    co_return;
  }
  // Only a splice that ended without an error is counted. The half-close after it passes the end
  // of data on while the opposite direction keeps running.
  c.spliced_bytes += *n;
  (void)co_await to.shutdown_write();
}

// Closes a stream unless disarmed in time: a client that stalls before its request is dropped.
class Deadline {
 public:
  Deadline(Executor ex, stream::Stream& s, std::chrono::milliseconds d) : timer_(ex) {
    timer_.expires_after(d);
    // cancel() cannot withdraw a handler that is already queued with a success code, so the
    // handler also checks the shared flag. It holds s as a bare pointer: the stream has to exist
    // until Disarm() is called.
    timer_.async_wait([armed = armed_, s = &s](boost::system::error_code ec) {
      if (!ec && *armed) s->close();
    });
  }
  ~Deadline() { Disarm(); }
  void Disarm() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  // Read by the handler, which may run after this object is gone.
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
};

// Both ends have to be plain TCP sockets, because splice moves bytes inside the kernel, where no
// TLS or WebSocket layer could process them.
bool Spliceable(stream::Stream& a, stream::Stream& b) {
  return forward::IsPlainTcpSocket(&a) && forward::IsPlainTcpSocket(&b);
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  // Updated by connections on all the threads and still readable after Stop(), which leaves it in
  // place.
  Counters counters;
  // At most one of tls and reality is set, the one options.security selects; Secure relies on
  // Start having done so.
  std::shared_ptr<TlsServer> tls;
  std::shared_ptr<RealityServer> reality;
  // Has to stay declared ahead of guards and acceptor: members are destroyed in reverse order, and
  // both of those refer to a context that must still exist.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  // Used only by the single Accept coroutine, so it needs no synchronisation.
  size_t next = 0;
  std::once_flag stopped;

  void Logf(std::string_view line) const { Log(options.verbose, line); }

  Task<void> Accept();
  Task<void> Serve(tcp::socket socket);
  Task<Result<stream::StreamPtr>> Secure(stream::StreamPtr tcp);
  Task<void> RelayTcp(stream::Stream& conn, buf::BufferedReader& head, const Request& req, bool vision);
  Task<void> Uplink(TcpFlow& f, buf::BufferedReader& head, VisionReader* vision);
  Task<void> Downlink(TcpFlow& f, VisionWriter* vision);
  Task<void> RelayUdp(stream::Stream& conn, buf::BufferedReader& head, const Request& req);
  Task<void> RelayXudp(stream::Stream& conn, buf::Reader& up, buf::Writer& down);
};

Task<void> Server::Impl::Accept() {
  for (;;) {
    // Round robin: with four contexts, successive accepts use 0, 1, 2, 3 and then 0 again. The new
    // socket belongs to the chosen context although the acceptor itself runs on ios[0].
    auto& io = *ios[next++ % ios.size()];
    auto [ec, socket] = co_await acceptor->async_accept(io, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;  // a connection that died in the queue, or out of descriptors for a moment
    // Spawned on the socket's own context, so the connection's work runs on that thread. Nothing
    // awaits it: Serve owns the socket, and the connection ends with its frame.
    asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
  }
}

// Has three outcomes that Serve must tell apart: an error, a stream to go on with, or a null
// stream for a REALITY connection that was forwarded and has already ended.
Task<Result<stream::StreamPtr>> Server::Impl::Secure(stream::StreamPtr tcp) {
  switch (options.security) {
    case Security::None:
      co_return std::move(tcp);
    case Security::Tls: {
      auto s = co_await AcceptTls(tls, std::move(tcp));
      if (!s) co_return s.error();
      co_return stream::StreamPtr(std::move(*s));
    }
    case Security::Reality: {
      auto s = co_await AcceptReality(reality, std::move(tcp));
      if (!s) co_return s.error();
      if (!*s) {
        ++counters.forwarded;
        co_return stream::StreamPtr();
      }
      co_return stream::StreamPtr(std::move(*s));
    }
  }
  co_return Error::New(kCaller, "unknown security layer");
}

Task<void> Server::Impl::Serve(tcp::socket socket) {
  // Counted before any handshake, so rejected and forwarded connections are included in this
  // number.
  ++counters.accepted;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto tcp = std::make_unique<stream::TcpStream>(std::move(socket));
  const std::string peer = tcp->remote_address().NetAddr();
  const Executor ex = co_await asio::this_coro::executor;
  const std::chrono::milliseconds limit(options.request_timeout_ms);
  // The TLS handshake and the request share one deadline. REALITY's handshake is left alone:
  // strangers it forwards to the destination site may stay as long as that site keeps them.
  std::optional<Deadline> deadline;
  // The deadline points at the TcpStream object itself. Moving the unique_ptr into the layers
  // above does not move that object, so the expiry closes the socket whichever step is stalled.
  if (options.security != Security::Reality) deadline.emplace(ex, *tcp, limit);

  auto secured = co_await Secure(std::move(tcp));
  if (!secured) {
    ++counters.rejected;
    Logf(fmt::format("{}: security handshake failed: {}", peer, secured.error().String()));
    co_return;
  }
  if (!*secured) {
    Logf(fmt::format("{}: forwarded to the destination site", peer));
    co_return;
  }
  stream::StreamPtr conn = std::move(*secured);
  if (options.transport.type != Transport::Raw) {
    auto carried = co_await AcceptTransport(options.transport, std::move(conn));
    if (!carried) {
      ++counters.rejected;
      Logf(fmt::format("{}: transport refused: {}", peer, carried.error().String()));
      co_return;
    }
    conn = std::move(*carried);
    Logf(fmt::format("{}: transport {}", peer, options.transport.type == Transport::WebSocket ? "ws" : "httpupgrade"));
  }
  // Empty at this point only with REALITY, whose clock starts here and covers the request alone.
  // In the other cases the first deadline goes on running and is not extended.
  if (!deadline) deadline.emplace(ex, *conn, limit);

  auto reader = buf::NewReader(*conn);
  // This buffer serves the connection to its end. It may already hold payload that arrived
  // together with the request, so the relays have to read through head and not from conn directly.
  buf::BufferedReader head(*reader);
  auto req = co_await ReadRequest(head);
  // The limit covers only the way to a complete request; from here on the connection may stay
  // idle.
  deadline->Disarm();
  if (!req) {
    ++counters.rejected;
    Logf(fmt::format("{}: invalid request: {}", peer, req.error().String()));
    co_return;
  }
  bool known = false;
  // Goes through the whole list without stopping at a match, and CRYPTO_memcmp takes the same time
  // wherever the bytes differ, so the duration does not show which ID matched or how nearly.
  for (const auto& u : options.users) known |= CRYPTO_memcmp(u.data(), req->user.data(), u.size()) == 0;
  if (!known) {
    ++counters.rejected;
    Logf(fmt::format("{}: unknown user", peer));
    co_return;
  }
  const std::string& flow = req->addons.Flow;
  const bool vision = flow == vless::kFlowVision;
  // Two flows are served: none at all, and Vision. Any other name is refused before something is
  // sent back.
  if (!flow.empty() && !vision) {
    ++counters.rejected;
    Logf(fmt::format("{}: unsupported flow \"{}\"", peer, flow));
    co_return;
  }
  if (vision) ++counters.vision;

  switch (req->command) {
    case RequestCommand::TCP:
      ++counters.tcp;
      Logf(fmt::format("{}: tcp to {}:{}{}", peer, req->address.String(), req->port, vision ? " with vision" : ""));
      co_await RelayTcp(*conn, head, *req, vision);
      break;
    case RequestCommand::UDP:
      ++counters.udp;
      Logf(fmt::format("{}: udp to {}:{}", peer, req->address.String(), req->port));
      co_await RelayUdp(*conn, head, *req);
      break;
    case RequestCommand::Mux: {
      ++counters.xudp;
      Logf(fmt::format("{}: xudp{}", peer, vision ? " with vision" : ""));
      // With XUDP there is no single destination to connect first, so the response goes out at
      // once. The TCP and UDP relays send it only after their own socket is ready.
      if (!co_await conn->write(asio::buffer(kResponseHeader))) break;
      vless::vision::TrafficState ts;
      ts.UserUUID = req->user;
      if (vision) {
        // Reader and writer are built from the same ts, which already carries the user's ID. All
        // three live in this block, so RelayXudp must not return before both directions are done
        // with them.
        VisionReader up(head, *conn, ts);
        VisionWriter down(*conn, ts, vless::vision::kDefaultSeed);
        co_await RelayXudp(*conn, up, down);
      } else {
        auto down = buf::NewWriter(*conn);
        co_await RelayXudp(*conn, head, *down);
      }
      break;
    }
    default:
      break;
  }
  Logf(fmt::format("{}: done", peer));
}

// TCP -------------------------------------------------------------------------------------------

Task<void> Server::Impl::RelayTcp(stream::Stream& conn, buf::BufferedReader& head, const Request& req, bool vision) {
  // The destination is resolved and connected before the response header is written, so on failure
  // the client gets no answer, only the end of its connection.
  auto endpoints = co_await Resolve<tcp>(req.address, req.port);
  if (!endpoints) {
    Logf(endpoints.error().String());
    co_return;
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the endpoints in order until one connects. An empty list ends up in the error branch as
  // well, since async_connect reports it as not found.
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, kTuple);
  if (ec) {
    Logf(fmt::format("failed to connect to {}:{}: {}", req.address.String(), req.port, ec.message()));
    co_return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  stream::TcpStream dest(std::move(socket));
  if (!co_await conn.write(asio::buffer(kResponseHeader))) co_return;

  TcpFlow flow{conn, dest};
  if (vision) {
    vless::vision::TrafficState ts;
    ts.UserUUID = req.user;
    VisionReader up(head, conn, ts);
    VisionWriter down(conn, ts, vless::vision::kDefaultSeed);
    co_await task::Both(Uplink(flow, head, &up), Downlink(flow, &down));
  } else {
    co_await task::Both(Uplink(flow, head, nullptr), Downlink(flow, nullptr));
  }
}

// Client to destination. Without Vision over a bare socket, and with Vision once the client has
// left the security layer, the rest moves by splice.
Task<void> Server::Impl::Uplink(TcpFlow& f, buf::BufferedReader& head, VisionReader* vision) {
  auto to = buf::NewWriter(f.dest);
  // Either way the bytes left in head come first: the Vision reader was built on top of head, and
  // without Vision head is read itself.
  buf::Reader& from = vision ? static_cast<buf::Reader&>(*vision) : head;
  bool direct_seen = false;
  for (;;) {
    // direct_seen limits the count and the log line to once per connection, as the loop goes on
    // copying when the raw stream cannot be spliced.
    if (vision && vision->direct() && !direct_seen) {
      direct_seen = true;
      ++counters.direct_uplink;
      Logf("vision: uplink direct");
    }
    // A splice sees only what is still in the socket, so bytes already in head have to be copied
    // first. If 100 bytes of payload came with the request, the first pass finds BufferedBytes()
    // at 100 and copies them; a later pass finds 0 and can splice.
    stream::Stream* raw = vision ? (vision->direct() ? &vision->raw() : nullptr)
                                 : (head.BufferedBytes() == 0 ? &f.conn : nullptr);
    if (raw && Spliceable(*raw, f.dest)) {
      co_await SpliceRest(f, 0, *raw, f.dest, counters);
      co_return;
    }
    auto mb = co_await from.ReadMultiBuffer();
    if (!mb) {
      // The end of the client's data is passed on as a half-close, so the destination can still
      // finish its answer. Any other error ends both directions.
      if (mb.error().Is(errc::eof)) {
        (void)co_await f.dest.shutdown_write();
      } else {
        f.Abort();
      }
      co_return;
    }
    auto w = co_await to->WriteMultiBuffer(std::move(*mb));
    if (!w) {
      f.Abort();
      co_return;
    }
  }
}

// Destination to client, padded with Vision until the downlink leaves the security layer.
Task<void> Server::Impl::Downlink(TcpFlow& f, VisionWriter* vision) {
  auto from = buf::NewReader(f.dest);
  std::unique_ptr<buf::Writer> plain = vision ? nullptr : buf::NewWriter(f.conn);
  buf::Writer& to = vision ? static_cast<buf::Writer&>(*vision) : *plain;
  bool direct_seen = false;
  for (;;) {
    if (vision && vision->direct() && !direct_seen) {
      direct_seen = true;
      ++counters.direct_downlink;
      Logf("vision: downlink direct");
    }
    // Without Vision the client stream qualifies from the first pass, because nothing has been
    // read from the destination yet that a splice could skip.
    stream::Stream* raw = vision ? (vision->direct() ? &vision->raw() : nullptr) : &f.conn;
    if (raw && Spliceable(f.dest, *raw)) {
      co_await SpliceRest(f, 1, f.dest, *raw, counters);
      co_return;
    }
    auto mb = co_await from->ReadMultiBuffer();
    if (!mb) {
      // After the switch to direct the end is signalled on the raw stream, and before it through
      // f.conn, so that it takes the same path as the data ahead of it.
      if (mb.error().Is(errc::eof)) {
        (void)co_await (raw ? *raw : f.conn).shutdown_write();
      } else {
        f.Abort();
      }
      co_return;
    }
    auto w = co_await to.WriteMultiBuffer(std::move(*mb));
    if (!w) {
      f.Abort();
      co_return;
    }
  }
}

// UDP, one destination --------------------------------------------------------------------------

namespace {

// Sends each length-prefixed packet from the client as one datagram. Empty packets are skipped,
// and a failed read ends the loop, whether from the end of data or from an error.
Task<void> UdpUplink(buf::BufferedReader& head, udp::socket& socket, stream::Stream& conn) {
  vless::encoding::LengthPacketReader packets(head);
  for (;;) {
    auto mb = co_await packets.ReadMultiBuffer();
    if (!mb) break;
    for (auto& b : *mb) {
      if (b.IsEmpty()) continue;
      // A refused datagram (ICMP unreachable) does not end the association.
      co_await socket.async_send(asio::buffer(b.Bytes().data(), b.Bytes().size()), kTuple);
    }
  }
  boost::system::error_code ignored;
  // Closing both ends is what stops the other direction: a pending receive in UdpDownlink
  // completes with an error and its loop ends. UdpDownlink does the same for this coroutine.
  socket.close(ignored);
  conn.close();
}

Task<void> UdpDownlink(udp::socket& socket, stream::Stream& conn) {
  auto to = buf::NewWriter(conn);
  uint8_t overflow = 0;
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    // Reserves room for the length, which is known only after the datagram has arrived.
    b.Extend(2);
    auto space = b.FreeSpace();
    // One byte past the largest frame tells an oversized (truncated) datagram, which is dropped.
    std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(space.data(), space.size()), asio::buffer(&overflow, 1)};
    auto [ec, n] = co_await socket.async_receive(bufs, kTuple);
    // On a connected UDP socket this reports an ICMP error for an earlier send; the socket remains
    // usable.
    if (ec == asio::error::connection_refused) continue;
    if (ec) break;
    // A datagram that spills into overflow makes n equal to space.size() + 1 and is dropped, since
    // its tail may be lost. Empty ones are dropped too.
    if (n == 0 || n > space.size()) continue;
    b.Commit(static_cast<int32_t>(n));
    // The length goes in big-endian order and does not count its own two bytes: for n = 300 they
    // are 1 and 44.
    b.Bytes()[0] = static_cast<uint8_t>(n >> 8);
    b.Bytes()[1] = static_cast<uint8_t>(n);
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    if (!co_await to->WriteMultiBuffer(std::move(mb))) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  conn.close();
}

}  // namespace

Task<void> Server::Impl::RelayUdp(stream::Stream& conn, buf::BufferedReader& head, const Request& req) {
  auto endpoints = co_await Resolve<udp>(req.address, req.port);
  // Only the first address is used, since connecting a UDP socket exchanges no packets that would
  // show whether the peer answers.
  if (!endpoints || endpoints->empty()) co_return;
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(endpoints->front().protocol(), ec);
  // Connecting fixes the peer: async_send then needs no address, and the kernel discards datagrams
  // from other sources.
  if (!ec) socket.connect(endpoints->front(), ec);
  if (ec) {
    Logf(fmt::format("udp socket for {}:{}: {}", req.address.String(), req.port, ec.message()));
    co_return;
  }
  if (!co_await conn.write(asio::buffer(kResponseHeader))) co_return;
  co_await task::Both(UdpUplink(head, socket, conn), UdpDownlink(socket, conn));
}

// XUDP: several UDP sessions, each datagram naming its own address ------------------------------

namespace {

// Shared by the session table in XudpUplink and the session's receiving coroutine, so it outlives
// its removal from the table until that coroutine has noticed the closed socket.
struct XudpSession {
  explicit XudpSession(Executor ex) : socket(ex) {}
  udp::socket socket;
  bool v6 = false;  // a dual-stack IPv6 socket; IPv4 destinations are written v4-mapped
  // Set by a New frame and used for later frames that carry data without an address.
  std::optional<net::Destination> target;
  // The last destination sent to and its socket address, so that a run of datagrams to one
  // destination is resolved once.
  std::optional<net::Destination> last;
  udp::endpoint last_endpoint;
};
using XudpSessionPtr = std::shared_ptr<XudpSession>;

// Prefers one socket for both address families and falls back to IPv4 alone where that cannot be
// set up. Binding to port 0 gives the socket a local port at once, so receiving can start before
// the first send.
Result<void> OpenSession(XudpSession& s) {
  boost::system::error_code ec;
  s.socket.open(udp::v6(), ec);
  if (!ec) s.socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.socket.bind(udp::endpoint(udp::v6(), 0), ec);
  if (!ec) {
    s.v6 = true;
    return {};
  }
  boost::system::error_code closed;
  // The failure may have come after the open succeeded, and an open socket cannot be opened again.
  s.socket.close(closed);
  s.socket.open(udp::v4(), ec);
  if (!ec) s.socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return FromSystem(ec);
  return {};
}

// Datagrams a session receives, as keep frames naming their source, into the connection's queue.
Task<void> XudpSessionDownlink(XudpSessionPtr s, uint16_t id, std::shared_ptr<pipe::PipeWriter> queue) {
  uint8_t overflow = 0;
  buf::Buffer data = buf::Buffer::New();
  for (;;) {
    // data is only a landing area: it is never committed, so its free space is the same on every
    // pass. Limiting it to kMaxFramedDatagram bounds what AppendKeepFrame has to fit, and one more
    // byte received marks the datagram as oversized.
    auto space = data.FreeSpace().first(static_cast<size_t>(kMaxFramedDatagram));
    std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(space.data(), space.size()), asio::buffer(&overflow, 1)};
    udp::endpoint from;
    auto [ec, n] = co_await s->socket.async_receive_from(bufs, from, kTuple);
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    if (n == 0 || n > space.size()) continue;
    buf::Buffer frame = buf::Buffer::New();
    // The socket is not connected, so replies may come from different hosts; the source in the
    // frame tells the client which one it was.
    auto source = net::UDPDestination(FromAsio(from.address()), from.port());
    if (!AppendKeepFrame(frame, id, source, space.first(n))) continue;
    buf::MultiBuffer mb;
    mb.push_back(std::move(frame));
    // The write fails once the queue no longer takes data, which ends this coroutine even though
    // its socket is still open.
    if (!co_await queue->WriteMultiBuffer(std::move(mb))) co_return;
  }
}

Task<void> XudpSend(XudpSession& s, const net::Destination& to, std::span<const uint8_t> data) {
  // A changed destination is looked up again, while repeated datagrams reuse last_endpoint.
  if (!s.last || *s.last != to) {
    auto endpoints = co_await Resolve<udp>(to.address, to.port);
    if (!endpoints) co_return;
    // Cleared before the search, so if no address suits the socket the datagram is dropped and the
    // next one triggers a new lookup instead of going to the previous peer.
    s.last.reset();
    for (auto ep : *endpoints) {
      if (s.v6 && ep.address().is_v4())
        ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
      // An IPv4-only socket cannot reach IPv6 addresses, so the search moves on to the next
      // result.
      if (!s.v6 && ep.address().is_v6()) continue;
      s.last = to;
      s.last_endpoint = ep;
      break;
    }
    if (!s.last) co_return;
  }
  // The result is not examined: a datagram that cannot be sent is lost, as UDP permits, and the
  // session goes on.
  co_await s.socket.async_send_to(asio::buffer(data.data(), data.size()), s.last_endpoint, kTuple);
}

// Big-endian: the bytes 1 and 44 give 1 * 256 + 44 = 300.
uint16_t Be16(const std::array<uint8_t, 2>& b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Frames from the client: sessions opened, closed and fed. Ends at the client's end of data or at
// the first malformed frame; then every session is closed and the queue ends.
Task<void> XudpUplink(buf::Reader& up, std::shared_ptr<pipe::PipeWriter> queue, bool verbose) {
  buf::BufferedReader r(up);
  std::map<uint16_t, XudpSessionPtr> sessions;
  // The receiving coroutines are spawned on this same executor, so the sessions are used from one
  // thread and need no lock.
  const Executor ex = co_await asio::this_coro::executor;
  std::array<uint8_t, 2> len{};
  // The longest meaningful metadata: 4 + 1 + 3 + 256 + 8 bytes.
  std::array<uint8_t, 512> meta{};
  buf::Buffer data = buf::Buffer::New();
  for (;;) {
    if (!co_await vless::encoding::ReadFull(r, len)) break;
    const uint16_t m = Be16(len);
    // Checked before reading, since m can be as large as 65535 and meta holds 512 bytes.
    if (m > meta.size()) {
      Log(verbose, fmt::format("xudp: metadata of {} bytes", m));
      break;
    }
    if (!co_await vless::encoding::ReadFull(r, std::span(meta.data(), m))) break;
    auto f = ParseClientFrame(std::span(meta.data(), m));
    if (!f) {
      Log(verbose, fmt::format("xudp: {}", f.error().String()));
      break;
    }
    XudpSessionPtr session;
    if (auto it = sessions.find(f->session); it != sessions.end()) session = it->second;
    // Closing the socket ends the session's receiving coroutine. The local pointer is cleared too,
    // so data attached to an End frame is read below but not sent.
    if (f->status == vless::xudp::Status::End) {
      if (session) {
        boost::system::error_code ignored;
        session->socket.close(ignored);
        sessions.erase(f->session);
        session.reset();
      }
    } else if (!session && (f->status == vless::xudp::Status::New || f->status == vless::xudp::Status::Keep) &&
               sessions.size() < kMaxSessions) {
      // Keep opens a session as well as New. At kMaxSessions the pointer stays null instead: the
      // frame's data is still consumed, because skipping it would leave the reader in the middle
      // of a frame, but it is not sent.
      session = std::make_shared<XudpSession>(ex);
      if (!OpenSession(*session)) break;
      sessions.emplace(f->session, session);
      asio::co_spawn(ex, XudpSessionDownlink(session, f->session, queue), asio::detached);
    }
    // A New frame for a session that is already open keeps its socket and only changes the default
    // destination.
    if (session && f->status == vless::xudp::Status::New && f->target) session->target = f->target;
    if (!f->has_data) continue;
    if (!co_await vless::encoding::ReadFull(r, len)) break;
    const uint16_t n = Be16(len);
    if (n > data.Cap()) {
      // Longer than any datagram the server forwards: read past it.
      int32_t left = n;
      while (left > 0) {
        auto part = co_await r.ReadAtMost(left);
        if (!part) break;
        left -= buf::Len(*part);
      }
      // The inner break leaves only the skipping loop. Bytes still outstanding here mean the read
      // failed, so the frame loop ends too.
      if (left > 0) break;
      continue;
    }
    data.Clear();
    if (!co_await vless::encoding::ReadFull(r, data.Extend(n))) break;
    // An address in the frame itself takes precedence over the one from the session's New frame;
    // with neither, the datagram is dropped.
    const net::Destination* to = f->target ? &*f->target : (session && session->target ? &*session->target : nullptr);
    // The send is awaited before the next frame is read, so data may be reused for it.
    if (session && to && n > 0) co_await XudpSend(*session, *to, data.Bytes());
  }
  // Each way out of the loop leads here. Closing the sockets ends the receiving coroutines, and
  // closing the queue lets XudpDownlink finish.
  for (auto& [id, s] : sessions) {
    boost::system::error_code ignored;
    s->socket.close(ignored);
  }
  (void)queue->Close();
}

// The queue of downlink frames, written to the client in order.
Task<void> XudpDownlink(std::unique_ptr<pipe::PipeReader> queue, buf::Writer& down, stream::Stream& conn) {
  for (;;) {
    auto mb = co_await queue->ReadMultiBuffer();
    if (!mb) break;
    if (!co_await down.WriteMultiBuffer(std::move(*mb))) {
      // Closes the connection so that XudpUplink does not go on waiting for a client that can no
      // longer be written to.
      conn.close();
      break;
    }
  }
  // Tells the writing side that nobody reads any more, so the sessions do not keep filling the
  // queue.
  queue->Interrupt();
}

}  // namespace

Task<void> Server::Impl::RelayXudp(stream::Stream& conn, buf::Reader& up, buf::Writer& down) {
  auto [reader, writer] = pipe::New(pipe::DiscardOverflow(pipe::WithSizeLimit(kXudpQueueBytes)));
  // Shared ownership, because every session's receiving coroutine writes to the same queue and may
  // finish later than XudpUplink.
  std::shared_ptr<pipe::PipeWriter> queue(std::move(writer));
  co_await task::Both(XudpUplink(up, queue, options.verbose), XudpDownlink(std::move(reader), down, conn));
}

// Server ----------------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Repeats an explicit Stop() without effect, thanks to the once_flag.
Server::~Server() { Stop(); }
uint16_t Server::port() const { return impl_->port; }
const Counters& Server::counters() const { return impl_->counters; }
// Zero after Stop(), which empties the vector.
size_t Server::threads() const { return impl_->threads.size(); }

// Does the steps that can fail first and starts the threads last, so an error return has only idle
// objects to release. Opening the listener here also reports a port in use to the caller and makes
// port() valid on return.
Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  if (options.users.empty()) return Error::New(kCaller, "no users");
  if (!options.hello_log.empty()) {
    auto log = HelloLog::Open(options.hello_log);
    if (!log) return log.error();
    // The callback holds a shared pointer to the log, so the file stays open as long as a copy of
    // the callback exists. It is stored in both option sets before the TLS or REALITY server is
    // built from them.
    auto append = [log = *log](std::span<const uint8_t> m) { log->Append(m); };
    options.tls.on_client_hello = append;
    options.reality.on_client_hello = append;
  }
  if (options.security == Security::Tls) {
    auto t = NewTlsServer(options.tls);
    if (!t) return t.error();
    impl->tls = std::move(*t);
  } else if (options.security == Security::Reality) {
    auto r = NewRealityServer(options.reality);
    if (!r) return r.error();
    impl->reality = std::move(*r);
  }
  // As many threads as the process may run at once (affinity mask, cgroup quota), as the daemon
  // does: counting the machine's online CPUs made a server pinned to two CPUs run fifteen
  // threads that only took turns.
  int threads = options.threads > 0 ? options.threads : static_cast<int>(platform::UsableCpus());
  for (int i = 0; i < threads; ++i) {
    impl->ios.push_back(std::make_unique<asio::io_context>());
    // Without a guard, run() would return at once on a context that has no connection yet, and its
    // thread would end.
    impl->guards.push_back(asio::make_work_guard(*impl->ios.back()));
  }

  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.listen, ec);
  if (ec) return Error::New(kCaller, "invalid listen address ", options.listen);
  tcp::endpoint ep(address, options.port);
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->ios[0]);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // An IPv6 listener on the wildcard address then accepts IPv4 clients too.
  if (!ec && address.is_v6()) impl->acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(kCaller, "listen on ", options.listen, ":", options.port).Base(FromSystem(ec));
  // Asks the socket, since options.port may have been 0 and the system chose the number.
  impl->port = impl->acceptor->local_endpoint().port();
  // Moved only after its last use above and before any thread runs, so the connections read the
  // options without a lock.
  impl->options = std::move(options);

  asio::co_spawn(*impl->ios[0], impl->Accept(), asio::detached);
  // Each context is run by exactly one thread; the handlers of a connection rely on this to run
  // one at a time.
  for (auto& io : impl->ios) impl->threads.emplace_back([&ctx = *io] { ctx.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Must not be called from one of the server's own threads, which would then join itself.
// Connections still open are cut off, not drained.
void Server::Stop() {
  if (!impl_) return;
  Impl& m = *impl_;
  std::call_once(m.stopped, [&m] {
    // Posted because the acceptor is in use on the thread of ios[0]. stop() may come before this
    // handler runs; the reset after the join closes the acceptor in any case.
    asio::post(*m.ios[0], [&m] {
      boost::system::error_code ignored;
      m.acceptor->close(ignored);
    });
    m.guards.clear();
    // Makes run() return without waiting for open connections, so the joins below do not depend on
    // clients.
    for (auto& io : m.ios) io->stop();
    for (auto& t : m.threads) t.join();
    m.threads.clear();
    // Has to precede the clearing of the contexts, because the acceptor belongs to ios[0].
    m.acceptor.reset();
    // Destroying the contexts destroys the connections still suspended in them.
    m.ios.clear();
  });
}

}  // namespace kh::peers::vless_server
