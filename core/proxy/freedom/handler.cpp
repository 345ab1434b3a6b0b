/*
 * Carries one flow straight to its destination. Process applies the redirect, resolves and dials
 * with retries, and puts what the two copy directions share into a Flow; Uplink then moves the
 * link's input to the connection while Downlink brings the response back. For datagrams, small
 * adapters lead both directions to WritePackets and ReadPacket, which share the second socket
 * handle. An error in either direction goes through Fail, which keeps the first error and calls
 * Kill so that the other direction ends too. The cancellation guard has to exist before the dial,
 * and a PROXY header has to be written before the copies start.
 */
#include "core/proxy/freedom/handler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "core/app/policy/manager.h"
#include "core/common/log/log.h"
#include "core/common/net/asio_address.h"
#include "core/common/platform/env.h"
#include "core/common/session/session.h"
#include "core/common/signal/flow_cancel.h"
#include "core/common/signal/killable_reader.h"
#include "core/common/signal/notifier.h"
#include "core/common/signal/timer.h"
#include "core/core/default_features.h"
#include "core/core/features/dns.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/core/stats/counting.h"
#include "core/proxy/freedom/fragment.h"
#include "core/proxy/freedom/proxy_protocol.h"
#include "core/proxy/freedom/splice.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"

namespace kh::freedom {

namespace asio = boost::asio;
using asio::ip::udp;
using transport::internet::DomainStrategy;
using transport::internet::StrategyRow;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An unset variable counts as on, like "auto" and "enable"; a different value such as "disable"
// keeps responses on the ordinary copy path.
bool UseSplice() {
  auto v = platform::EnvFlag("vela.buf.splice").Lookup();
  return !v || *v == "auto" || *v == "enable";
}

namespace {

bool IsAnyIP(const net::Address& a) { return a == net::AnyIP || a == net::AnyIPv6; }

// The vector must not be empty, since index 0 is read whenever there is no choice to make. The
// draw passes v.size() as the upper bound and so relies on RandBetween excluding it. The result
// refers into the vector, so callers copy it while the vector is alive.
template <typename T>
const T& PickRandom(const std::vector<T>& v) {
  return v[v.size() > 1 ? RandBetween(0, v.size()) : 0];
}

// Waits given in the settings are bounded to a day, so that huge values cannot overflow the clock.
constexpr uint64_t kMaxWaitMs = 24ull * 3600 * 1000;

// The wait's error code comes back as a value and is dropped, so a cancelled wait returns early
// and looks like an elapsed one.
Task<void> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

using net::FromAsio;
using net::ToAsio;

// The system resolver (whose sockets, while the core binds its own, leave by the physical
// interface instead of the tunnel). `family`: 4, 6 or 0 for any.
Task<std::vector<net::Address>> ResolveSystem(const std::string& domain, int family) {
  auto found = co_await core::LookupSystem(domain);
  std::vector<net::Address> out;
  // A failed lookup and one without an address of the wanted family look alike to callers: both
  // give an empty list.
  if (!found.ok()) co_return out;
  for (const auto& a : *found)
    if (family == 0 || (family == 4) == a.IsIPv4()) out.push_back(a);
  co_return out;
}

// Two errors "a" and "b" give "[a b]"; an empty list gives "[]".
std::string RetryErrorsText(const std::vector<Error>& errs) {
  std::string s = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) s += " ";
    s += errs[i].String();
  }
  return s + "]";
}

// The outcome of an attempt that did not fail. Either `conn` is set, or `blocked` is set and
// `conn` is null because a final rule stopped the attempt before its dial. `dest` is the
// destination after resolution and can still hold a name.
struct AttemptResult {
  stream::StreamPtr conn;
  const FinalRule* blocked = nullptr;
  net::Destination dest;
};

