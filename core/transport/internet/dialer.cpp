/*
 * Opens the outgoing connections of the transport layer. DialSystem takes the source address and
 * original target from the session, applies the socket settings' address, resolution and racing
 * rules, and hands the result either to an outbound handler through Redirect or to the effective
 * system dialer. The default dialer opens UDP and TCP sockets itself and runs ControlHook on them
 * before the first packet leaves. DNS client and outbound manager come from the event loop that
 * runs the dial, or from process-wide values for a loop without its own. RegisterTransport has to
 * run first for instances to publish those features.
 */
#include "core/transport/internet/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "core/common/log/log.h"
#include "core/common/net/asio_address.h"
#include "core/common/session/session.h"
#include "core/common/signal/notifier.h"
#include "core/common/stream/socket_stream.h"
#include "core/core/default_features.h"
#include "core/core/features/dns.h"
#include "core/core/features/outbound.h"
#include "core/transport/internet/address_port.h"
#include "core/transport/internet/link_stream.h"
#include "core/transport/internet/stream_config.h"

namespace kh::transport::internet {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using stream::StreamPtr;

namespace {

constexpr std::string_view kComponent = "transport/internet";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Applies to one address, not to the whole dial: a name with three dead addresses can take 48
// seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(16);
constexpr int kDefaultKeepAliveSeconds = 45;
#ifndef IPPROTO_MPTCP
// For system headers that do not define it; a kernel without the protocol refuses the socket, and
// DialTCP then uses plain TCP.
constexpr int IPPROTO_MPTCP = 262;
#endif

// Process-wide state. `mu` guards the four other fields, and callers copy what they need before
// they release it.
struct Globals {
  std::mutex mu;
  std::vector<DialerController> controllers;
  std::shared_ptr<SystemDialer> dialer;
  std::shared_ptr<core::dns::Client> dns;
  std::shared_ptr<core::outbound::Manager> outbounds;
};
Globals& G() {
  static Globals g;
  return g;
}

// The DNS client and outbound manager of one instance, kept with its event loop: a dial finds the
// features of the instance whose loop runs it, so that instances in one process stay apart. Weak:
// the loop outlives the features it serves.
class TransportFeaturesService final : public asio::execution_context::service {
 public:
  using key_type = TransportFeaturesService;
  static inline asio::execution_context::id id;
  explicit TransportFeaturesService(asio::execution_context& ctx) : service(ctx) {}

  void Set(std::shared_ptr<core::dns::Client> dns, std::shared_ptr<core::outbound::Manager> outbounds) {
    std::lock_guard lk(mu_);
    dns_ = dns;
    outbounds_ = outbounds;
  }
  // The caller gets a strong reference that keeps the client alive during its lookup, or null once
  // the instance has dropped it.
  std::shared_ptr<core::dns::Client> Dns() const {
    std::lock_guard lk(mu_);
    return dns_.lock();
  }
  std::shared_ptr<core::outbound::Manager> Outbounds() const {
    std::lock_guard lk(mu_);
    return outbounds_.lock();
  }

