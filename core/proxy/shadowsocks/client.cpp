/*
 * Carries flows to a Shadowsocks server, in the classic protocol or the 2022 one, and registers a
 * factory that picks between them by method name. Both Process methods take the target, create the
 * flow, dial the server over the target's own network and run a request and a response task until
 * both end. TCP flows go through a chunk stream whose header names the target, UDP flows through
 * datagrams sealed one by one. Keys are prepared once in New and shared by the flows; writers,
 * readers and UDP sessions belong to a single flow.
 */
#include "core/proxy/shadowsocks/client.h"

#include "core/app/policy/manager.h"
#include "core/common/crypto/secret.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/proxy/relay/datagrams.h"
#include "core/proxy/relay/relay.h"
#include "core/proxy/shadowsocks/protocol.h"
#include "core/proxy/shadowsocks/ss2022.h"

namespace kh::shadowsocks {

// Address and port are the same for both networks. A UDP target is therefore reached by UDP to the
// server, not inside a TCP connection.
net::Destination ServerFor(const ClientConfig& c, net::Network network) {
  return network == net::Network::UDP ? net::UDPDestination(c.Address, c.Port) : net::TCPDestination(c.Address, c.Port);
}

namespace {

// Bounds the delay when the client sends nothing at first. In protocols where the server speaks
// first, the target must still learn of the connection, so the header cannot wait for payload
// forever.
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

Task<Result<void>> TcpRequest(relay::Flow& flow, stream::Stream& conn, CipherType type, std::span<const uint8_t> key,
                              const net::Destination& target) {
  buf::Buffer address = buf::Buffer::New();
  auto a = vless::encoding::WriteAddressPort(address, target.address, target.port, kAddressLayout);
  // The address is copied out so that the buffer can be released before the error check, which
  // covers the failing path as well.
  std::vector<uint8_t> header(address.Bytes().begin(), address.Bytes().end());
  address.Release();
  if (!a) co_return Error::New(kComponent, "failed to write request").Base(
      Error::New(kComponent, "failed to write address").Base(a.error()));
  auto connWriter = buf::NewWriter(conn);
  auto sealed = ChunkWriter::New(*connWriter, type, key, std::move(header));
  if (!sealed) co_return Error::New(kComponent, "failed to create encoding stream").Base(sealed.error()).AtError();
  ChunkWriter& w = **sealed;

  // Salt, address chunk and first payload leave in one write when the payload comes within 100 ms.
  auto first = co_await flow.FirstPayload(kFirstPayloadWait);
  bool ended = false;
  buf::MultiBuffer mb;
  // There are four outcomes. A batch is sent with the header; an ended link or a timeout leaves mb
  // empty, so the header goes alone; any other error, a cancelled flow included, stops the
  // request.
  if (first) {
    flow.timer().Update();
    mb = std::move(*first);
  } else if (first.error().Is(errc::eof)) {
    ended = true;
  } else if (!first.error().Is(errc::io_timeout)) {
    co_return Error::New(kComponent, "failed to write A request payload").Base(first.error()).AtWarning();
  }
  // Must run even with an empty mb, because this first write is what carries the salt and address.
  if (auto r = co_await w.WriteMultiBuffer(std::move(mb)); !r)
    co_return Error::New(kComponent, "failed to write request").Base(r.error());
  // The client has finished sending, yet the response may still be running: returning Ok ends only
  // this half.
  if (ended) co_return Ok();

  // Data passing through counts as activity, which keeps the timer from ending a busy flow as
  // idle.
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto r = co_await buf::Copy(flow.input(), w, activity); !r)
    co_return Error::New(kComponent, "failed to transfer request payload").Base(r.error()).AtInfo();
  co_return Ok();
}

// Takes the password key and not a subkey, since in this protocol the server chooses its own salt
// for its direction and sends it first. The key is a copy that the reader takes over.
Task<Result<void>> TcpResponse(relay::Flow& flow, stream::Stream& conn, CipherType type, std::vector<uint8_t> key) {
  auto connReader = buf::NewReader(conn);
  ChunkReader r(*connReader, type, std::move(key));
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto c = co_await buf::Copy(r, *flow.link.Writer, activity); !c)
    co_return Error::New(kComponent, "failed to transfer response payload").Base(c.error()).AtInfo();
  co_return Ok();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  // KeySize is 0 for both NONE and Unknown, so the second test is what lets "none" through while
  // unknown methods are refused.
  if (KeySize(config.Cipher) == 0 && config.Cipher != CipherType::NONE)
    return Error::New(kComponent, "failed to get cipher").Base(Error::New(kComponent, "Unsupported cipher."));
  std::shared_ptr<Client> c(new Client());
  c->config_ = config;
  // The MD5 chain runs once per client, not per flow. For NONE the size is 0 and the key stays
  // empty.
  c->key_ = PasswordKey(config.Password, KeySize(config.Cipher));
  return c;
}