// The full-cone UDP socket: a second handle on the dialed socket through which datagrams are sent
// to any destination and received with their source.
struct FullConeSocket {
  udp::socket sock;
  // Follows the family of the dialed socket, not that of a single datagram's destination.
  bool v6 = false;
  explicit FullConeSocket(Executor ex) : sock(std::move(ex)) {}
  udp::endpoint Endpoint(const net::Address& a, net::Port p) const {
    auto ip = ToAsio(a);
    if (v6 && ip.is_v4()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
    return {ip, p};
  }
};

// Null means that the flow must stay on the ordinary stream calls. That is the case for a stream
// with another one beneath it, because sending on the descriptor would bypass that layer's
// processing, and for a stream that has no descriptor.
std::unique_ptr<FullConeSocket> OpenFullCone(stream::Stream& conn, Executor ex) {
  if (!conn.is_datagram() || conn.lower() != nullptr || conn.native_handle() < 0) return nullptr;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(conn.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
  // The duplicate names the same kernel socket, so it keeps the local port and the receive queue,
  // but it has to be closed separately from the original.
  int fd = ::dup(conn.native_handle());
  if (fd < 0) return nullptr;
  auto s = std::make_unique<FullConeSocket>(std::move(ex));
  s->v6 = ss.ss_family == AF_INET6;
  boost::system::error_code ec;
  s->sock.assign(s->v6 ? udp::v6() : udp::v4(), fd, ec);
  // A failed assign takes no ownership, so the duplicate is closed by hand. After a successful
  // one, the socket object closes it.
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return s;
}

}  // namespace

// The state of one flow, shared by its two copy tasks.
struct Handler::Flow {
  // Borrowed, like `link`: the Flow is a local of Process, which waits for both copies before it
  // returns.
  const Handler& h;
  Context ctx;
  pipe::Link& link;
  // Handed to MatchFinalRules beside the configured rules; null when the context has no inbound.
  const FinalRule* def = nullptr;
  net::Destination dialDest;               // after the redirect, before resolution
  // The redirect as applied to datagrams that name their own destination. Address and port are
  // independent: unset, or 0 for the port, keeps the datagram's own value.
  std::optional<net::Address> udpOverrideAddr;
  net::Port udpOverridePort = 0;
  stream::StreamPtr conn;
  // `conn` without the outbound's counting wrapper, with its counters: what the flow moves on the
  // socket itself (full-cone datagrams, a kernel splice) it counts there.
  core::stats::Peeled raw;
  std::unique_ptr<FullConeSocket> cone;
  std::optional<net::Destination> remoteIP;  // the socket's destination as an IP
  std::optional<net::Address> local;          // for lookups; none for a wildcard address
  // Addresses by name for the life of the flow. Process seeds it with the names of the dialed
  // destination and WritePackets adds the others; an entry is not replaced once present.
  std::map<std::string, net::Address> resolved;
  std::shared_ptr<signal::ActivityTimer> timer;
  core::policy::Session policy;
  Error firstError;
  // Keeps WritePackets from sending the noises again with a later batch.
  bool noiseSent = false;
  bool downlinkDone = false;
  std::unique_ptr<Splicer> splicer;  // while the response moves kernel to kernel
  signal::Notifier killed;  // wakes the uplink's read of the link

  // Ends both directions: closes the sockets, ends the uplink's wait for the link without losing
  // what the link holds, and interrupts the link's output unless the response already ended
  // (its tail must still reach the inbound side).
  void Kill() {
    // The guard can call this while the dial is still under way, when neither `conn` nor `cone` is
    // set yet.
    if (conn) conn->close();
    if (cone) {
      boost::system::error_code ec;
      cone->sock.close(ec);
    }
    if (splicer) splicer->Cancel();
    killed.Signal();
    if (!downlinkDone) link.Writer->Interrupt();
  }
  void Fail(Error e) {
    // Kill makes the other direction fail as well, so a later error is usually a consequence and
    // must not hide the first one.
    if (!firstError) firstError = std::move(e);
    Kill();
  }

  Task<Result<void>> Uplink();
  Task<Result<void>> Downlink();
  Task<Result<void>> WritePackets(buf::MultiBuffer mb);
  Task<Result<void>> WriteNoises();
  Task<Result<buf::MultiBuffer>> ReadPacket();
  Task<Result<void>> CopyRaw(session::Inbound& inbound);
};

namespace {

// Lets buf::Copy drive WritePackets. It holds just a reference, so the Flow must outlive it.
class FlowWriter final : public buf::Writer {
 public:
  explicit FlowWriter(Handler::Flow& f) : f_(f) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override { return f_.WritePackets(std::move(mb)); }