 private:
  void shutdown() override {}
  mutable std::mutex mu_;
  std::weak_ptr<core::dns::Client> dns_;
  std::weak_ptr<core::outbound::Manager> outbounds_;
};

// The service of the loop behind `ex`, or null for a loop that no instance owns (tests, which
// set the process-wide features with SetTransportFeatures).
const TransportFeaturesService* FeaturesOf(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // use_service would create an absent service. The loop would then look owned by an instance with
  // null features, and the process-wide ones would no longer be found.
  if (!asio::has_service<TransportFeaturesService>(ctx)) return nullptr;
  return &asio::use_service<TransportFeaturesService>(ctx);
}

std::shared_ptr<core::dns::Client> DnsFor(const asio::any_io_executor& ex) {
  // A loop with the service gets that service's answer even if it is null. Falling through to the
  // process-wide client would mix instances.
  if (const auto* s = FeaturesOf(ex)) return s->Dns();
  std::lock_guard lk(G().mu);
  return G().dns;
}

std::shared_ptr<core::outbound::Manager> OutboundsFor(const asio::any_io_executor& ex) {
  if (const auto* s = FeaturesOf(ex)) return s->Outbounds();
  std::lock_guard lk(G().mu);
  return G().outbounds;
}

// Returns a copy, so that the controllers run without the lock and may themselves call functions
// that take it.
std::vector<DialerController> Controllers() {
  std::lock_guard lk(G().mu);
  return G().controllers;
}

using net::FromAsio;
using net::ToAsio;

// The source address to bind: the IP with port 0, none for an absent or any-address.
std::optional<asio::ip::address> ResolveSrcAddr(const std::optional<net::Address>& src) {
  // A domain cannot be bound either, so it counts as no source.
  if (!src || src->IsDomain()) return std::nullopt;
  if (*src == net::AnyIP || *src == net::AnyIPv6) return std::nullopt;
  return ToAsio(*src);
}

// Runs the control hook on a socket: the external controllers, then the socket settings.
Result<void> ControlHook(std::string_view network, const std::string& address, int fd, const SocketConfig* sockopt) {
  // Failing controllers and socket options are logged and the dial goes on. A failed interface
  // binding is the exception, since the traffic could otherwise leave through another interface.
  ApplyDialerControllers(network, address, fd);
  if (sockopt) {
    ApplyOutcome out = ApplyOutboundSocketOptions(network, address, fd, *sockopt);
    if (out.error) log::LogError(Severity::Info, Error::New(kComponent, "failed to apply socket options").Base(out.error));
    if (out.interface_failed)
      return Error::New(kComponent, "failed to bind to interface ", sockopt->Interface).Base(out.error);
  }
  return {};
}

// A UDP socket that is not connected: writes go to the destination, reads take the next datagram
// whatever its source; the remote address is the destination.
class PacketConnStream final : public stream::Stream {
 public:
  PacketConnStream(udp::socket s, udp::endpoint dest, net::Destination d)
      : s_(std::move(s)), dest_(dest), d_(std::move(d)) {}
  // The sender's address is dropped, so a caller cannot tell replies of different peers apart. A
  // datagram longer than the buffers loses its tail, as usual with UDP.
  Task<Result<size_t>> read_some(stream::MutableBuffers b) override {
    udp::endpoint from;
    auto [ec, n] = co_await s_.async_receive_from(b, from, kTuple);
    if (ec) co_return FromSystem(ec);
    co_return n;
  }
  Task<Result<void>> write(stream::ConstBuffers b) override {
    auto [ec, n] = co_await s_.async_send_to(b, dest_, kTuple);
    co_return FromSystem(ec);
  }
  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  Executor get_executor() override { return s_.get_executor(); }
  // Gives the destination as it was dialed, possibly a domain, while `dest_` holds the resolved
  // endpoint, which may be an IPv4 address in its IPv6-mapped form.
  net::Destination remote_address() const override { return d_; }
  net::Destination local_address() const override {
    boost::system::error_code ec;
    auto ep = s_.local_endpoint(ec);
    if (ec) return {};
    return net::UDPDestination(FromAsio(ep.address()), ep.port());
  }
  // Asio's native_handle is not a const member, hence the cast; the socket is not changed.
  int native_handle() const override { return const_cast<udp::socket&>(s_).native_handle(); }
  bool is_datagram() const override { return true; }