Task<Result<void>> Client::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto ob = relay::TakeTarget(ctx, "shadowsocks", session::SpliceState::Never, kComponent);
  if (!ob) co_return ob.error();
  const net::Destination target = (*ob)->Target;
  relay::Flow flow(ctx, link, PolicyFor(config_.Level), co_await boost::asio::this_coro::executor);
  const bool udp = target.network == net::Network::UDP;
  const net::Destination server = ServerFor(config_, target.network);
  auto dialed = co_await relay::DialWithRetry(flow.DialContext(), dialer, server, kComponent);
  if (!dialed) co_return dialed.error();
  flow.conn = std::move(*dialed);
  log::LogInfo(ctx, kComponent, "tunneling request to ", target.String(), " via ", udp ? "udp" : "tcp", ":",
               server.NetAddr());

  // The steps below refer to these locals and to the target. That holds because Process awaits Run
  // in the same coroutine, so its frame outlives both tasks; a detached Run would leave the
  // references dangling.
  stream::Stream& s = *flow.conn;
  const CipherType type = config_.Cipher;
  const std::span<const uint8_t> key = key_;
  if (!udp) {
    co_return co_await flow.Run([&](relay::Flow& f) { return TcpRequest(f, s, type, key, target); },
                                [&](relay::Flow& f) { return TcpResponse(f, s, type, key_); }, kComponent);
  }

  // Has to come after the dial, which creates the socket, and before Run, whose response task
  // starts reading from it.
  relay::AcceptOnlyFrom(s, server);
  // These lambdas are coroutines themselves and reach their captures through the closure object,
  // so a closure must stay alive until its task has ended. The TCP ones above only call a function
  // and return its task.
  co_return co_await flow.Run(
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto w = buf::NewWriter(s);
        // The destination is sealed into every datagram, as there is no stream header that could
        // name it once for all.
        relay::DatagramWriter sealer(*w, target, [&](const net::Destination& d, std::span<const uint8_t> p) {
          return SealPacket(type, key, d, p);
        });
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        if (auto r = co_await buf::Copy(f.input(), sealer, activity); !r)
          co_return Error::New(kComponent, "failed to transport all UDP request").Base(r.error());
        co_return Ok();
      },
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto r = buf::NewReader(s);
        // A datagram from the server that does not open ends the association (others are not
        // heard at all).
        relay::DatagramReader opener(*r, [&](buf::Buffer& b) { return OpenPacket(type, key, b); },
                                     /*drop_bad=*/false, f.ctx(), kComponent);
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        if (auto c = co_await buf::Copy(opener, *f.link.Writer, activity); !c)
          co_return Error::New(kComponent, "failed to transport all UDP response").Base(c.error());
        co_return Ok();
      },
      kComponent);
}

}  // namespace kh::shadowsocks

namespace kh::shadowsocks_2022 {

using shadowsocks::ServerFor;

namespace {

constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

// Wall-clock seconds since the Unix epoch. The 2022 protocol puts this time in its headers for the
// peer to compare with its own clock, so a steady clock would not do.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Gets a writer that is already set up, unlike the classic version, because the response task
// needs the request's salt from the start.
Task<Result<void>> TcpRequest(relay::Flow& flow, buf::Writer& w) {
  // The headers leave with the first payload when it comes within 100 ms, else alone.
  auto first = co_await flow.FirstPayload(kFirstPayloadWait);
  bool ended = false;
  buf::MultiBuffer mb;
  if (first) {
    flow.timer().Update();
    mb = std::move(*first);
  } else if (first.error().Is(errc::eof)) {
    ended = true;
  } else if (!first.error().Is(errc::io_timeout)) {
    co_return Error::New(kComponent, "read payload").Base(first.error());
  }
  // Read before the move below, after which mb no longer tells. It picks the error text: with no
  // payload, only the handshake can have failed.
  const bool empty = mb.empty();
  if (auto r = co_await w.WriteMultiBuffer(std::move(mb)); !r)
    co_return Error::New(kComponent, empty ? "client handshake" : "write payload").Base(r.error());
  if (ended) co_return Ok();
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto r = co_await buf::Copy(flow.input(), w, activity); !r)
    co_return Error::New(kComponent, "failed to transfer request payload").Base(r.error()).AtInfo();
  co_return Ok();
}

}  // namespace

