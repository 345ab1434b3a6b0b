#include "core/proxy/socks/inbound_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "core/app/proxyman/inbound.h"
#include "core/common/buf/io.h"
#include "core/common/crypto/secret.h"
#include "core/common/log/log.h"
#include "core/common/net/asio_address.h"
#include "core/common/signal/timer.h"
#include "core/common/stream/socket_stream.h"
#include "core/core/features/policy.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/proxy/socks/inbound_protocol.h"

namespace kh::socks {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kComponent = "proxy/socks";
constexpr std::chrono::seconds kDefaultHandshake{60};
constexpr std::chrono::seconds kDefaultIdle{300};
// Destinations one UDP association may hold flows to at a time; datagrams to further ones are
// dropped until a flow ends.
constexpr size_t kMaxUdpFlows = 256;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using net::FromAsio;
using net::ToAsio;

// How long the answer to CONNECT waits for the outbound's first connection, so that it can tell
// the client why a dial failed. An outbound that is still dialing then gets a success reply, as
// one that serves the flow itself does at once.
constexpr std::chrono::seconds kReplyWait{10};

// One flow of a UDP association: the link to one destination.
struct UdpFlow {
  pipe::Link link;
};

// The SOCKS reply for a failed dial: what the system said about it, where it said so.
uint8_t ReplyForDialError(const Error& e) {
  std::error_code c = ReachabilityCode(e);
  if (c == std::errc::connection_refused) return kConnectionRefused;
  if (c == std::errc::network_unreachable) return kNetworkUnreachable;
  if (c == std::errc::host_unreachable) return kHostUnreachable;
  return kGeneralFailure;
}

// The outcome of a CONNECT's outbound as far as the reply needs it: the first of "dialed" and
// "failed" counts. Submitted from the outbound's threads, awaited on the connection's strand.
class DialOutcome final : public session::TrackedConnectionError, public std::enable_shared_from_this<DialOutcome> {
 public:
  explicit DialOutcome(Executor strand) : strand_(strand), timer_(strand) {}

  void SubmitError(const Error& e) override { Settle(e ? e : Error::New(kComponent, "outbound failed")); }
  void SubmitDialed() override { Settle(Error()); }

  // The failure, none when the outbound dialed, or nullopt when neither was known in time.
  Task<std::optional<Error>> Wait(std::chrono::steady_clock::duration limit) {
    {
      std::lock_guard lock(mu_);
      if (settled_) co_return outcome_;
    }
    // A Settle from now on posts its wake-up behind this wait: both run on the strand.
    timer_.expires_after(limit);
    (void)co_await timer_.async_wait(kTuple);
    std::lock_guard lock(mu_);
    if (settled_) co_return outcome_;
    co_return std::nullopt;
  }

