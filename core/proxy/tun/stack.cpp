/*
 * Runs a packet loop on a TUN device and turns the host's TCP connections and UDP sessions into
 * flows for a handler. ReadLoop reads a frame into one buffer and Process sorts it by protocol:
 * TCP is rewritten in place through the NAT table and written back to the device, so the host's
 * kernel delivers it to a listener from which AcceptLoop takes the socket. UDP payloads are queued
 * per host socket for a UdpReader, and UdpWriter builds the replies. The NAT table, the
 * reassembler, the session map and the read buffer carry no locks and are used on one strand once
 * Start has spawned the loops. Start must come first, as it creates the listeners, the table and
 * the descriptor copy that the loops use.
 */
#include "core/proxy/tun/stack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "core/common/buf/buffer.h"
#include "core/common/log/log.h"
#include "core/common/session/context.h"
#include "core/common/stream/socket_stream.h"
#include "core/common/task/spawn.h"
#include "core/proxy/tun/device.h"
#include "core/proxy/tun/packet.h"
#include "core/proxy/tun/vnet.h"

namespace kh::tun {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completion errors come back as a value in the tuple instead of being thrown, so the loops can
// test them inline.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Takes 4 or 16 bytes in network order; any length other than 4 is read as 16, so the caller must
// pass a full address.
net::Address AddressOf(std::span<const uint8_t> b) {
  if (b.size() == 4) return net::Address::IPv4({b[0], b[1], b[2], b[3]});
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), b.data(), 16);
  return net::Address::IPv6(a);
}

Endpoint ToEndpoint(const tcp::endpoint& e) {
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    return MakeEndpoint(4, b, e.port());
  }
  auto b = e.address().to_v6().to_bytes();
  return MakeEndpoint(6, b, e.port());
}

// The reply source in the host's family: IPv4 into an IPv6 session becomes IPv4-mapped; an
// IPv4-mapped address into an IPv4 session becomes plain IPv4.
std::optional<std::array<uint8_t, 16>> InFamily(const net::Address& a, uint8_t version) {
  std::array<uint8_t, 16> out{};
  auto ip = a.IP();
  if (version == 4) {
    if (ip.size() == 4) {
      std::memcpy(out.data(), ip.data(), 4);
      return out;
    }
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) {
      std::memcpy(out.data(), ip.data() + 12, 4);
      return out;
    }
    // A genuine IPv6 source has no IPv4 form, so the caller has to drop the packet.
    return std::nullopt;
  }
  if (ip.size() == 16) {
    std::memcpy(out.data(), ip.data(), 16);
  } else {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, ip.data(), 4);
  }
  return out;
}

using SessionKey = std::tuple<uint8_t, std::array<uint8_t, 16>, uint16_t>;

}  // namespace

struct UdpSession;