 private:
  Handler::Flow& f_;
};

// The counterpart for the response: each read that buf::Copy makes becomes one ReadPacket call.
class FlowReader final : public buf::Reader {
 public:
  explicit FlowReader(Handler::Flow& f) : f_(f) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override { return f_.ReadPacket(); }

 private:
  Handler::Flow& f_;
};

}  // namespace

// Sends each applicable noise as a write of its own, in the configured order, and waits after
// those that have a delay. A failed write ends the sequence and is returned to the caller.
Task<Result<void>> Handler::Flow::WriteNoises() {
  // Set before the first write, so it also holds when the noises are skipped or fail.
  noiseSent = true;
  // A redirect to port 53 gets no noises. The field is 0, and the test false, when the redirect
  // sets no port.
  if (udpOverridePort == 53) co_return Ok();
  for (const auto& n : h.config_->Noises) {
    // A noise meant for one family is left out only when the remote address is known to be of the
    // other; without a known address it is sent.
    if (remoteIP && n.ApplyTo == ApplyTo::IPv4 && remoteIP->address.IsIPv6()) continue;
    if (remoteIP && n.ApplyTo == ApplyTo::IPv6 && remoteIP->address.IsIPv4()) continue;
    std::vector<uint8_t> packet = n.Packet;
    // No fixed packet means random bytes, with a length drawn anew for each flow.
    if (packet.empty()) {
      packet.resize(RandBetween(n.LengthMin, n.LengthMax));
      if (!packet.empty()) RAND_bytes(packet.data(), static_cast<int>(packet.size()));
    }
    // Goes through `conn` and not `cone`: noises are meant for the dialed destination, and a
    // counting wrapper around the connection sees them.
    KH_CO_TRY(co_await conn->write(asio::buffer(packet)));
    if (n.DelayMin != 0 || n.DelayMax != 0)
      co_await SleepFor(std::chrono::milliseconds(std::min(RandBetween(n.DelayMin, n.DelayMax), kMaxWaitMs)));
  }
  co_return Ok();
}

// Sends each buffer as one datagram. Buffers that name a destination are redirected, resolved and
// matched against the final rules one by one; one that cannot be resolved or is blocked is
// skipped, while a send error ends the whole uplink.
Task<Result<void>> Handler::Flow::WritePackets(buf::MultiBuffer mb) {
  // On this path the noises wait for the first batch, so a flow that sends nothing sends no noises
  // either.
  if (!noiseSent && !h.config_->Noises.empty()) {
    if (auto r = co_await WriteNoises(); !r) co_return r.error();
  }
  const auto row = StrategyRow(h.config_->DomainStrategy);
  for (auto& b : mb) {
    // Without a destination of its own, or without the second handle, the datagram goes to the
    // dialed destination. The write passes through any counting wrapper, so nothing is counted by
    // hand here.
    if (!b.UDP() || !cone) {
      if (auto r = co_await conn->write(asio::buffer(b.Bytes().data(), b.Bytes().size())); !r) co_return r.error();
      continue;
    }
    net::Destination d = *b.UDP();
    if (udpOverrideAddr) d.address = *udpOverrideAddr;
    if (udpOverridePort != 0) d.port = udpOverridePort;
    if (d.address.IsDomain()) {
      const std::string domain = d.address.Domain();
      if (auto it = resolved.find(domain); it != resolved.end()) {
        d.address = it->second;
      } else {
        std::optional<net::Address> ip;
        bool drop = false;
        // A first column of 0 skips the strategy's lookup and goes to the system resolver. With 2,
        // a failed or empty lookup drops the datagram; with another value it falls back to the
        // system resolver.
        if (row[0] != 0) {
          auto ips = co_await transport::internet::LookupForIP(domain, h.config_->DomainStrategy, local);
          if (ips && !ips->empty()) ip = PickRandom(*ips);
          else if (row[0] == 2) drop = true;
        }
        if (!ip && !drop) {
          auto ips = co_await ResolveSystem(domain, 0);
          if (!ips.empty()) ip = PickRandom(ips);
        }
        if (!ip) continue;  // unresolvable: dropped
        // The first stored address wins, so every datagram of a name goes to one address.
        d.address = resolved.emplace(domain, *ip).first->second;
      }
    }
    // Process matched just the dialed destination. Each datagram can name another one, so it is
    // matched again, with the address and port it will really be sent to.
    const FinalRule* rule = MatchFinalRules(h.rules_, def, net::Network::UDP, d.address, d.port);
    if ((rule && rule->action == RuleAction::Block) || !d.address.IsIP()) continue;
    auto [ec, n] = co_await cone->sock.async_send_to(asio::buffer(b.Bytes().data(), b.Bytes().size()),
                                                     cone->Endpoint(d.address, d.port), kTuple);
    if (ec) co_return FromSystem(ec);
    // This send goes round the counting wrapper, so its bytes are added here.
    core::stats::AddTo(raw.write, static_cast<int64_t>(n));
  }
  co_return Ok();
}

// Gives one datagram per call and loops past those whose source a final rule blocks, so a blocked
// sender does not end the downlink.
Task<Result<buf::MultiBuffer>> Handler::Flow::ReadPacket() {
  for (;;) {
    // A datagram longer than the buffer's free space is cut to it; the remainder is lost, as usual
    // with UDP.
    buf::Buffer b = buf::Buffer::New();
    udp::endpoint from;
    auto space = b.FreeSpace();
    auto [ec, n] = co_await cone->sock.async_receive_from(asio::buffer(space.data(), space.size()), from, kTuple);
    if (ec) co_return FromSystem(ec);
    b.Commit(static_cast<int32_t>(n));
    // Counted before the rules are matched, so a datagram dropped just below is included.
    core::stats::AddTo(raw.read, static_cast<int64_t>(n));
    net::Destination src = net::UDPDestination(FromAsio(from.address()), from.port());
    const FinalRule* rule = MatchFinalRules(h.rules_, def, net::Network::UDP, src.address, src.port);
    if (rule && rule->action == RuleAction::Block) continue;
    // A reply from the dialed address is labelled with the destination as it was before
    // resolution, so a flow opened by name gets its replies under that name. With a redirect the
    // buffer stays unlabelled, as its source would be the redirect's target and not what the
    // sender asked for.
    if (!h.config_->DestinationOverride) {
      if (remoteIP && src == *remoteIP) b.SetUDP(dialDest);
      else b.SetUDP(src);
    }
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    co_return mb;
  }
}

// Chooses the writer for the flow: datagrams through the second handle, plain writes, fragmented
// writes or ordinary TCP. When the input ends normally, the idle timer is shortened to the time
// the response may still take.
Task<Result<void>> Handler::Flow::Uplink() {
  Result<void> r;
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
  signal::KillableReader input(*link.Reader, killed);
  if (dialDest.network == net::Network::UDP) {
    if (!h.config_->Noises.empty()) log::LogDebug(ctx, kComponent, "NOISE ", h.config_->Noises.size(), " noise(s)");
    if (cone) {
      FlowWriter w(*this);
      r = co_await buf::Copy(input, w, activity);
    } else {
      // Not a plain UDP socket: plain sequential writes, noises first.
      if (!h.config_->Noises.empty()) {
        // Here the noises go out at once, without waiting for input; if they fail, the copy below
        // is skipped and the error is handled like a copy error.
        if (auto nr = co_await WriteNoises(); !nr) r = nr.error();
      }
      if (r) {
        auto w = buf::NewWriter(*conn);
        r = co_await buf::Copy(input, *w, activity);
      }
    }
  } else if (h.config_->Fragment) {
    const Fragment& f = *h.config_->Fragment;
    log::LogDebug(ctx, kComponent, "FRAGMENT ", f.PacketsFrom, " ", f.PacketsTo, " ", f.LengthMin, " ", f.LengthMax,
                  " ", f.IntervalMin, " ", f.IntervalMax, " ", f.MaxSplitMin, " ", f.MaxSplitMax);
    FragmentWriter w(*conn, f);
    r = co_await buf::Copy(input, w, activity);
  } else {
    auto w = buf::NewWriter(*conn);
    r = co_await buf::Copy(input, *w, activity);
  }
  if (!r) {
    Error e = Error::New(kComponent, "failed to process request").Base(r.error());
    Fail(e);
    co_return e;
  }
  // A spliced response updates no activity; shortening the timer now would cut it mid-transfer.
  if (!splicer) timer->SetTimeout(policy.Timeouts.DownlinkOnly);
  co_return Ok();
}

// Chooses the reader: datagrams with their sources, a possible kernel splice, or an ordinary copy.
// A normal end closes the link's output and leaves the uplink a limited time to finish.
Task<Result<void>> Handler::Flow::Downlink() {
  Result<void> r;
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
  if (dialDest.network == net::Network::UDP && cone) {
    FlowReader reader(*this);
    r = co_await buf::Copy(reader, *link.Writer, activity);
  } else if (auto inbound = session::InboundFromContext(ctx);
             dialDest.network == net::Network::TCP && UseSplice() && IsPlainTcpSocket(raw.conn) && inbound &&
             IsPlainTcpSocket(core::stats::PeelCounting(inbound->Conn).conn)) {
    // The sockets were tested with their counting wrappers peeled off, since a wrapper is not
    // itself a plain socket; CopyRaw works on the same peeled pair.
    r = co_await CopyRaw(*inbound);
  } else {
    auto reader = buf::NewReader(*conn);
    r = co_await buf::Copy(*reader, *link.Writer, activity);
  }
  if (!r) {
    Error e = Error::New(kComponent, "failed to process response").Base(r.error());
    Fail(e);
    co_return e;
  }
  // Has to be set before the shortened timer can expire: Kill then leaves the link's output alone,
  // and the tail of the response can still be read.
  downlinkDone = true;
  timer->SetTimeout(policy.Timeouts.UplinkOnly);
  (void)link.Writer->Close();
  co_return Ok();
}

// The response of a flow whose both ends are plain TCP sockets: batches go through the link until
// every hop allows splicing, then the kernel moves the rest straight into the inbound's socket.
Task<Result<void>> Handler::Flow::CopyRaw(session::Inbound& inbound) {
  // Process refused a context without outbounds before it built the flow, so the pointer is used
  // unchecked.
  auto obs = session::OutboundsFromContext(ctx);
  // One hop that forbids splicing settles the question for the whole response, so the loop below
  // is not entered.
  auto never = [&] {
    if (inbound.CanSpliceCopy == session::SpliceState::Never) return true;
    for (const auto& o : *obs)
      if (o->CanSpliceCopy == session::SpliceState::Never) return true;
    return false;
  };
  // Every hop has to agree. A state that is neither Allowed nor Never keeps the loop copying batch
  // by batch and asking again, because a hop can change its state while the flow runs.
  auto allowed = [&] {
    if (inbound.CanSpliceCopy != session::SpliceState::Allowed) return false;
    for (const auto& o : *obs)
      if (o->CanSpliceCopy != session::SpliceState::Allowed) return false;
    return true;
  };
  // Reads bypass the counting wrapper; the reader counts them.
  auto reader = core::stats::CountReads(buf::NewReader(*raw.conn), raw.read);
  const core::stats::Peeled writer = core::stats::PeelCounting(inbound.Conn);
  if (never()) {
    log::LogDebug(ctx, kComponent, "CopyRawConn (maybe) readv");
    const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
    co_return co_await buf::Copy(*reader, *link.Writer, activity);
  }
  for (;;) {
    if (allowed()) {
      // Batches already sent through the link must reach the inbound's socket before the kernel
      // writes into it.
      if (!co_await link.Writer->Drain()) {
        // Without a completed drain, spliced bytes could overtake those still in the link, so the
        // rest of the response stays on the link too.
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(*timer)};
        co_return co_await buf::Copy(*reader, *link.Writer, activity);
      }
      log::LogDebug(ctx, kComponent, "CopyRawConn splice");
      // The kernel moves the bytes without a call to Update, so both idle timers are stretched to
      // a day; otherwise a long transfer would look idle.
      timer->SetTimeout(std::chrono::hours(24));
      if (inbound.Timer) inbound.Timer->SetTimeout(std::chrono::hours(24));
      // Stored in the flow so that Kill can cancel it and Uplink can see that the timer must not
      // be shortened.
      splicer = std::make_unique<Splicer>(co_await asio::this_coro::executor, raw.conn->native_handle(),
                                          writer.conn->native_handle());
      auto n = co_await splicer->Run();
      // Added before the error check, so a transfer that breaks off still counts what it moved.
      // The same bytes were read from the destination and written to the inbound, and neither
      // wrapper saw them.
      core::stats::AddTo(raw.read, splicer->moved());
      core::stats::AddTo(writer.write, splicer->moved());
      if (!n) co_return Error::Wrap(errc::copy_read, n.error());
      co_return Ok();
    }
    auto mb = co_await reader->ReadMultiBuffer();
    if (!mb) {
      // The end of the stream is the normal end of a response, not a failure.
      if (mb.error().Is(errc::eof)) co_return Ok();
      co_return Error::Wrap(errc::copy_read, mb.error());
    }
    timer->Update();
    if (auto w = co_await link.Writer->WriteMultiBuffer(std::move(*mb)); !w) co_return Error::Wrap(errc::copy_write, w.error());
  }
}