Result<std::shared_ptr<Outbound>> Outbound::New(const shadowsocks::ClientConfig& config) {
  // The method comes first because the key is decoded for it. The password here is itself an
  // encoded key and does not go through PasswordKey.
  auto m = MethodOf(config.Method);
  if (!m) return m.error();
  if (config.Password.empty()) return Error::New(kComponent, "missing psk");
  auto key = DecodeKey(*m, config.Password);
  if (!key) return Error::New(kComponent, "create method").Base(key.error());
  std::shared_ptr<Outbound> o(new Outbound());
  o->config_ = config;
  // Kept as a byte and cast back in Process, so the values of Method must fit in 8 bits.
  o->method_ = static_cast<uint8_t>(*m);
  o->key_ = std::move(*key);
  return o;
}

Task<Result<void>> Outbound::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto ob = relay::TakeTarget(ctx, "shadowsocks", session::SpliceState::Never, kComponent);
  if (!ob) co_return ob.error();
  const net::Destination target = (*ob)->Target;
  relay::Flow flow(ctx, link, PolicyFor(config_.Level), co_await boost::asio::this_coro::executor);
  const bool udp = target.network == net::Network::UDP;
  const net::Destination server = ServerFor(config_, target.network);
  auto dialed = co_await relay::DialWithRetry(flow.DialContext(), dialer, server, kComponent);
  if (!dialed) co_return Error::New(kComponent, "failed to connect to server").Base(dialed.error());
  flow.conn = std::move(*dialed);
  log::LogInfo(ctx, kComponent, "tunneling request to ", target.String(), " via ", server.NetAddr());

  stream::Stream& s = *flow.conn;
  const Method m = static_cast<Method>(method_);
  if (!udp) {
    auto connWriter = buf::NewWriter(s);
    // Built before Run so that a failure is returned directly and the salt is known to both tasks.
    // The time is taken here, up to 100 ms or so before the headers may leave.
    auto rs = NewRequestStream(*connWriter, m, key_, target, Now());
    if (!rs) co_return Error::New(kComponent, "client handshake").Base(rs.error());
    // A 2022 response header repeats the request's salt, which ties the response to this
    // connection; the reader gets it for that comparison.
    const std::vector<uint8_t> salt = rs->salt;
    buf::Writer& w = *rs->writer;
    co_return co_await flow.Run(
        [&](relay::Flow& f) { return TcpRequest(f, w); },
        [&](relay::Flow& f) -> Task<Result<void>> {
          auto r = buf::NewReader(s);
          ResponseReader reader(*r, m, key_, salt);
          const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
          if (auto c = co_await buf::Copy(reader, *f.link.Writer, activity); !c)
            co_return Error::New(kComponent, "failed to transfer response payload").Base(c.error()).AtInfo();
          co_return Ok();
        },
        kComponent);
  }

  relay::AcceptOnlyFrom(s, server);
  // Both tasks use this one session, the request to seal and the response to open. It is a local
  // of Process, captured by reference, and so lasts until Run has returned.
  UdpSession session(m, key_);
  co_return co_await flow.Run(
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto w = buf::NewWriter(s);
        relay::DatagramWriter sealer(*w, target, [&](const net::Destination& d, std::span<const uint8_t> p) {
          // The clock is read for each datagram. A time taken once at the start would grow stale
          // over a long association.
          return session.Seal(d, p, Now());
        });
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        // The error goes up without a text of its own; Run still wraps it in "connection ends".
        co_return co_await buf::Copy(f.input(), sealer, activity);
      },
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto r = buf::NewReader(s);
        // A datagram that does not open (late, replayed, damaged) is dropped.
        relay::DatagramReader opener(*r, [&](buf::Buffer& b) { return session.Open(b, Now()); },
                                     /*drop_bad=*/true, f.ctx(), kComponent);
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        co_return co_await buf::Copy(opener, *f.link.Writer, activity);
      },
      kComponent);
}

}  // namespace kh::shadowsocks_2022

namespace kh::shadowsocks {

Result<void> RegisterShadowsocks() {
  // The outbound is registered only when registering the config has succeeded; otherwise that
  // error is returned.
  KH_TRY(RegisterShadowsocksConfig());
  return relay::RegisterOutbound<ClientConfig>([](const ClientConfig& c) -> Result<relay::OutboundPtr> {
    // Decided by the method's name and not by c.Cipher. A name that fails this case-sensitive test
    // goes to the classic client, where New refuses it unless its cipher is a known one.
    if (Is2022Method(c.Method)) {
      auto o = shadowsocks_2022::Outbound::New(c);
      if (!o) return o.error();
      return relay::OutboundPtr(*o);
    }
    auto client = Client::New(c);
    if (!client) return client.error();
    return relay::OutboundPtr(*client);
  });
}

}  // namespace kh::shadowsocks