 private:
  void Settle(Error e) {
    {
      std::lock_guard lock(mu_);
      if (settled_) return;
      settled_ = true;
      outcome_ = std::move(e);
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  Executor strand_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool settled_ = false;
  Error outcome_;
};

}  // namespace

struct InboundHandler::Listener {
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

struct InboundHandler::Connection {
  explicit Connection(tcp::socket s) : conn(std::move(s)) {}
  stream::TcpStream conn;
  std::string user;
};

InboundHandler::InboundHandler(InboundConfig config, Context ctx, Executor ex, net::Address listen,
                               std::vector<net::Port> ports)
    : config_(std::move(config)),
      ex_(std::move(ex)),
      listen_(std::move(listen)),
      ports_(std::move(ports)),
      handshake_(kDefaultHandshake),
      idle_(kDefaultIdle) {
  if (auto in = session::InboundFromContext(ctx)) tag_ = in->Tag;
  if (auto content = session::ContentFromContext(ctx)) sniffing_ = content->SniffingRequest;
  ctx_ = core::FromContext(ctx) ? core::ToBackgroundDetachedContext(ctx) : ctx.WithoutCancel();
  std::tie(flows_, endFlows_) = ctx_.WithCancel();
}

InboundHandler::~InboundHandler() { (void)Close(); }

void InboundHandler::Init(std::shared_ptr<core::routing::Dispatcher> dispatcher, std::chrono::nanoseconds handshake,
                          std::chrono::nanoseconds idle) {
  dispatcher_ = std::move(dispatcher);
  if (handshake.count() > 0) handshake_ = handshake;
  if (idle.count() > 0) idle_ = idle;
}

Result<void> InboundHandler::Start() {
  std::lock_guard lock(mu_);
  if (!listeners_.empty()) return {};
  if (flows_.Done()) std::tie(flows_, endFlows_) = ctx_.WithCancel();  // started again after Close
  std::vector<std::shared_ptr<Listener>> started;
  for (net::Port port : ports_) {
    tcp::endpoint ep(ToAsio(listen_), port);
    // Each listener has its own strand, where its accept waits and where Close closes it.
    tcp::acceptor a(asio::make_strand(ex_));
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      for (auto& l : started) l->acceptor.close(ec);
      return Error::New(kComponent, "failed to listen on ", net::TCPDestination(listen_, port).NetAddr(), ": ",
                        ec.message())
          .AtError();
    }
    started.push_back(std::make_shared<Listener>(std::move(a)));
  }
  listeners_ = started;
  for (auto& l : started) {
    log::LogError(Severity::Info,
                  Error::New(kComponent, "listening on ", FromAsio(l->acceptor.local_endpoint().address()).String(),
                             ":", l->acceptor.local_endpoint().port()));
    asio::co_spawn(l->acceptor.get_executor(), Accept(weak_from_this(), ex_, l), asio::detached);
  }
  return {};
}

Result<void> InboundHandler::Close() {
  std::vector<std::shared_ptr<Listener>> listeners;
  Context::CancelFunc endFlows;
  {
    std::lock_guard lock(mu_);
    listeners.swap(listeners_);
    endFlows = endFlows_;
  }
  // Each listener is closed on its own executor, where its accept is pending.
  for (auto& l : listeners)
    asio::post(l->acceptor.get_executor(), [l] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
  // Every live connection ends: each one holds the handler.
  if (endFlows) endFlows();
  return {};
}

std::vector<net::Port> InboundHandler::LocalPorts() const {
  std::lock_guard lock(mu_);
  std::vector<net::Port> out;
  for (const auto& l : listeners_) {
    boost::system::error_code ec;
    auto ep = l->acceptor.local_endpoint(ec);
    if (!ec) out.push_back(ep.port());
  }
  return out;
}

Task<void> InboundHandler::Accept(std::weak_ptr<InboundHandler> weak, Executor ex, std::shared_ptr<Listener> l) {
  for (;;) {
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await l->acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      log::LogError(Severity::Warning, Error::New(kComponent, "failed to accept: ", ec.message()).AtWarning());
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;  // the handler is gone; the socket closes with `sock`
    asio::co_spawn(strand, ServeWith(std::move(self), std::make_shared<Connection>(std::move(sock))), asio::detached);
  }
}

Task<void> InboundHandler::ServeWith(std::shared_ptr<InboundHandler> self, std::shared_ptr<Connection> c) {
  co_await self->Serve(std::move(c));
}

Context InboundHandler::FlowContext(const Connection& c, const Context& parent) const {
  Context ctx = session::ContextWithID(parent, session::NewID());
  auto in = std::make_shared<session::Inbound>();
  in->Source = c.conn.remote_address();
  in->Local = c.conn.local_address();
  in->Gateway = net::TCPDestination(listen_, in->Local.port);
  in->Tag = tag_;
  in->Name = "socks";
  in->User = c.user;
  return session::ContextWithNewFlow(ctx, std::move(in), sniffing_);
}

Task<void> InboundHandler::Serve(std::shared_ptr<Connection> c) {
  auto& conn = c->conn;
  // The whole negotiation must finish within the handshake limit; the timer closes the socket,
  // which fails the read that is waiting.
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_after(handshake_);
  deadline.async_wait([c](boost::system::error_code ec) {
    if (!ec) c->conn.close();
  });
  auto fail = [&] {
    deadline.cancel();
    conn.close();
  };
  auto send = [&](std::string_view bytes) { return conn.write(asio::buffer(bytes.data(), bytes.size())); };

  // Greeting: VER NMETHODS METHODS.
  std::array<uint8_t, 257> b{};
  if (!co_await stream::ReadFull(conn, asio::buffer(b.data(), 2)) || b[0] != kVersion) co_return fail();
  size_t nmethods = b[1];
  if (nmethods == 0 || !co_await stream::ReadFull(conn, asio::buffer(b.data(), nmethods))) co_return fail();
  uint8_t want = config_.Auth == AuthType::Password ? kMethodPassword : kMethodNoAuth;
  bool offered = std::find(b.begin(), b.begin() + nmethods, want) != b.begin() + nmethods;
  const uint8_t choice[2] = {kVersion, offered ? want : static_cast<uint8_t>(kMethodNone)};
  if (!co_await send({reinterpret_cast<const char*>(choice), 2}) || !offered) co_return fail();

  if (want == kMethodPassword) {
    // VER ULEN UNAME PLEN PASSWD; every account is compared, so the time does not tell which
    // one came close.
    std::string user, pass;
    if (!co_await stream::ReadFull(conn, asio::buffer(b.data(), 2)) || b[0] != kAuthVersion) co_return fail();
    user.resize(b[1]);
    if (!user.empty() && !co_await stream::ReadFull(conn, asio::buffer(user.data(), user.size()))) co_return fail();
    if (!co_await stream::ReadFull(conn, asio::buffer(b.data(), 1))) co_return fail();
    pass.resize(b[0]);
    if (!pass.empty() && !co_await stream::ReadFull(conn, asio::buffer(pass.data(), pass.size()))) co_return fail();
    auto bytes = [](std::string_view t) { return std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
    bool ok = false;
    for (const auto& a : config_.Accounts)
      ok |= crypto::ConstantTimeEqual(bytes(user), bytes(a.User)) & crypto::ConstantTimeEqual(bytes(pass), bytes(a.Pass));
    const uint8_t status[2] = {kAuthVersion, static_cast<uint8_t>(ok ? 0 : 1)};
    if (!co_await send({reinterpret_cast<const char*>(status), 2}) || !ok) {
      if (!ok) log::LogError(Severity::Info, Error::New(kComponent, "wrong user or password from ",
                                                        conn.remote_address().String()));
      co_return fail();
    }
    c->user = std::move(user);
  }

  // Request: its fixed part with the first address byte, then the rest once its length is known.
  size_t have = 5;
  if (!co_await stream::ReadFull(conn, asio::buffer(b.data(), have))) co_return fail();
  Request req = ParseRequest({b.data(), have});
  if (req.status == ParseStatus::kNeedMore && req.need > have && req.need <= b.size()) {
    if (!co_await stream::ReadFull(conn, asio::buffer(b.data() + have, req.need - have))) co_return fail();
    have = req.need;
    req = ParseRequest({b.data(), have});
  }
  net::Address none;
  if (req.status != ParseStatus::kOk) {
    co_await send(EncodeReply(req.status == ParseStatus::kBad ? req.reply : kGeneralFailure, none, 0));
    co_return fail();
  }
  if (req.command == kCmdConnect) {
    deadline.cancel();
    co_await Connect(c, net::TCPDestination(req.address, req.port));
    co_return;
  }
  if (req.command == kCmdUdpAssociate && config_.UDP) {
    deadline.cancel();
    co_await Associate(c);
    co_return;
  }
  co_await send(EncodeReply(kCommandNotSupported, none, 0));
  co_return fail();
}

Task<void> InboundHandler::Connect(std::shared_ptr<Connection> c, net::Destination dest) {
  auto& conn = c->conn;
  Context parent;
  {
    std::lock_guard lock(mu_);
    parent = flows_;
  }
  auto [flowCtx, cancel] = parent.WithCancel();
  Context ctx = FlowContext(*c, flowCtx);
  auto access = std::make_shared<log::AccessMessage>();
  access->From = conn.remote_address();
  access->To = dest;
  access->Status = std::string(log::AccessMessage::kAccepted);
  ctx = ctx.With(access);
  auto outcome = std::make_shared<DialOutcome>(conn.get_executor());
  ctx = session::ContextWithTrackedConnectionError(ctx, outcome);
  log::LogInfo(ctx, kComponent, "processing from ", conn.remote_address().String(), " to ", dest.String());

  net::Destination bound = conn.local_address();
  auto link = dispatcher_ ? dispatcher_->Dispatch(ctx, dest)
                          : Result<pipe::Link>(Error::New(kComponent, "no dispatcher"));
  if (!link) {
    log::LogWithContext(ctx, Severity::Error, Error::New(kComponent, "connection closed").Base(link.error()));
    co_await conn.write(asio::buffer(EncodeReply(kGeneralFailure, bound.address, bound.port)));
    cancel();
    conn.close();
    co_return;
  }
  // The reply waits for the outbound's first connection, so that a refused or unreachable target
  // reaches the client as its reply code rather than as a connection that closes at once.
  if (auto failed = co_await outcome->Wait(kReplyWait); failed && *failed) {
    co_await conn.write(asio::buffer(EncodeReply(ReplyForDialError(*failed), bound.address, bound.port)));
    link->Reader->Interrupt();
    link->Writer->Interrupt();
    cancel();
    conn.close();
    co_return;
  }
  std::string reply = EncodeReply(kSucceeded, bound.address, bound.port);
  if (!co_await conn.write(asio::buffer(reply))) {
    link->Reader->Interrupt();
    link->Writer->Interrupt();
    cancel();
    conn.close();
    co_return;
  }

  Executor ex = conn.get_executor();
  auto timer = signal::ActivityTimer::CancelAfterInactivity(ex, cancel, idle_);
  auto reader = buf::NewReader(conn);
  auto writer = buf::NewWriter(conn);
  auto l = std::make_shared<pipe::Link>(std::move(*link));
  // Cancellation (idle timer, core shutdown) ends both directions on the connection's strand.
  auto reg = ctx.OnCancel([c, l, ex] {
    asio::post(ex, [c, l] {
      c->conn.close();
      l->Reader->Interrupt();
      l->Writer->Interrupt();
    });
  });
  std::vector<buf::DataHandler> handlers{buf::UpdateActivity(*timer)};
  auto report = [ctx](const Result<void>& r) {
    if (!r && !IsNormalEnd(r.error()))
      log::LogWithContext(ctx, Severity::Info, Error::New(kComponent, "connection ends").Base(r.error()));
  };
  auto uplink = [&]() -> Task<void> {
    auto r = co_await buf::Copy(*reader, *l->Writer, handlers);
    (void)l->Writer->Close();
    report(r);
    if (!r) cancel();
  };
  auto downlink = [&]() -> Task<void> {
    auto r = co_await buf::Copy(*l->Reader, *writer, handlers);
    report(r);
    if (!r) cancel();
    else (void)co_await conn.shutdown_write();
  };
  co_await (uplink() && downlink());
  cancel();
  timer->SetTimeout(std::chrono::nanoseconds(0));
  conn.close();
}

Task<void> InboundHandler::Associate(std::shared_ptr<Connection> c) {
  auto& conn = c->conn;
  Executor ex = conn.get_executor();
  net::Destination local = conn.local_address();
  net::Destination peer = conn.remote_address();
  net::Address none;

  // The relay socket sits on the address the client reached this inbound on.
  udp::socket us(ex);
  boost::system::error_code ec;
  udp::endpoint bindEp(ToAsio(local.address), 0);
  us.open(bindEp.protocol(), ec);
  if (!ec) us.bind(bindEp, ec);
  if (ec) {
    log::LogError(Severity::Warning,
                  Error::New(kComponent, "failed to open the UDP relay socket: ", ec.message()).AtWarning());
    co_await conn.write(asio::buffer(EncodeReply(kGeneralFailure, none, 0)));
    conn.close();
    co_return;
  }
  net::Address announced = config_.Address ? *config_.Address : local.address;
  if (!co_await conn.write(asio::buffer(EncodeReply(kSucceeded, announced, us.local_endpoint().port())))) {
    conn.close();
    co_return;
  }

  Context parent;
  {
    std::lock_guard lock(mu_);
    parent = flows_;
  }
  auto [assocCtx, cancel] = parent.WithCancel();
  auto reg = assocCtx.OnCancel([c, ex] { asio::post(ex, [c] { c->conn.close(); }); });

  std::map<std::string, std::shared_ptr<UdpFlow>> flows;
  std::optional<udp::endpoint> client;  // the client's port is learnt from its first datagram
  const asio::ip::address clientIP = ToAsio(peer.address);
  const net::Address clientAddr = FromAsio(clientIP);  // compared with every datagram's source

  // Replies of one flow, wrapped in the SOCKS UDP header and sent to the client.
  size_t replyTasks = 0;
  auto replies = [&](std::string key, std::shared_ptr<UdpFlow> f, net::Destination dest) -> Task<void> {
    std::string packet;
    for (;;) {
      auto mb = co_await f->link.Reader->ReadMultiBuffer();
      if (!mb) break;
      for (auto& b : *mb) {
        const net::Destination& from = b.UDP() ? *b.UDP() : dest;
        packet.assign(3, '\0');
        packet += EncodeAddress(from.address, from.port);
        packet += b.View();
        if (client && us.is_open()) co_await us.async_send_to(asio::buffer(packet), *client, kTuple);
      }
    }
    auto it = flows.find(key);
    if (it != flows.end() && it->second == f) flows.erase(it);
    --replyTasks;
  };

  auto relay = [&]() -> Task<void> {
    std::vector<uint8_t> d(65536);
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await us.async_receive_from(asio::buffer(d), from, kTuple);
      if (rec == asio::error::operation_aborted || !us.is_open()) co_return;
      if (rec) continue;  // a queued ICMP error of an earlier send
      // Only the client that asked for the association may use it.
      if (FromAsio(from.address()) != clientAddr) continue;
      if (client && client->port() != from.port()) continue;
      UdpHeader h = ParseUdpHeader({d.data(), n});
      if (h.status != ParseStatus::kOk) continue;
      if (!client) client = from;
      net::Destination dest = net::UDPDestination(h.address, h.port);
      std::string key = dest.String();
      auto it = flows.find(key);
      if (it == flows.end()) {
        if (flows.size() >= kMaxUdpFlows || !dispatcher_) continue;
        Context ctx = FlowContext(*c, assocCtx);
        auto link = dispatcher_->Dispatch(ctx, dest);
        if (!link) {
          log::LogWithContext(ctx, Severity::Info, Error::New(kComponent, "UDP flow not started").Base(link.error()));
          continue;
        }
        auto f = std::make_shared<UdpFlow>(UdpFlow{std::move(*link)});
        it = flows.emplace(key, f).first;
        ++replyTasks;
        asio::co_spawn(ex, replies(key, f, dest), asio::detached);
      }
      size_t len = n - h.payloadOffset;
      buf::Buffer b = len > 8192 ? buf::Buffer::NewWithSize(static_cast<int32_t>(len)) : buf::Buffer::New();
      (void)b.Write({d.data() + h.payloadOffset, len});
      b.SetUDP(dest);
      buf::MultiBuffer mb;
      mb.push_back(std::move(b));
      auto f = it->second;
      if (!co_await f->link.Writer->WriteMultiBuffer(std::move(mb))) {
        auto again = flows.find(key);
        if (again != flows.end() && again->second == f) flows.erase(again);
      }
    }
  };

  // The association lasts as long as its TCP connection; whatever the client sends there is
  // ignored.
  auto watch = [&]() -> Task<void> {
    std::array<uint8_t, 512> sink{};
    while (co_await conn.read_some(asio::buffer(sink))) {
    }
  };

  co_await (watch() || relay());
  cancel();
  us.close(ec);
  conn.close();
  for (auto& [key, f] : flows) {
    f->link.Writer->Interrupt();
    f->link.Reader->Interrupt();
  }
  // The reply tasks refer to this frame: wait until each has seen its flow end.
  asio::steady_timer t(ex);
  while (replyTasks > 0) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(kTuple);
  }
}

Result<void> RegisterSocksInbound() {
  KH_TRY(RegisterSocksInboundRecord());
  return core::RegisterConfig<InboundConfig>([](const Context& ctx, const InboundConfig& c) -> Result<core::ObjectPtr> {
    auto instance = core::FromContext(ctx);
    if (!instance) return Error::New(kComponent, "no instance in context").AtError();
    auto recv = app::proxyman::ReceiverSettingsFromContext(ctx);
    net::Address listen = net::ParseAddress("127.0.0.1");  // never all interfaces unless asked
    std::vector<net::Port> ports;
    if (recv) {
      if (recv->Listen) {
        if (recv->Listen->IsDomain() && recv->Listen->Domain() != "localhost")
          return Error::New(kComponent, "cannot listen on ", recv->Listen->String()).AtError();
        if (recv->Listen->IsIP()) listen = *recv->Listen;
      }
      for (uint32_t p : recv->PortList.Ports()) ports.push_back(static_cast<net::Port>(p));
    }
    if (ports.empty()) return Error::New(kComponent, "no port to listen on").AtError();
    auto h = std::make_shared<InboundHandler>(c, ctx, instance->IoContext().get_executor(), listen, ports);
    uint32_t level = c.UserLevel;
    KH_TRY(core::RequireFeatures(ctx, [h, level](std::shared_ptr<core::routing::Dispatcher> d,
                                                 std::shared_ptr<core::policy::Manager> pm) {
      auto t = pm->ForLevel(level).Timeouts;
      h->Init(std::move(d), t.Handshake, t.ConnectionIdle);
    }));
    return core::ObjectPtr(h);
  });
}

}  // namespace kh::socks