 private:
  udp::socket s_;
  udp::endpoint dest_;
  net::Destination d_;
};

// A domain left for the system dialer is resolved by the system resolver, whose queries pass
// through the socket controllers like the dial itself.
Task<Result<std::vector<asio::ip::address>>> ResolveSystem(const net::Destination& dest) {
  // On success the list has at least one entry: an IP gives itself, and an empty answer becomes an
  // error. DialUDP relies on this when it takes the first address.
  std::vector<asio::ip::address> out;
  if (dest.address.IsIP()) {
    out.push_back(ToAsio(dest.address));
    co_return out;
  }
  auto found = co_await core::LookupSystem(dest.address.Domain());
  if (!found) co_return Error::New(kComponent, "failed to resolve ", dest.address.Domain()).Base(found.error());
  for (const auto& a : *found) out.push_back(ToAsio(a));
  if (out.empty()) co_return Error::New(kComponent, "no address for ", dest.address.Domain());
  co_return out;
}

Task<Result<StreamPtr>> DialUDP(std::optional<net::Address> source, net::Destination dest, const SocketConfig* sockopt) {
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await ResolveSystem(dest);
  if (!addrs) co_return addrs.error();
  // UDP has no handshake that would show a dead address, so the first one is used and the others
  // are not tried.
  udp::endpoint target(addrs->front(), dest.port);
  udp::socket s(ex);
  boost::system::error_code ec;
  auto src = ResolveSrcAddr(source);
  if (src) {
    s.open(src->is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) s.bind(udp::endpoint(*src, 0), ec);
  } else {
    // One socket that reaches IPv4 and IPv6 destinations, so that a full-cone flow can answer
    // peers of either family.
    s.open(udp::v6(), ec);
    if (!ec) s.set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    // An IPv6 socket takes an IPv4 destination only in mapped form, ::ffff:a.b.c.d.
    if (!ec && target.address().is_v4())
      target = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), dest.port);
    // The mapping above is skipped on an error, so `target` is still a plain IPv4 endpoint that
    // suits the new socket. For an IPv6 target the error stays and ends the dial.
    if (ec && target.address().is_v4()) {
      // A host without IPv6 (booted with ipv6.disable=1, or a sandbox that refuses AF_INET6)
      // still reaches IPv4 destinations with an IPv4 socket.
      boost::system::error_code ignored;
      // The failure may have come after the socket was opened, and Asio refuses to open a socket
      // that is already open.
      s.close(ignored);
      ec.clear();
      s.open(udp::v4(), ec);
      if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    }
  }
  if (ec) co_return Error::New(kComponent, "failed to open UDP socket").Base(FromSystem(ec));
  // Runs before the first datagram is sent, so the options cover the whole flow.
  if (auto r = ControlHook("udp", dest.NetAddr(), s.native_handle(), sockopt); !r) co_return r.error();
  co_return StreamPtr(std::make_unique<PacketConnStream>(std::move(s), target, dest));
}