Result<std::shared_ptr<Handler>> Handler::New(std::shared_ptr<const Config> config) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Handler> h(new Handler(std::move(config)));
  auto rules = BuildFinalRules(h->config_->FinalRules);
  if (!rules) return rules.error();
  h->rules_ = std::move(*rules);
  return h;
}

// Runs one flow from target to close: redirect, dial attempts, the hold for a blocked target, the
// PROXY header, then both copies. The return value reports a failed dial or the flow's first
// error; a blocked target counts as a normal end.
Task<Result<void>> Handler::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  using namespace asio::experimental::awaitable_operators;
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty() || !obs->back()->Target.IsValid())
    co_return Error::New(kComponent, "target not specified.");
  std::shared_ptr<session::Outbound> ob = obs->back();
  ob->Name = "freedom";
  // States this hop's consent only; CopyRaw still asks the inbound and the other outbounds.
  ob->CanSpliceCopy = session::SpliceState::Allowed;
  auto inbound = session::InboundFromContext(ctx);

  Flow flow{*this, ctx, link};
  flow.def = inbound ? DefaultRuleForInbound(inbound->Name) : nullptr;
  flow.policy = policy_ ? policy_->ForLevel(config_->UserLevel) : app::policy::DefaultSession();

  // Cancellation of the flow (the parent context, unless only the timer may end it, or the
  // timer's expiry) ends both copies on the flow's executor. It exists before the dial, so that a
  // cancelled flow also ends a dial or a security handshake still under way.
  const Executor ex = co_await asio::this_coro::executor;
  // Refers to `flow`, which is declared before the guard and therefore destroyed after it.
  auto kill = [&flow] { flow.Kill(); };
  signal::FlowCancel cancel(ctx, ex, kill, flow.policy.Timeouts.ConnectionIdle);
  flow.timer = cancel.timer();
  // Dials end with the flow; a security layer of the stream settings is bounded by the level's
  // "handshake" timeout.
  const Context dial_ctx = cancel.DialContext(flow.policy.Timeouts.Handshake);

  // The redirect: a fixed address and/or port for every flow.
  net::Destination dest = ob->Target;
  if (const auto& o = config_->DestinationOverride) {
    // A wildcard address in the redirect means "keep the target's address", so that only the port
    // may change.
    if (o->Address && !IsAnyIP(*o->Address)) {
      dest.address = *o->Address;
      flow.udpOverrideAddr = o->Address;
    }
    if (o->Port != 0) {
      dest.port = o->Port;
      flow.udpOverridePort = o->Port;
    }
  }
  flow.dialDest = dest;
  const net::Address original = ob->OriginalTarget.IsValid() ? ob->OriginalTarget.address : ob->Target.address;
  std::optional<net::Address> gateway;
  if (ob->HasGateway) gateway = ob->Gateway;

  // One attempt: resolve when asked, match the final rules, dial.
  auto attempt = [&](int n) -> Task<Result<AttemptResult>> {
    // Each attempt starts again from the unresolved destination, so a retry can look the name up
    // afresh and pick another address.
    net::Destination d = dest;
    const auto row = StrategyRow(config_->DomainStrategy);
    // True when the rules cannot be judged by name alone; the attempt then needs an address or
    // must fail.
    const bool resolveFirst = d.address.IsDomain() && NeedResolveBeforeRules(rules_, flow.def, d.network);
    if (row[0] != 0 && d.address.IsDomain()) {
      DomainStrategy s = config_->DomainStrategy;
      if (d.network == net::Network::UDP && original.IsIP() && !gateway) {
        // For UDP without a gateway, the family of the original target decides the order: USE_IP
        // becomes USE_IP46 for an IPv4 target and USE_IP64 for an IPv6 one. The next line does the
        // same for FORCE_IP.
        if (s == DomainStrategy::USE_IP) s = original.IsIPv4() ? DomainStrategy::USE_IP46 : DomainStrategy::USE_IP64;
        if (s == DomainStrategy::FORCE_IP) s = original.IsIPv4() ? DomainStrategy::FORCE_IP46 : DomainStrategy::FORCE_IP64;
      }
      const std::string domain = d.address.Domain();
      auto ips = co_await transport::internet::LookupForIP(domain, s, gateway);
      if (!ips || ips->empty()) {
        Error cause = ips ? core::dns::ErrEmptyResponse() : ips.error();
        Error e = Error::New(kComponent, "failed to get IP address for domain ", domain).Base(cause);
        log::LogWithContext(ctx, Severity::Info, e);
        // When an address is mandatory, by strategy or because the rules need one, the attempt
        // fails here. Otherwise `d` keeps the name and the dial goes on with it.
        if (StrategyRow(s)[0] == 2 || resolveFirst) co_return e;
      } else {
        d.address = PickRandom(*ips);
        log::LogInfo(ctx, kComponent, "dialing to ", d.String());
      }
    } else if (resolveFirst) {
      const std::string domain = d.address.Domain();
      std::vector<net::Address> ips;
      // The first attempt asks only for families that have a route, IPv4 before IPv6. Later
      // attempts accept either family, in case the route check was misleading.
      if (n == 0) {
        auto [v4, v6] = utils::CheckRoutes();
        if (v4) ips = co_await ResolveSystem(domain, 4);
        if (ips.empty() && v6) ips = co_await ResolveSystem(domain, 6);
      } else {
        ips = co_await ResolveSystem(domain, 0);
      }
      if (ips.empty()) co_return Error::New(kComponent, "failed to get IP address for domain ", domain);
      d.address = PickRandom(ips);
      log::LogInfo(ctx, kComponent, "dialing to ", d.String());
    }
    AttemptResult out;
    out.dest = d;
    // Returned as a result and not as an error, so the retry loop stops instead of trying a
    // blocked target again.
    if (const FinalRule* rule = MatchFinalRules(rules_, flow.def, d.network, d.address, d.port);
        rule && rule->action == RuleAction::Block) {
      out.blocked = rule;
      co_return out;
    }
    auto conn = co_await dialer.Dial(dial_ctx, d);
    if (!conn) co_return conn.error();
    out.conn = std::move(*conn);
    co_return out;
  };

  // Up to five attempts, waiting 0, 100, 200, 300, 400 ms after the failures.
  std::optional<AttemptResult> got;
  std::vector<Error> errs;
  for (int n = 0; n < 5 && !got; ++n) {
    auto r = co_await attempt(n);
    if (r) {
      got = std::move(*r);
      break;
    }
    // Only neighbours are compared: failures a, a, b, a are reported as "[a b a]".
    if (errs.empty() || errs.back().String() != r.error().String()) errs.push_back(r.error());
    if (dial_ctx.Done()) break;  // the flow has ended: no more attempts
    co_await SleepFor(std::chrono::milliseconds(100 * n));
  }
  if (!got)
    co_return KeepReachability(
        Error::New(kComponent, "failed to open connection to ", dest.String())
            .Base(Error::New("common/retry", RetryErrorsText(errs)).Base(Error::New("common/retry", "all retry attempts failed"))),
        errs.empty() ? Error() : errs.back());

  if (got->blocked) {
    // Hold the flow open, discarding its input, then cut it; nothing is sent anywhere.
    const Range delay = got->blocked->blockDelay.value_or(Range{30, 90});
    // Both ends are included: for 30 to 90 the draw is over 61 values, 0 to 60, which gives 30 to
    // 90 seconds. The cap is 86400 seconds.
    const uint64_t secs = std::min(delay.Min + RandBetween(0, delay.Max - delay.Min + 1), kMaxWaitMs / 1000);
    log::LogInfo(ctx, kComponent, "blocked target: ", got->dest.String(), ", blackholing connection for ",
                 log::FormatDuration(std::chrono::seconds(secs)));
    auto discard = [&]() -> Task<void> {
      for (;;) {
        auto mb = co_await link.Reader->ReadMultiBuffer();
        if (!mb) co_return;
      }
    };
    auto expire = [&]() -> Task<void> { co_await SleepFor(std::chrono::seconds(secs)); };
    // The first task to finish cancels the other. Index 1 is the expired delay; index 0 means the
    // input ended by itself, and then the link is just closed.
    auto which = co_await (discard() || expire());
    if (which.index() == 1) {
      link.Reader->Interrupt();
      link.Writer->Interrupt();
      log::LogInfo(ctx, kComponent, "closed blackholed connection to blocked target: ", got->dest.String());
    }
    (void)link.Writer->Close();
    co_return Ok();
  }

  flow.conn = std::move(got->conn);
  // Points into the stream that `flow.conn` owns, so it is valid only as long as that stream.
  flow.raw = core::stats::PeelCounting(flow.conn.get());
  ob->Conn = flow.conn.get();
  const net::Destination dialed = got->dest;

  if (config_->ProxyProtocol == 1 || config_->ProxyProtocol == 2) {
    net::Destination source = inbound ? inbound->Source : net::Destination{};
    auto header = ProxyProtocolHeader(config_->ProxyProtocol, source, flow.conn->remote_address());
    if (auto r = co_await flow.conn->write(asio::buffer(header)); !r) {
      // The copies and the cleanup at the end are not reached from here, so the connection is
      // closed on the spot.
      flow.conn->close();
      co_return Error::New(kComponent, "failed to set PROXY protocol v", config_->ProxyProtocol).Base(r.error());
    }
  }

  log::LogInfo(ctx, kComponent, "connection opened to ", dialed.String(), ", local endpoint ",
               flow.conn->local_address().NetAddr(), ", remote endpoint ", flow.conn->remote_address().NetAddr());

  if (dialed.network == net::Network::UDP) {
    flow.cone = OpenFullCone(*flow.raw.conn, ex);
    net::Destination remote = flow.conn->remote_address();
    if (remote.address.IsIP()) {
      flow.remoteIP = remote;
    } else if (remote.address.IsDomain()) {
      auto ips = co_await ResolveSystem(remote.address.Domain(), 0);
      if (!ips.empty()) flow.remoteIP = net::UDPDestination(ips.front(), remote.port);
    }
    // The dialed name and the name before resolution both map to the socket's own remote address.
    // Datagrams that repeat either name therefore go to the same peer, without another lookup.
    if (flow.remoteIP && dialed.address.IsDomain()) flow.resolved.emplace(dialed.address.Domain(), flow.remoteIP->address);
    if (flow.dialDest.address.IsDomain() && flow.remoteIP)
      flow.resolved.emplace(flow.dialDest.address.Domain(), flow.remoteIP->address);
    net::Destination local = flow.conn->local_address();
    if (local.address.IsIP() && !IsAnyIP(local.address)) flow.local = local.address;
  }

  // The operator waits for both tasks and cancels one only when the other throws. Errors here are
  // returned as values, so it is Kill, called by Fail, that ends the opposite direction. Both
  // results are dropped because Fail has stored the first error.
  co_await (flow.Uplink() && flow.Downlink());

  flow.timer.reset();
  // Stopped while `flow` still exists, as the guard's callback refers to it.
  cancel.Stop();
  if (flow.cone) {
    boost::system::error_code ec;
    flow.cone->sock.close(ec);
  }
  flow.conn->close();
  // The outbound record can outlive this call, but the connection belongs to the flow.
  ob->Conn = nullptr;
  if (flow.firstError) co_return Error::New(kComponent, "connection ends").Base(flow.firstError);
  co_return Ok();
}

Result<void> RegisterFreedom() {
  KH_TRY(RegisterConfigRecord());
  return core::RegisterConfig<Config>([](const Context& ctx, const Config& c) -> Result<core::ObjectPtr> {
    auto h = Handler::New(std::make_shared<const Config>(c));
    if (!h) return h.error();
    std::shared_ptr<Handler> handler = *h;
    // The callback holds its own reference to the handler, so the handler exists whenever the
    // policy manager arrives.
    KH_TRY(core::RequireFeatures(ctx, [handler](std::shared_ptr<core::policy::Manager> pm) {
      handler->SetPolicyManager(std::move(pm));
    }));
    return core::ObjectPtr(handler);
  });
}

}  // namespace kh::freedom