// Shared state behind Stack. The spawned loops and posted work hold shared pointers to it, so it
// can outlive the Stack object until the last of them finishes.
struct Stack::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, StackOptions o, FlowHandler h)
      : ex(std::move(e)), strand(asio::make_strand(ex)), opt(std::move(o)), handler(std::move(h)), desc(strand) {}
  ~Impl() {
    if (ownFd >= 0) ::close(ownFd);
  }

  Result<void> Start();
  void Close();
  Result<tcp::acceptor> Listen(bool v6);
  Task<void> ReadLoop();
  Task<void> AcceptLoop(tcp::acceptor& acc);
  void Process(std::span<uint8_t> frame);
  void HandleTcp(IpPacket& p, const VnetHeader* vnet);
  void HandleDatagram(uint8_t version, uint8_t proto, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                      std::span<const uint8_t> payload, uint16_t udpSegment = 0);
  void HandleUdp(uint8_t version, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                 std::span<const uint8_t> datagram, uint16_t segment);
  void QueueUdp(uint8_t version, std::span<const uint8_t> src, std::span<const uint8_t> dst, const UdpHeader& u,
                std::span<const uint8_t> payload);
  // Writes a packet the loop built itself, behind a zero virtio-net header when the device has one.
  Result<void> Inject(std::span<const uint8_t> packet);
  // Writes a frame as read (header included) after rewriting.
  Result<void> InjectFrame(std::span<const uint8_t> frame);
  void WriteBack(const IpPacket& p, const TcpHeader& t, const VnetHeader* vnet);

  Executor ex;
  asio::strand<Executor> strand;
  StackOptions opt;
  FlowHandler handler;
  asio::posix::stream_descriptor desc;
  // The loop's own duplicate of the device descriptor: open until the last task that may write
  // through it is gone, so a late reply never lands in a reused descriptor number.
  int ownFd = -1;
  std::optional<tcp::acceptor> acc4, acc6;
  uint16_t port4 = 0, port6 = 0;
  // Null until Start creates it, which happens before the loops that dereference it are spawned.
  std::unique_ptr<NatTable> nat;
  Reassembler reassembler;
  std::map<SessionKey, std::shared_ptr<UdpSession>> udp;  // strand only
  // Mirrors udp.size() so that other threads can read the count without touching the map.
  std::atomic<size_t> udpCount{0};
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> dropped{0}, queueFull{0}, gsoPackets{0};
  // One frame: the virtio-net header and the largest IP packet (a 64 KiB super-segment).
  std::vector<uint8_t> rbuf;
  std::vector<uint8_t> zeroHeader;  // what precedes packets the loop builds itself
  // Time of the last expiry pass over the NAT table and the reassembler; see Process.
  NatTable::Clock::time_point lastSweep{};
};

// One UDP session: the packets of one host socket, whatever their destinations. Lives on the
// stack's strand.
struct UdpSession : std::enable_shared_from_this<UdpSession> {
  UdpSession(std::shared_ptr<Stack::Impl> s, SessionKey k, net::Destination source, net::Destination first)
      : stack(s), key(std::move(k)), src(std::move(source)), dst(std::move(first)), wake(s->strand) {}

  // Queues one datagram without waiting; false when the queue is full.
  bool Push(buf::Buffer b) {
    auto s = stack.lock();
    if (closed || !s || queue.size() >= s->opt.udpQueue) return false;
    queue.push_back(std::move(b));
    wake.cancel();
    return true;
  }
  // Discards what is still queued, so a reader sees the end of the stream at once. The caller must
  // hold its own shared pointer, because erasing the map entry may release another reference to
  // this session.
  void Close() {
    if (closed) return;
    closed = true;
    wake.cancel();
    queue.clear();
    if (auto s = stack.lock()) {
      auto it = s->udp.find(key);
      // The entry is compared by identity as well as by key: this session may never have been
      // registered, and the entry under its key must then stay.
      if (it != s->udp.end() && it->second.get() == this) {
        s->udp.erase(it);
        s->udpCount = s->udp.size();
      }
    }
  }

  // Weak because the stack's map owns the sessions; a strong pointer here would form a cycle that
  // keeps both alive.
  std::weak_ptr<Stack::Impl> stack;
  SessionKey key;
  net::Destination src;  // the host's socket
  net::Destination dst;  // the first packet's destination
  asio::steady_timer wake;
  std::deque<buf::Buffer> queue;
  bool closed = false;
};

namespace {

// Hands out one datagram per call. It must run on the stack's strand, as Push and Close change the
// same queue there.
class UdpReader final : public buf::Reader {
 public:
  explicit UdpReader(std::shared_ptr<UdpSession> s) : s_(std::move(s)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // The timer never expires by itself; it serves as a signal that Push and Close raise by
    // cancelling it. The condition is tested again after each wake-up, because the wait's result
    // does not say which of the two happened.
    while (s_->queue.empty() && !s_->closed) {
      s_->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s_->wake.async_wait(kUseTuple);
    }
    if (s_->queue.empty()) co_return ErrEOF();
    buf::MultiBuffer mb;
    mb.push_back(std::move(s_->queue.front()));
    s_->queue.pop_front();
    co_return mb;
  }
  // Posts to the strand, so it may be called from another thread; the captured pointer keeps the
  // session alive until the close has run.
  void Interrupt() override {
    asio::post(s_->wake.get_executor(), [s = s_] { s->Close(); });
  }