Task<Result<StreamPtr>> DialTCP(Context ctx, std::optional<net::Address> source, net::Destination dest,
                                const SocketConfig* sockopt) {
  using namespace asio::experimental::awaitable_operators;
  int idle = kDefaultKeepAliveSeconds, interval = kDefaultKeepAliveSeconds;
  bool keepalive = true;
  if (sockopt) {
    // Checked by signs: the product of two 32-bit values could overflow.
    int32_t i = sockopt->TcpKeepAliveIdle, v = sockopt->TcpKeepAliveInterval;
    // Zero means unset and a negative value turns keep-alive off. Idle 30 with interval 0 gives 30
    // and 45 seconds, 0 with -1 turns probes off, and 30 with -1 is refused as contradictory.
    if ((i < 0 && v > 0) || (i > 0 && v < 0))
      co_return Error::New(kComponent, "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", i, " ", v);
    if (i < 0 || v < 0) keepalive = false;
    if (i > 0) idle = i;
    if (v > 0) interval = v;
  }
  auto addrs = co_await ResolveSystem(dest);
  if (!addrs) co_return addrs.error();
  auto ex = co_await asio::this_coro::executor;
  auto src = ResolveSrcAddr(source);
  bool hook = sockopt || !Controllers().empty();
  Error last;
  for (const auto& addr : *addrs) {
    // A socket bound to an IPv4 source cannot connect to an IPv6 address, nor the other way round.
    if (src && src->is_v4() != addr.is_v4()) continue;
    tcp::endpoint target(addr, dest.port);
    auto sock = std::make_shared<tcp::socket>(ex);
    int family = addr.is_v4() ? AF_INET : AF_INET6;
    int fd = -1;
    if (sockopt && sockopt->TcpMptcp) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    // Reached with an open descriptor when MPTCP worked; otherwise this opens plain TCP, also as
    // the fallback when the kernel refused MPTCP.
    if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) co_return Error::New(kComponent, "failed to open socket").Base(Error(std::error_code(errno, std::system_category())));
    boost::system::error_code ec;
    // From here on the Asio socket owns the descriptor and closes it on the early returns below.
    // If assign fails, the descriptor is still ours to close.
    sock->assign(addr.is_v4() ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return FromSystem(ec);
    }
    if (src) {
      // Port 0 lets the kernel choose. A failure here ends the dial instead of moving on to the
      // next address, as do the other setup errors; only a timeout or a failed connect moves on.
      sock->bind(tcp::endpoint(*src, 0), ec);
      if (ec) co_return Error::New(kComponent, "failed to bind source ", src->to_string()).Base(FromSystem(ec));
    }
    {
      // Every write here is already a whole batch (a handshake flight, a request with its header,
      // a block of records). With Nagle's algorithm the kernel would hold a short tail back until
      // the peer acknowledges the data before it, and a peer that delays its acknowledgement
      // turns that into about 40 ms at the start of every proxied connection.
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (keepalive) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }
    if (hook) {
      if (auto r = ControlHook("tcp", dest.NetAddr(), fd, sockopt); !r) co_return r.error();
    }
    // Cancelling the flow aborts the connect.
    std::weak_ptr<tcp::socket> weak = sock;
    // Cancellation may come from another thread, and the socket must not be used by two threads at
    // once, so the work is posted to the socket's own executor. The weak pointer keeps the
    // callback from prolonging the socket's life.
    auto reg = ctx.OnCancel([weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->cancel(ignored);
        }
      });
    });
    asio::steady_timer timer(ex, kConnectTimeout);
    auto connect = sock->async_connect(target, kTuple);
    auto expire = timer.async_wait(kTuple);
    // Whichever finishes first cancels the other: index 0 is the connect, index 1 the timer.
    // Because errors come back as tuples and not as exceptions, a refused connection also counts
    // as finished and does not wait out the 16 seconds.
    auto which = co_await (std::move(connect) || std::move(expire));
    reg.Release();
    if (which.index() == 1) {
      last = Error::New(kComponent, "dial tcp ", target.address().to_string(), ":", dest.port, ": i/o timeout").Base(ErrIOTimeout());
      continue;
    }
    auto [cec] = std::get<0>(which);
    if (cec) {
      last = Error::New(kComponent, "dial tcp ", target.address().to_string(), ":", dest.port).Base(FromSystem(cec));
      // After a cancellation the remaining addresses are not tried, and the caller sees the
      // context's error instead of an aborted connect.
      if (ctx.Done()) co_return ctx.Err();
      continue;
    }
    co_return StreamPtr(std::make_unique<stream::TcpStream>(std::move(*sock)));
  }
  // `last` is still empty only if each address was skipped for its family, because an attempt
  // either returns or sets it.
  if (!last) last = Error::New(kComponent, "no address of the source's family for ", dest.NetAddr());
  co_return last;
}

// Chains through the outbound handler `handler`: its dispatch runs as a task of its own on a
// link of two fresh pipes (not cancelled with the caller, it ends when the pipes end), and the
// returned connection writes into one pipe and reads from the other.
Task<Result<StreamPtr>> Redirect(Context ctx, net::Destination dest, std::string tag, core::outbound::HandlerPtr handler) {
  log::LogInfo(ctx, kComponent, "redirecting request ", dest.String(), " to ", tag);
  auto obs = std::make_shared<session::Outbounds>();
  // The new hop goes onto a copy of the list, so the caller's context does not show it. The copied
  // entries are pointers and still refer to the same hops.
  if (auto current = session::OutboundsFromContext(ctx)) *obs = *current;
  auto hop = std::make_shared<session::Outbound>();
  hop->Target = dest;
  hop->Tag = tag;
  obs->push_back(std::move(hop));
  Context handler_ctx = session::ContextWithOutbounds(ctx, std::move(obs)).WithoutCancel();

  pipe::Option opt = pipe::OptionsFromContext(ctx);
  // The returned stream writes into the up pipe and the handler reads from it; the down pipe
  // carries the answers back.
  auto [up_reader, up_writer] = pipe::New(opt);
  auto [down_reader, down_writer] = pipe::New(opt);
  auto ex = co_await asio::this_coro::executor;
  auto dispatch = [handler, handler_ctx, link = pipe::Link{std::move(up_reader), std::move(down_writer)}]() mutable -> Task<void> {
    co_await handler->Dispatch(handler_ctx, std::move(link));
  };
  // co_spawn receives the lambda itself and not the result of calling it, so the captured handler,
  // context and link live as long as the task.
  asio::co_spawn(ex, std::move(dispatch), asio::detached);
  bool datagram = dest.network == net::Network::UDP;
  co_return StreamPtr(std::make_unique<LinkStream>(ex, std::move(down_reader), std::move(up_writer), dest, datagram));
}

}  // namespace

