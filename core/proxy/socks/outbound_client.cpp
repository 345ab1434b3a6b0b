/*
 * Carries traffic through a SOCKS5 server. Process dials the server, runs ClientHandshake under a
 * deadline, and then relays in both directions. For a TCP target the handshaken connection itself
 * becomes the tunnel; for a UDP target the handshake yields a relay address, which is dialed
 * separately, and each datagram passes through FrameDatagram on the way out and UnframeDatagram on
 * the way back. The address encoding and parsing are shared with the inbound side, including for
 * the server's reply.
 */
#include "core/proxy/socks/outbound_client.h"

#include <array>
#include <cstring>

#include <boost/asio/steady_timer.hpp>

#include "core/app/policy/manager.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/core/stats/counting.h"
#include "core/proxy/forward/splice.h"
#include "core/proxy/relay/datagrams.h"
#include "core/proxy/relay/relay.h"
#include "core/proxy/socks/inbound_protocol.h"

namespace kh::socks {

namespace asio = boost::asio;
constexpr std::string_view kC = kOutboundComponent;

namespace {

// The bytes are only referenced, not copied, so the caller must keep them alive until the write
// has completed.
Task<Result<void>> Send(stream::Stream& conn, std::string_view bytes) {
  co_return co_await conn.write(asio::const_buffer(bytes.data(), bytes.size()));
}

bool IsAnyAddress(const net::Address& a) {
  if (!a.IsIP()) return false;
  for (uint8_t b : a.IP()) {
    if (b) return false;
  }
  return true;
}

}  // namespace

// Runs in strict turns: each message is sent and its answer read before the next one. Every read
// asks for an exact number of bytes, so whatever the server sends after its reply stays in the
// stream for the relay.
Task<Result<net::Destination>> ClientHandshake(stream::Stream& conn, const Account* user,
                                               const net::Destination& target, const net::Address& server) {
  // Just one method is offered, so the server's choice must equal it; the answer 0xFF, no
  // acceptable method, fails the same comparison.
  const uint8_t method = user ? kMethodPassword : kMethodNoAuth;
  const char greeting[] = {static_cast<char>(kVersion), 1, static_cast<char>(method)};
  KH_CO_TRY(co_await Send(conn, std::string_view(greeting, 3)));
  std::array<uint8_t, 3> two{};
  KH_CO_TRY(co_await stream::ReadFull(conn, asio::buffer(two.data(), 2)));
  if (two[0] != kVersion) co_return Error::New(kC, "unexpected server version: ", int(two[0])).AtWarning();
  if (two[1] != method) co_return Error::New(kC, "auth method not supported.").AtWarning();

  if (user) {
    // Lengths are one byte each: longer texts cannot be sent.
    if (user->User.size() > 255 || user->Pass.size() > 255)
      co_return Error::New(kC, "username or password longer than 255 bytes");
    std::string auth;
    auth.push_back(static_cast<char>(kAuthVersion));
    auth.push_back(static_cast<char>(user->User.size()));
    auth += user->User;
    auth.push_back(static_cast<char>(user->Pass.size()));
    auth += user->Pass;
    KH_CO_TRY(co_await Send(conn, auth));
    KH_CO_TRY(co_await stream::ReadFull(conn, asio::buffer(two.data(), 2)));
    if (two[1] != 0) co_return Error::New(kC, "server rejects account: ", int(two[1]));
  }

  const bool udp = target.network == net::Network::UDP;
  std::string request{static_cast<char>(kVersion), static_cast<char>(udp ? kCmdUdpAssociate : kCmdConnect), 0};
  const std::string address = udp ? EncodeAddress(net::Address::IPv4({0, 0, 0, 0}), 0) : EncodeAddress(target.address, target.port);
  // EncodeAddress gives an empty string for a domain that is empty or longer than 255 bytes.
  if (address.empty()) co_return Error::New(kC, "invalid destination: ", target.String());
  KH_CO_TRY(co_await Send(conn, request + address));

  // Version, reply code and reserved byte; this third byte is why the array holds three.
  KH_CO_TRY(co_await stream::ReadFull(conn, asio::buffer(two.data(), 3)));
  if (two[1] != 0) co_return Error::New(kC, "server rejects request: ", int(two[1]));
  // The bound address: collected behind a zero UDP header so that the shared codec parses it.
  std::array<uint8_t, 3 + 1 + 1 + 255 + 2> block{};
  size_t n = 3;
  KH_CO_TRY(co_await stream::ReadFull(conn, asio::buffer(block.data() + n, 1)));
  size_t rest = 0;
  // The length has to be worked out piece by piece, since reading too much would swallow tunnel
  // data. For the domain "x", n goes from 3 to 5 and rest is 1 + 2, so 8 bytes are parsed.
  switch (block[n++]) {
    case kAtypIPv4: rest = 4 + 2; break;
    case kAtypIPv6: rest = 16 + 2; break;
    case kAtypDomain:
      KH_CO_TRY(co_await stream::ReadFull(conn, asio::buffer(block.data() + n, 1)));
      rest = block[n++] + 2u;
      break;
    default: co_return Error::New(kC, "unknown address type: ", int(block[n - 1]));
  }
  KH_CO_TRY(co_await stream::ReadFull(conn, asio::buffer(block.data() + n, rest)));
  UdpHeader bound = ParseUdpHeader(std::span<const uint8_t>(block.data(), n + rest));
  // Type and length are already settled here, so what can still fail is an empty domain.
  if (bound.status != ParseStatus::kOk) {
    // Only UDP uses the bound address; a CONNECT reply may name nothing usable.
    if (udp) co_return Error::New(kC, "failed to read the bound address");
    co_return net::Destination{};
  }
  net::Destination out = udp ? net::UDPDestination(bound.address, bound.port) : net::TCPDestination(bound.address, bound.port);
  // Only the address is replaced; the port is still the one the server named.
  if (udp && IsAnyAddress(out.address)) out.address = server;
  co_return out;
}

Result<buf::Buffer> FrameDatagram(const net::Destination& dest, std::span<const uint8_t> data) {
  const std::string header = std::string(3, '\0') + EncodeAddress(dest.address, dest.port);
  // Just the three zero bytes means that the address could not be encoded.
  if (header.size() == 3) return Error::New(kC, "invalid destination: ", dest.String());
  // Checked before anything is written, so a datagram that is too large is refused whole and not
  // cut short.
  if (header.size() + data.size() > static_cast<size_t>(buf::Size)) return Error::New(kC, "buffer is full");
  buf::Buffer d = buf::Buffer::New();
  (void)d.WriteString(header);
  (void)d.Write(data);
  return d;
}

Result<net::Destination> UnframeDatagram(buf::Buffer& b) {
  auto bytes = b.Bytes();
  // The parser would refuse short and fragmented packets too, but with a single status; testing
  // them first gives each its own error.
  if (bytes.size() < 5) return Error::New(kC, "insufficient length of packet.");
  if (bytes[2] != 0) return Error::New(kC, "discarding fragmented payload.");
  UdpHeader h = ParseUdpHeader(bytes);
  if (h.status != ParseStatus::kOk) return Error::New(kC, "failed to read UDP header");
  // Moves the start of the buffer past the header without copying, leaving the payload. On the
  // error paths above the buffer is unchanged.
  b.Advance(static_cast<int32_t>(h.payloadOffset));
  return net::UDPDestination(h.address, h.port);
}

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client());
  c->config_ = config;
  return c;
}