 private:
  std::shared_ptr<UdpSession> s_;
};

// Turns reply buffers into UDP packets addressed to the host's socket. The sender's address is the
// one attached to each buffer, or the session's first destination when there is none, so one
// session can carry replies from several servers.
class UdpWriter final : public buf::Writer {
 public:
  explicit UdpWriter(std::shared_ptr<UdpSession> s) : s_(std::move(s)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    auto stack = s_->stack.lock();
    if (!stack) co_return ErrClosedPipe();
    uint8_t version = std::get<0>(s_->key);
    const auto& host = std::get<1>(s_->key);
    // The key stores each address in 16 bytes; an IPv4 session uses the first 4.
    std::span<const uint8_t> hostAddr(host.data(), version == 4 ? 4u : 16u);
    for (auto& b : mb) {
      net::Destination from = s_->dst;
      if (const auto* u = b.UDP()) {
        if (u->address.IsDomain()) {
          log::LogError(Severity::Error, Error::New(kComponent, "impossible domain packet ", u->String(),
                                                    " reply via original target ", s_->dst.String()));
        } else {
          from = *u;
        }
      }
      auto addr = InFamily(from.address, version);
      // A source that cannot be expressed in the session's family costs just this datagram; the
      // rest of the batch is still sent.
      if (!addr) {
        stack->dropped++;
        continue;
      }
      auto packet = BuildUdp(std::span<const uint8_t>(addr->data(), hostAddr.size()), from.port, hostAddr, s_->src.port,
                             b.Bytes());
      // A device error ends the call, leaving the later buffers of the batch unsent.
      if (auto r = stack->Inject(packet); !r) co_return r;
    }
    co_return Ok();
  }
  // Does nothing to the session: that ends through the reader's Interrupt, the flow's close
  // function or the stack's Close.
  Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<UdpSession> s_;
};

}  // namespace

// Opens a listener on a port the system picks, which Start then reads back.
Result<tcp::acceptor> Stack::Impl::Listen(bool v6) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return FromSystem(ec);
  // Keeps the IPv6 listener to IPv6, so IPv4 connections belong to the separate IPv4 listener and
  // the two ports stay independent.
  if (v6) acc.set_option(asio::ip::v6_only(true), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  int fd = acc.native_handle();
  // Only connections that come in through the device: the listener is not reachable from any
  // other interface even though it listens on the wildcard address.
  if (!opt.deviceName.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, opt.deviceName.c_str(), static_cast<socklen_t>(opt.deviceName.size())) < 0)
    return FromSystem(std::error_code(errno, std::system_category()));
  // Accepted sockets inherit these: cubic congestion control; selective acknowledgements and
  // buffer auto-tuning are the host's defaults and are left on.
  static const char kCubic[] = "cubic";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCubic, sizeof(kCubic) - 1);
  acc.bind(tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), 0), ec);
  if (ec) return FromSystem(ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FromSystem(ec);
  return acc;
}