Result<void> RegisterDialerController(DialerController controller) {
  if (!controller) return Error::New(kComponent, "nil listener controller");
  std::lock_guard lk(G().mu);
  G().controllers.push_back(std::move(controller));
  if (G().dialer) return Error::New(kComponent, "RegisterListenerController not supported in custom dialer");
  return {};
}

bool HasDialerControllers() {
  std::lock_guard lk(G().mu);
  return !G().controllers.empty();
}

void ApplyDialerControllers(std::string_view network, std::string_view address, int fd) {
  for (const auto& c : Controllers()) {
    if (auto r = c(network, address, fd); !r)
      log::LogError(Severity::Info, Error::New(kComponent, "failed to apply external controller").Base(r.error()));
  }
}

// Serves loops without a TransportFeaturesService; a loop that has one does not look at these
// values.
void SetTransportFeatures(std::shared_ptr<core::dns::Client> dns, std::shared_ptr<core::outbound::Manager> outbounds) {
  std::lock_guard lk(G().mu);
  G().dns = std::move(dns);
  G().outbounds = std::move(outbounds);
}

Task<Result<StreamPtr>> DefaultSystemDialer::Dial(Context ctx, std::optional<net::Address> source, net::Destination dest,
                                                  const SocketConfig* sockopt) {
  log::LogDebug(ctx, kComponent, "dialing to ", dest.String());
  if (dest.network == net::Network::UDP) co_return co_await DialUDP(std::move(source), std::move(dest), sockopt);
  if (dest.network == net::Network::TCP) co_return co_await DialTCP(std::move(ctx), std::move(source), std::move(dest), sockopt);
  co_return Error::New(kComponent, "unknown network ", net::NetworkSystemName(dest.network));
}

SystemDialer& EffectiveSystemDialer() {
  static DefaultSystemDialer def;
  std::lock_guard lk(G().mu);
  return G().dialer ? *G().dialer : def;
}

// Null brings back the default dialer, because EffectiveSystemDialer falls back to it.
void UseSystemDialer(std::shared_ptr<SystemDialer> dialer) {
  std::lock_guard lk(G().mu);
  G().dialer = std::move(dialer);
}

// Resolves with the DNS client of the running loop. In the strategy's row, entry 1 is the family
// to ask for first (0 for both) and entry 2 the one to ask for next (0 for none). A row with 4 and
// 6 there asks for IPv4, then for IPv6 if that failed or came back empty. A success holds at least
// one address.
Task<Result<std::vector<net::Address>>> LookupForIP(std::string domain, DomainStrategy strategy,
                                                    std::optional<net::Address> local) {
  std::shared_ptr<core::dns::Client> dns = DnsFor(co_await asio::this_coro::executor);
  if (!dns) co_return Error::New(kComponent, "DNS client not initialized");
  auto row = StrategyRow(strategy);
  core::dns::IPOption opt;
  // A source address limits the question to its own family, as the other one could not be dialed
  // from it. The second lookup is skipped for the same reason.
  opt.IPv4Enable = (!local || local->IsIPv4()) && (row[1] == 4 || row[1] == 0);
  opt.IPv6Enable = (!local || local->IsIPv6()) && (row[1] == 6 || row[1] == 0);
  auto r = co_await dns->LookupIP(domain, opt);
  if ((!r || r->IPs.empty()) && row[2] != 0 && !local) {
    core::dns::IPOption fb;
    fb.IPv4Enable = row[2] == 4;
    fb.IPv6Enable = row[2] == 6;
    r = co_await dns->LookupIP(domain, fb);
  }
  if (!r) co_return r.error();
  if (r->IPs.empty()) co_return core::dns::ErrEmptyResponse();
  co_return std::move(r->IPs);
}