// Dials the server, does the handshake, then relays by the target's network. The flow holds the
// connections while both directions run, and the raw pointers and references taken here are
// borrowed from it.
Task<Result<void>> Client::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto taken = relay::TakeTarget(ctx, "socks", session::SpliceState::NotYet, kC);
  if (!taken) co_return taken.error();
  std::shared_ptr<session::Outbound> ob = *taken;
  const net::Destination target = ob->Target;
  // Without a configured user the policy of level 0 applies.
  const auto policy = PolicyFor(config_.User ? config_.User->Level : 0);
  const Executor ex = co_await asio::this_coro::executor;
  relay::Flow flow(ctx, link, policy, ex);
  const net::Destination server = net::TCPDestination(config_.Address, config_.Port);
  auto dialed = co_await relay::DialWithRetry(flow.DialContext(), dialer, server, kC);
  if (!dialed) co_return dialed.error();
  flow.conn = std::move(*dialed);
  stream::Stream* conn = flow.conn.get();

  // The handshake under the level's handshake timeout: its expiry closes the connection.
  asio::steady_timer deadline(ex, policy.Timeouts.Handshake);
  stream::Stream* raw = conn;
  // Cancelling the timer ends the wait with an error code, so the connection is closed only on a
  // real expiry.
  deadline.async_wait([raw](boost::system::error_code ec) {
    if (!ec) raw->close();
  });
  // The relay address is the server's own when the reply names an any-address: the address the
  // control connection reached, so that both go to the same host.
  const net::Destination reached = conn->remote_address();
  const net::Address serverAddress = reached.address.IsIP() && config_.Address.IsDomain() ? reached.address : config_.Address;
  auto bound = co_await ClientHandshake(*conn, config_.User ? &config_.User->Account : nullptr, target, serverAddress);
  deadline.cancel();
  if (!bound) co_return Error::New(kC, "failed to establish connection to server").Base(bound.error());

  log::LogInfo(ctx, kC, "tunneling request to ", target.String(), " via ", server.NetAddr());
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};

  // For TCP the bound address is not used beyond this point; the tunnel is the connection already
  // open.
  if (target.network != net::Network::UDP) {
    stream::Stream& s = *conn;
    // Both lambdas capture locals by reference. That holds because Run is awaited here, which
    // keeps this coroutine's frame alive until it finishes.
    co_return co_await flow.Run(
        [&](relay::Flow& f) -> Task<Result<void>> {
          auto w = buf::NewWriter(s);
          KH_CO_TRY(co_await buf::Copy(f.input(), *w, activity));
          // The end of the request reaches the target as the end of its input, so that a peer
          // that answers only after it (an echo, a half-closing client) can finish; on a plain
          // socket that is a half-close, which the security layers above have no form for.
          const core::stats::Peeled raw = core::stats::PeelCounting(&s);
          if (forward::IsPlainTcpSocket(raw.conn)) (void)co_await raw.conn->shutdown_write();
          co_return Ok();
        },
        [&](relay::Flow& f) -> Task<Result<void>> {
          forward::DeclareSplice(*ob, session::SpliceState::Allowed);
          // Past the handshake the bytes are the target's own: between two plain TCP sockets the
          // kernel may move them into the inbound's socket.
          const core::stats::Peeled raw = core::stats::PeelCounting(&s);
          if (forward::UseSplice() && forward::IsPlainTcpSocket(raw.conn)) {
            co_return co_await forward::CopyRawConnIfExist(f.ctx(), *raw.conn, raw.read, *f.link.Writer, f.timer(),
                                                           f.splice, {.component = kC});
          }
          // Any other connection, or splicing turned off, goes through the buffered copy.
          auto r = buf::NewReader(s);
          co_return co_await buf::Copy(*r, *f.link.Writer, activity);
        },
        kC);
  }

  // The control connection stays in the flow next to this second one: under SOCKS5 the association
  // ends when the TCP connection it was requested on closes.
  auto u = co_await dialer.Dial(flow.DialContext(), *bound);
  if (!u) co_return Error::New(kC, "failed to create UDP connection").Base(u.error());
  flow.SetSecond(std::move(*u));
  // Set before the relay starts, so that the filter is in place for the first read.
  relay::AcceptOnlyFrom(*flow.second(), *bound);
  stream::Stream& us = *flow.second();
  co_return co_await flow.Run(
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto w = buf::NewWriter(us);
        // The handshake did not tell the server the target, so each datagram is framed with it.
        relay::DatagramWriter framed(*w, target, FrameDatagram);
        co_return co_await buf::Copy(f.input(), framed, activity);
      },
      [&](relay::Flow& f) -> Task<Result<void>> {
        forward::DeclareSplice(*ob, session::SpliceState::Allowed);
        auto r = buf::NewReader(us);
        // A bad datagram is dropped, not the end of the association.
        relay::DatagramReader relayed(*r, UnframeDatagram, /*drop_bad=*/true, f.ctx(), kC);
        co_return co_await buf::Copy(relayed, *f.link.Writer, activity);
      },
      kC);
}

Result<void> RegisterSocksOutbound() {
  // The settings record goes first; if that fails, the creator is not registered.
  KH_TRY(RegisterSocksOutboundConfig());
  return relay::RegisterOutbound<ClientConfig>([](const ClientConfig& c) { return Client::New(c); });
}

}  // namespace kh::socks