// An IPv4 listener is required. Failing to get an IPv6 one is tolerated: port6 stays 0 and
// HandleTcp drops IPv6 segments, while UDP and ping over IPv6 still work.
Result<void> Stack::Impl::Start() {
  auto l4 = Listen(false);
  if (!l4) return l4.error();
  acc4.emplace(std::move(*l4));
  port4 = acc4->local_endpoint().port();
  if (auto l6 = Listen(true); l6) {
    acc6.emplace(std::move(*l6));
    port6 = acc6->local_endpoint().port();
  } else {
    log::LogError(Severity::Info, Error::New(kComponent, "no IPv6 listener").Base(l6.error()));
  }
  // The table must know the listener ports, because HandleTcp first recognises the listener's
  // segments by their source port.
  std::vector<uint16_t> reserved{port4};
  if (port6) reserved.push_back(port6);
  nat = std::make_unique<NatTable>(reserved);
  rbuf.assign(opt.vnetHdrLen + 65536, 0);
  zeroHeader.assign(opt.vnetHdrLen, 0);
  boost::system::error_code ec;
  // The copy gets a number of at least 3, so it cannot take the place of a standard stream, and it
  // is closed on exec. The caller's descriptor is left alone.
  ownFd = ::fcntl(opt.fd, F_DUPFD_CLOEXEC, 3);
  if (ownFd < 0) return FromSystem(std::error_code(errno, std::system_category()));
  desc.assign(ownFd, ec);
  if (ec) return FromSystem(ec);
  auto self = shared_from_this();
  // The listeners' loops share the strand with Close, which closes the listeners under them.
  using Self = decltype(self);
  // The shared pointer is passed as a parameter, not captured: parameters are copied into the
  // coroutine frame, while a capture would vanish with the temporary lambda.
  task::Spawn(strand, [](Self s) -> Task<void> { co_await s->ReadLoop(); }(self), Context(), "proxy/tun");
  task::Spawn(strand, [](Self s) -> Task<void> { co_await s->AcceptLoop(*s->acc4); }(self), Context(), "proxy/tun");
  if (acc6) task::Spawn(strand, [](Self s) -> Task<void> { co_await s->AcceptLoop(*s->acc6); }(self), Context(), "proxy/tun");
  return {};
}