// Orders addresses for the race, keeping the order within a family. With IPv4 a b c, IPv6 x y,
// IPv6 preferred and interleave 1 the result is x a y b c; with interleave 0 it is x y a b c. If
// one family is missing, the input comes back unchanged.
std::vector<net::Address> SortIPs(const std::vector<net::Address>& ips, bool prioritize_ipv6, uint32_t interleave) {
  std::vector<net::Address> v4, v6;
  for (const auto& ip : ips) (ip.IsIPv4() ? v4 : v6).push_back(ip);
  if (v4.empty() || v6.empty()) return ips;
  std::vector<net::Address> out;
  const std::vector<net::Address>* lists[2] = {prioritize_ipv6 ? &v6 : &v4, prioritize_ipv6 ? &v4 : &v6};
  size_t pos[2] = {0, 0};
  int cur = 0;
  while (pos[0] < lists[0]->size() || pos[1] < lists[1]->size()) {
    const auto& l = *lists[cur];
    if (pos[cur] >= l.size()) {  // one list is used up: the rest of the other
      cur ^= 1;
      continue;
    }
    uint32_t take = interleave == 0 ? static_cast<uint32_t>(l.size()) : interleave;
    for (uint32_t i = 0; i < take && pos[cur] < l.size(); ++i) out.push_back(l[pos[cur]++]);
    if (interleave != 0) cur ^= 1;
  }
  return out;
}

// Starts attempts one after another, TryDelayMs apart and up to MaxConcurrentTry at a time, and
// returns the first connection that succeeds. `ips` must not be empty, since the first attempt
// starts without a check. The function returns only when no attempt is in flight: the attempts use
// `try_dial`, which may hold pointers into the caller's settings.
Task<Result<StreamPtr>> TcpRaceDial(Context ctx, std::vector<net::Address> ips, std::string domain,
                                    HappyEyeballsConfig he, TryDial try_dial) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<net::Address> order = SortIPs(ips, he.PrioritizeIpv6, he.Interleave);
  std::string list;
  for (size_t i = 0; i < order.size(); ++i) list += (i ? " " : "") + order[i].String();
  log::LogDebug(ctx, kComponent, "happy eyeballs racing dial for ", domain, " with IPs ", list);

  // Held jointly by the loop, the attempts and the cancel callback. An attempt queues its result
  // under the lock first and signals afterwards, so the loop finds it on waking.
  struct Shared {
    std::mutex mu;
    std::deque<std::pair<size_t, Result<StreamPtr>>> results;
    signal::Notifier wake;
  };
  auto shared = std::make_shared<Shared>();
  // A child context ends the attempts once there is a winner, without cancelling the caller's own
  // context.
  auto [race, cancel_race] = ctx.WithCancel();
  auto caller_cancel = ctx.OnCancel([shared] { shared->wake.Signal(); });
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  bool timer_on = true;  // fires at once
  auto due = std::chrono::steady_clock::now();
  size_t next = 0;
  // Counts the attempts whose result the loop has not taken yet: raised at the start, lowered when
  // a result leaves the queue.
  int inflight = 0;
  StreamPtr winner;
  Error last;

  for (;;) {
    // Start the attempts that are due.
    while (timer_on && std::chrono::steady_clock::now() >= due) {
      size_t index = next++;
      ++inflight;
      auto attempt = [shared, try_dial, race = race, ip = order[index], index]() -> Task<void> {
        auto r = co_await try_dial(race, ip);
        // Connected after the race was over: the attempt closes its own connection and reports an
        // error, so the loop does not take it for a winner.
        if (r.ok() && race.Done()) {
          (*r)->close();
          r = race.Err();
        }
        {
          std::lock_guard lk(shared->mu);
          shared->results.emplace_back(index, std::move(r));
        }
        shared->wake.Signal();
      };
      asio::co_spawn(ex, std::move(attempt), asio::detached);
      // At the limit the timer stays off until an attempt fails. With the last address started it
      // stays off for good, which keeps `order[index]` in range.
      if (next == order.size() || inflight >= static_cast<int>(he.MaxConcurrentTry)) {
        timer_on = false;
      } else {
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(he.TryDelayMs);
      }
    }
    // Wait for a result, the timer or the caller's cancellation.
    std::optional<std::pair<size_t, Result<StreamPtr>>> got;
    {
      std::lock_guard lk(shared->mu);
      if (!shared->results.empty()) {
        got.emplace(std::move(shared->results.front()));
        shared->results.pop_front();
      }
    }
    if (!got) {
      if (ctx.Done() && inflight == 0) co_return ctx.Err();
      // With a winner, a cancellation or the timer off, no new attempt is due and only a result or
      // the cancel signal can change anything.
      if (timer_on && !ctx.Done() && !winner) {
        timer.expires_at(due);
        auto wait = shared->wake.Wait();
        auto expire = timer.async_wait(kTuple);
        (void)co_await (std::move(wait) || std::move(expire));
      } else {
        (void)co_await shared->wake.Wait();
      }
      if (ctx.Done()) {
        cancel_race();
        timer_on = false;
      }
      // Looks at the queue again, since the wake-up may have been the timer, a result or the
      // cancellation.
      continue;
    }
    --inflight;
    auto& [index, r] = *got;
    // A cancelled caller gets no connection: a winner already held and a late success are both
    // closed, and the loop drains the rest before it returns the error.
    if (ctx.Done()) {
      cancel_race();
      timer_on = false;
      if (winner) {
        winner->close();
        winner.reset();
      }
      if (r.ok()) (*r)->close();
      if (inflight == 0) co_return ctx.Err();
      continue;
    }
    if (r.ok()) {
      cancel_race();
      timer_on = false;
      // Two attempts can succeed before the cancellation reaches the second one; the first result
      // taken wins and the later one is closed.
      if (!winner) {
        log::LogDebug(ctx, kComponent, "happy eyeballs established connection for ", domain, " with IP ", order[index].String());
        winner = std::move(*r);
      } else {
        (*r)->close();
      }
    } else {
      last = r.error();
    }
    if (winner) {
      if (inflight == 0) co_return std::move(winner);
      continue;
    }
    // A failure brings the next attempt forward to now instead of waiting out the delay.
    if (next < order.size()) {
      timer_on = true;
      due = std::chrono::steady_clock::now();
    } else if (inflight == 0) {
      log::LogDebug(ctx, kComponent, "happy eyeballs no connection established for ", domain, " > ", last.String());
      // The error of the attempt that finished last, which need not be the last address.
      co_return last;
    }
  }
}

Task<Result<StreamPtr>> DialSystem(Context ctx, net::Destination dest, const SocketConfig* sockopt) {
  std::optional<net::Address> source;
  std::optional<net::Address> original;
  std::string kind;
  if (auto obs = session::OutboundsFromContext(ctx); obs && !obs->empty()) {
    const auto& ob = *obs->back();
    // The gateway is the source of a socket opened here. With a dialerProxy another handler makes
    // the connection, so it is not used.
    if (ob.HasGateway && (!sockopt || sockopt->DialerProxy.empty())) source = ob.Gateway;
    original = ob.OriginalTarget.IsValid() ? ob.OriginalTarget.address : ob.Target.address;
    kind = ob.Name;
  }
  SystemDialer& dialer = EffectiveSystemDialer();
  // Without socket settings there is no strategy to apply, and a domain is left to the dialer.
  if (!sockopt) co_return co_await dialer.Dial(ctx, source, dest, nullptr);

  if (sockopt->AddressPortStrategy != AddressPortStrategy::None && dest.address.IsDomain()) {
    auto rewritten = co_await CheckAddressPortStrategy(ctx, dest, sockopt->AddressPortStrategy);
    if (!rewritten) co_return rewritten.error();
    // An empty result leaves the destination as it is. A replacement may again be a domain, which
    // the resolution below then handles.
    if (*rewritten) {
      dest = std::move(**rewritten);
      log::LogInfo(ctx, kComponent, "replace destination with ", dest.String());
    }
  }

  auto row = StrategyRow(sockopt->DomainStrategy);
  // Entry 0 of the row decides about resolving: 0 leaves the domain to the dialer, 2 makes a
  // failed lookup end the dial, and another value goes on with the unresolved domain.
  if (row[0] != 0 && dest.address.IsDomain()) {
    DomainStrategy effective = sockopt->DomainStrategy;
    // For UDP the family of the address first asked for is preferred: with an IPv4 original,
    // USE_IP becomes USE_IP46, so IPv6 is asked for only if IPv4 gives nothing. With a source
    // address the family is already settled.
    if (kind == "freedom" && dest.network == net::Network::UDP && original && original->IsIP() && !source) {
      bool v4 = original->IsIPv4();
      if (effective == DomainStrategy::USE_IP) effective = v4 ? DomainStrategy::USE_IP46 : DomainStrategy::USE_IP64;
      if (effective == DomainStrategy::FORCE_IP) effective = v4 ? DomainStrategy::FORCE_IP46 : DomainStrategy::FORCE_IP64;
    }
    auto ips = co_await LookupForIP(dest.address.Domain(), effective, source);
    if (!ips) {
      log::LogErrorf(ctx, kComponent, "failed to resolve ip > ", ips.error().String());
      if (row[0] == 2) co_return ips.error();
    } else {
      const auto& he = sockopt->HappyEyeballs;
      // Racing needs several addresses, TCP and sockets opened here. Otherwise one address is
      // picked at random.
      if (he.TryDelayMs > 0 && he.MaxConcurrentTry > 0 && ips->size() > 1 && sockopt->DialerProxy.empty() &&
          dest.network == net::Network::TCP) {
        TryDial one = [source, port = dest.port, sockopt](Context c, net::Address ip) -> Task<Result<StreamPtr>> {
          co_return co_await EffectiveSystemDialer().Dial(c, source, net::TCPDestination(ip, port), sockopt);
        };
        co_return co_await TcpRaceDial(ctx, std::move(*ips), dest.address.Domain(), he, std::move(one));
      }
      uint32_t pick = 0;
      if (ips->size() > 1) {
        RAND_bytes(reinterpret_cast<unsigned char*>(&pick), sizeof pick);
        // Brings the number into the range of the list; with 3 addresses, 7 picks index 1.
        pick %= static_cast<uint32_t>(ips->size());
      }
      dest.address = (*ips)[pick];
      log::LogInfo(ctx, kComponent, "replace destination with ", dest.String());
    }
  }

  // Comes after the resolution, so the handler receives the chosen address when the lookup
  // succeeded.
  if (!sockopt->DialerProxy.empty()) {
    std::shared_ptr<core::outbound::Manager> om = OutboundsFor(co_await asio::this_coro::executor);
    if (!om) co_return Error::New(kComponent, "there is no outbound manager for dialerProxy");
    auto handler = om->GetHandler(sockopt->DialerProxy);
    if (!handler) co_return Error::New(kComponent, "there is no outbound handler for dialerProxy");
    co_return co_await Redirect(std::move(ctx), std::move(dest), sockopt->DialerProxy, std::move(handler));
  }
  co_return co_await dialer.Dial(ctx, source, dest, sockopt);
}

}  // namespace kh::transport::internet

#include "core/core/instance.h"

namespace kh::transport::internet {
// Sets up the feature publisher and the "udp" transport. The publisher's use_service creates the
// service on the instance's loop, and this is what lets DnsFor and OutboundsFor recognise the loop
// later.
Result<void> RegisterTransport() {
  core::RegisterTransportFeaturePublisher([](asio::io_context& io, std::shared_ptr<core::dns::Client> dns,
                                              std::shared_ptr<core::outbound::Manager> om) {
    asio::use_service<TransportFeaturesService>(io).Set(std::move(dns), std::move(om));
  });
  // The "udp" transport: a system socket with the stream settings' socket options.
  return RegisterTransportDialer(
      "udp", [](Context ctx, net::Destination dest, MemoryStreamConfigPtr settings) -> Task<Result<stream::StreamPtr>> {
        // `settings` lives in this frame while the socket options are in use.
        const SocketConfig* sockopt = settings ? settings->SocketSettings.get() : nullptr;
        co_return co_await DialSystem(std::move(ctx), std::move(dest), sockopt);
      });
}
}  // namespace kh::transport::internet