// May be called from any thread and more than once; the exchange lets one caller through. The flag
// stops new writes at once, and the rest of the teardown follows on the strand. TCP connections
// already accepted are not closed here.
void Stack::Impl::Close() {
  if (closed.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(strand, [self] {
    boost::system::error_code ec;
    if (self->desc.is_open()) (void)self->desc.release();  // cancels the wait; ownFd stays open
    if (self->acc4) self->acc4->close(ec);
    if (self->acc6) self->acc6->close(ec);
    // Iterates over a copy, because each session's Close erases its own entry from the map. The
    // copy also keeps the sessions alive during the loop.
    auto sessions = self->udp;
    for (auto& [k, s] : sessions) s->Close();
  });
}

// Process finishes with a frame before the next read or yield, which is why a single buffer is
// enough. Anything kept longer, such as a UDP payload, has to be copied out of it.
Task<void> Stack::Impl::ReadLoop() {
  // The reactor reports readiness once per change, so each wake-up reads until the device is
  // empty; after every batch the loop lets the strand's other work (UDP replies, accepts) run.
  constexpr int kBatch = 64;
  while (!closed) {
    auto [ec] = co_await desc.async_wait(asio::posix::descriptor_base::wait_read, kUseTuple);
    if (ec || closed) co_return;
    for (int i = 1; !closed; ++i) {
      // The descriptor must be non-blocking, since the inner loop ends when read reports EAGAIN; a
      // blocking read would hold up the strand.
      ssize_t n = ::read(ownFd, rbuf.data(), rbuf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: empty
      Process(std::span(rbuf.data(), static_cast<size_t>(n)));
      if (i % kBatch == 0) co_await asio::post(strand, asio::use_awaitable);
    }
  }
}

Task<void> Stack::Impl::AcceptLoop(tcp::acceptor& acc) {
  while (!closed) {
    // Each connection gets a strand of its own, so TCP flows can run in parallel with each other
    // and with the packet loop.
    auto connStrand = asio::make_strand(ex);
    auto [ec, sock] = co_await acc.async_accept(connStrand, kUseTuple);
    if (ec) {
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    boost::system::error_code e1, e2;
    auto remote = sock.remote_endpoint(e1);
    auto local = sock.local_endpoint(e2);
    std::optional<FlowKey> key;
    // The socket shows the translated addresses, local S:L and remote D:P; the table gives back
    // the host's original S:s -> D:d. If the peer has already gone, the endpoint calls may fail
    // and the socket is closed below.
    if (!e1 && !e2) key = nat->Original(ToEndpoint(local), ToEndpoint(remote));
    if (!key) {
      // Not a translated connection (or already forgotten): nothing to serve.
      sock.close(e1);
      continue;
    }
    auto conn = std::make_shared<stream::TcpStream>(std::move(sock));
    Flow f;
    f.source = net::TCPDestination(key->src.Address(), key->src.port);
    f.local = net::TCPDestination(ToEndpoint(local).Address(), local.port());
    f.destination = net::TCPDestination(key->dst.Address(), key->dst.port);
    f.reader = buf::NewReader(*conn);
    f.writer = buf::NewWriter(*conn);
    f.conn = conn.get();
    f.close = [conn] { conn->close(); };
    f.executor = connStrand;
    // The flow carries a raw pointer to the socket, so the stream is also passed as a parameter to
    // keep it alive until the handler returns.
    task::Spawn(connStrand, [](FlowHandler h, Flow f, std::shared_ptr<stream::Stream> c) -> Task<void> {
      co_await h(std::move(f));
      (void)c;
    }(handler, std::move(f), conn), Context(), "proxy/tun");
  }
}

Result<void> Stack::Impl::Inject(std::span<const uint8_t> packet) {
  if (closed) return ErrClosedPipe();
  // One writev call is needed because the device takes each write as one frame; the header and the
  // packet written separately would be two frames. The const_cast merely satisfies iovec, as
  // writev does not modify the data.
  iovec iov[2] = {{zeroHeader.data(), zeroHeader.size()}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  ssize_t n = zeroHeader.empty() ? ::write(ownFd, packet.data(), packet.size()) : ::writev(ownFd, iov, 2);
  if (n < 0)
    return Error::New(kComponent, "failed to write packet to the device")
        .Base(FromSystem(std::error_code(errno, std::system_category())));
  return {};
}

Result<void> Stack::Impl::InjectFrame(std::span<const uint8_t> frame) {
  if (closed) return ErrClosedPipe();
  if (::write(ownFd, frame.data(), frame.size()) < 0)
    return Error::New(kComponent, "failed to write packet to the device")
        .Base(FromSystem(std::error_code(errno, std::system_category())));
  return {};
}

// Checks one frame and routes it by protocol. The frame is mutable because TCP is rewritten where
// it lies in the read buffer.
void Stack::Impl::Process(std::span<uint8_t> frame) {
  std::optional<VnetHeader> vnet;
  if (opt.vnetHdrLen > 0) {
    if (frame.size() < opt.vnetHdrLen || !(vnet = ParseVnetHeader(frame))) {
      dropped++;
      return;
    }
  }
  std::span<uint8_t> data = frame.subspan(opt.vnetHdrLen);
  auto p = ParseIp(data);
  if (!p || (vnet && !VnetHeaderFits(*vnet, *p))) {
    dropped++;
    return;
  }
  if (vnet && vnet->Gso() != kGsoNone) gsoPackets++;
  auto now = NatTable::Clock::now();
  // Expiry is driven by traffic: it runs at most once in 5 seconds, and only when a packet that
  // parses arrives.
  if (now - lastSweep > std::chrono::seconds(5)) {
    lastSweep = now;
    nat->Sweep(now);
    reassembler.Expire(now);
  }
  if (p->fragment) {
    if (p->protocol == kProtoTCP) {
      dropped++;
      return;
    }
    // Add returns nothing until a datagram is complete. The rebuilt datagram takes the default
    // segment size of 0, meaning it is not cut.
    if (auto d = reassembler.Add(*p, now)) HandleDatagram(d->version, d->protocol, d->Src(), d->Dst(), d->payload);
    return;
  }
  if (p->protocol == kProtoTCP) return HandleTcp(*p, vnet ? &*vnet : nullptr);
  // A UDP super-datagram is cut into its datagrams below; its partial checksum goes with the
  // header that is dropped, as does every UDP checksum: only payloads leave the loop.
  uint16_t segment = vnet && vnet->Gso() == kGsoUdpL4 ? vnet->gsoSize : 0;
  HandleDatagram(p->version, p->protocol, p->src, p->dst, p->payload, segment);
}

void Stack::Impl::HandleTcp(IpPacket& p, const VnetHeader* vnet) {
  auto t = ParseTcp(p.payload);
  uint16_t listener = p.version == 4 ? port4 : port6;
  if (!t || listener == 0) {
    dropped++;
    return;
  }
  auto now = NatTable::Clock::now();
  // A matching port alone is no proof, since a host connection may use the same number as its
  // source port. Without a table entry the segment goes on below as the host's own.
  if (t->srcPort == listener) {
    // The listener's side S:L -> D:P back to the host's connection D:d -> S:s.
    auto key = nat->Inbound(MakeEndpoint(p.version, p.src, t->srcPort), MakeEndpoint(p.version, p.dst, t->dstPort),
                            t->flags, now);
    if (key) {
      RewriteTcp(p, key->dst.Addr(), key->dst.port, key->src.Addr(), key->src.port, vnet && vnet->NeedsCsum());
      WriteBack(p, *t, vnet);
      return;
    }
  }
  FlowKey key{MakeEndpoint(p.version, p.src, t->srcPort), MakeEndpoint(p.version, p.dst, t->dstPort)};
  auto port = nat->Outbound(key, t->flags, now);
  if (!port) {
    dropped++;
    return;
  }
  // The host's connection S:s -> D:d becomes D:P -> S:L.
  std::array<uint8_t, 16> s{}, d{};
  std::memcpy(s.data(), p.src.data(), p.src.size());
  std::memcpy(d.data(), p.dst.data(), p.dst.size());
  RewriteTcp(p, std::span(d.data(), p.dst.size()), *port, std::span(s.data(), p.src.size()), listener,
             vnet && vnet->NeedsCsum());
  WriteBack(p, *t, vnet);
}

// With a header, p.whole must lie directly behind it in the read buffer, as Process arranges.
// Write errors are ignored: TCP retransmits a lost segment.
void Stack::Impl::WriteBack(const IpPacket& p, const TcpHeader& t, const VnetHeader* vnet) {
  if (!vnet) {
    (void)Inject(p.whole);
    return;
  }
  // The header sits right before the packet in the read buffer: it goes back with it, the header
  // length made exact for a super-segment (the device may report its linear part instead).
  std::span<uint8_t> frame(p.whole.data() - opt.vnetHdrLen, opt.vnetHdrLen + p.whole.size());
  if (vnet->Gso() != kGsoNone) {
    VnetHeader h = *vnet;
    // For example, a 20-byte IP header and a 32-byte TCP header give 52.
    h.hdrLen = static_cast<uint16_t>(p.headerLen + t.headerLen);
    PutVnetHeader(frame, h);
  }
  (void)InjectFrame(frame);
}

// Takes whole datagrams, either straight from a frame or reassembled. The segment size matters to
// UDP alone.
void Stack::Impl::HandleDatagram(uint8_t version, uint8_t proto, std::span<const uint8_t> src,
                                 std::span<const uint8_t> dst, std::span<const uint8_t> payload,
                                 uint16_t udpSegment) {
  if (proto == kProtoUDP) return HandleUdp(version, src, dst, payload, udpSegment);
  bool v6 = version == 6;
  // The ICMP version has to match the IP version; a mismatch is counted as dropped, like an
  // unsupported protocol.
  if ((proto == kProtoICMP && !v6) || (proto == kProtoICMPv6 && v6)) {
    auto echo = ParseEchoRequest(v6, payload);
    // The addresses are swapped, so the reply appears to come from the address that was pinged,
    // whether or not it exists.
    auto reply = BuildEchoReply(dst, src, payload);
    if (!echo || !reply) return;  // anything but an echo request gets no answer
    Context bg;
    log::LogDebug(bg, kComponent, "[tun][icmp] ", v6 ? "ipv6" : "ipv4", " local echo reply ", AddressOf(dst).String(),
                  " -> ", AddressOf(src).String(), " id=", echo->id, " seq=", echo->seq);
    if (auto r = Inject(*reply); !r)
      log::LogError(Severity::Info, Error::New(kComponent, "[tun] failed to write local icmp echo reply")
                                        .Base(Error::New(kComponent, "failed to write raw icmp packet back to stack")
                                                  .Base(r.error())));
    return;
  }
  dropped++;
}

void Stack::Impl::HandleUdp(uint8_t version, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                            std::span<const uint8_t> datagram, uint16_t segment) {
  auto u = ParseUdp(datagram);
  if (!u) {
    dropped++;
    return;
  }
  // A size of 0 means one datagram, which may be empty; it must not reach the loop below, where a
  // step of 0 would never advance.
  if (segment == 0) return QueueUdp(version, src, dst, *u, u->payload);
  // A super-datagram: every `segment` bytes of payload are one datagram of the host's socket.
  for (size_t at = 0; at < u->payload.size(); at += segment)
    QueueUdp(version, src, dst, *u, u->payload.subspan(at, std::min<size_t>(segment, u->payload.size() - at)));
}

// Finds or creates the session of the sending socket, queues a copy of the payload and starts a
// flow for a new session.
void Stack::Impl::QueueUdp(uint8_t version, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                           const UdpHeader& u, std::span<const uint8_t> payload) {
  net::Destination destination = net::UDPDestination(AddressOf(dst), u.dstPort);
  // The destination is left out of the key, so one socket talking to two servers shares a session.
  // The address is zero-padded, so equal IPv4 sources compare equal.
  SessionKey key{version, {}, u.srcPort};
  std::memcpy(std::get<1>(key).data(), src.data(), src.size());
  auto it = udp.find(key);
  bool fresh = it == udp.end();
  std::shared_ptr<UdpSession> session;
  if (fresh) {
    session = std::make_shared<UdpSession>(shared_from_this(), key, net::UDPDestination(AddressOf(src), u.srcPort),
                                           destination);
  } else {
    session = it->second;
  }
  // A datagram has to fit in one buffer. When the oversized one is a socket's first, the return
  // comes before registration, so no session or flow is created.
  if (payload.size() > static_cast<size_t>(buf::Size)) {
    log::LogError(Severity::Error,
                  Error::New(kComponent, "drop packet to ", destination.String(), " with size ", payload.size()));
    dropped++;
    return;
  }
  buf::Buffer b = buf::Buffer::New();
  (void)b.Write(payload);
  // Each buffer carries its own destination, because the flow's destination records just the first
  // one.
  b.SetUDP(destination);
  if (!session->Push(std::move(b))) {
    queueFull++;
    log::LogError(Severity::Debug, Error::New(kComponent, "drop udp with size ", payload.size(), " to ",
                                              destination.String(), " original ", session->dst.String(),
                                              fresh ? " > queue full 2" : " > queue full"));
  }
  // An existing session already has its flow. A new one is registered before its handler is
  // spawned, with the first datagram already queued, so the first read need not wait.
  if (!fresh) return;
  udp.emplace(key, session);
  udpCount = udp.size();
  Flow f;
  f.source = session->src;
  f.local = destination;
  f.destination = destination;
  f.reader = std::make_unique<UdpReader>(session);
  f.writer = std::make_unique<UdpWriter>(session);
  f.close = [session] { asio::post(session->wake.get_executor(), [session] { session->Close(); }); };
  // The handler shares the stack's strand, which the session's unlocked queue and map entry
  // require; long blocking work in it would stall the packet loop.
  f.executor = strand;
  task::Spawn(strand, [](FlowHandler h, Flow f) -> Task<void> { co_await h(std::move(f)); }(handler, std::move(f)),
              Context(), "proxy/tun");
}

Stack::Stack(Executor ex, StackOptions options, FlowHandler handler)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options), std::move(handler))) {}

// Close is harmless after an earlier explicit one. The teardown it posts holds its own reference
// to the implementation.
Stack::~Stack() { (void)Close(); }

Result<void> Stack::Start() { return impl_->Start(); }

Result<void> Stack::Close() {
  impl_->Close();
  return {};
}

// The counters are atomic and can be read from any thread, but they are loaded one by one and need
// not describe the same instant.
Stack::Stats Stack::GetStats() const {
  return {impl_->dropped.load(), impl_->queueFull.load(), impl_->gsoPackets.load()};
}

size_t Stack::UdpSessions() const { return impl_->udpCount.load(); }

uint16_t Stack::ListenerPort(bool v6) const { return v6 ? impl_->port6 : impl_->port4; }

}  // namespace kh::tun
