/*
 * Carries UDP datagrams between a flow and any number of destinations over one socket.
 * OpenFullCone runs after the dial and records the socket's remote address and the names already
 * resolved; WritePackets then sends each datagram to its own destination, and ReadPacket labels
 * what comes back with its source. Both directions consult the final rules for every datagram on
 * the full-cone socket. Configured noises go out once, ahead of the first payload.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "core/core/default_features.h"
#include "core/proxy/forward/retry.h"
#include "core/proxy/freedom/flow.h"
#include "core/transport/internet/dialer.h"

namespace kh::freedom {

namespace asio = boost::asio;
using asio::ip::udp;
using net::FromAsio;
using net::StrategyRow;
// Makes socket operations return their error code with the result instead of throwing, so the
// loops below can turn it into a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<std::vector<net::Address>> ResolveSystem(const std::string& domain, int family) {
  auto found = co_await core::LookupSystem(domain);
  std::vector<net::Address> out;
  // A failed lookup looks the same to the caller as a name without addresses: an empty list.
  if (!found.ok()) co_return out;
  for (const auto& a : *found)
    if (family == 0 || (family == 4) == a.IsIPv4()) out.push_back(a);
  co_return out;
}

std::unique_ptr<FullConeSocket> OpenFullConeSocket(stream::Stream& conn, Executor ex) {
  // A stream layered over another is refused, because datagrams sent on the bare socket would
  // bypass that layer.
  if (!conn.is_datagram() || conn.lower() != nullptr || conn.native_handle() < 0) return nullptr;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(conn.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
  // The copy has its own descriptor for the same socket, so each handle can be closed without
  // invalidating the other.
  int fd = ::dup(conn.native_handle());
  if (fd < 0) return nullptr;
  auto s = std::make_unique<FullConeSocket>(std::move(ex));
  // An IPv6 socket needs IPv4 destinations in mapped form, which Endpoint decides from this flag.
  s->v6 = ss.ss_family == AF_INET6;
  boost::system::error_code ec;
  // The socket object owns the descriptor only once assign succeeds; until then it must be closed
  // by hand.
  s->sock.assign(s->v6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return s;
}

Task<void> Handler::Flow::OpenFullCone(const net::Destination& dialed, Executor ex) {
  cone = OpenFullConeSocket(*raw.conn, std::move(ex));
  net::Destination remote = conn->remote_address();
  if (remote.address.IsIP()) {
    remoteIP = remote;
  } else if (remote.address.IsDomain()) {
    auto ips = co_await ResolveSystem(remote.address.Domain(), 0);
    if (!ips.empty()) remoteIP = net::UDPDestination(ips.front(), remote.port);
  }
  // The dialed names are tied to the address the socket already uses, so datagrams to them are not
  // looked up again and cannot end up at another address.
  if (remoteIP && dialed.address.IsDomain()) resolved.emplace(dialed.address.Domain(), remoteIP->address);
  if (dialDest.address.IsDomain() && remoteIP) resolved.emplace(dialDest.address.Domain(), remoteIP->address);
  net::Destination localAddr = conn->local_address();
  if (localAddr.address.IsIP() && !IsAnyIP(localAddr.address)) local = localAddr.address;
}

Task<Result<void>> Handler::Flow::WriteNoises() {
  // Set before anything is sent, so that skipping or failing does not lead to a second attempt.
  noiseSent = true;
  if (udpOverridePort == 53) co_return Ok();
  for (const auto& n : h.config_->Noises) {
    // While the remote address is unknown neither filter applies, and noises for both families are
    // sent.
    if (remoteIP && n.ApplyTo == ApplyTo::IPv4 && remoteIP->address.IsIPv6()) continue;
    if (remoteIP && n.ApplyTo == ApplyTo::IPv6 && remoteIP->address.IsIPv4()) continue;
    std::vector<uint8_t> packet = n.Packet;
    if (packet.empty()) {
      packet.resize(RandBetween(n.LengthMin, n.LengthMax));
      if (!packet.empty()) RAND_bytes(packet.data(), static_cast<int>(packet.size()));
    }
    KH_CO_TRY(co_await conn->write(asio::buffer(packet)));
    if (n.DelayMin != 0 || n.DelayMax != 0)
      co_await forward::SleepFor(std::chrono::milliseconds(std::min(RandBetween(n.DelayMin, n.DelayMax), kMaxWaitMs)));
  }
  co_return Ok();
}

Task<Result<void>> Handler::Flow::WritePackets(buf::MultiBuffer mb) {
  if (!noiseSent && !h.config_->Noises.empty()) {
    if (auto r = co_await WriteNoises(); !r) co_return r.error();
  }
  const StrategyRow row = net::RowOf(h.config_->DomainStrategy);
  for (auto& b : mb) {
    // Without a destination of its own, or without the full-cone socket, a datagram goes to the
    // dialed peer.
    if (!b.UDP() || !cone) {
      if (auto r = co_await conn->write(asio::buffer(b.Bytes().data(), b.Bytes().size())); !r) co_return r.error();
      continue;
    }
    net::Destination d = *b.UDP();
    // Overrides come before the lookup and the rules, so both see the destination actually used.
    if (udpOverrideAddr) d.address = *udpOverrideAddr;
    if (udpOverridePort != 0) d.port = udpOverridePort;
    if (d.address.IsDomain()) {
      const std::string domain = d.address.Domain();
      if (auto it = resolved.find(domain); it != resolved.end()) {
        d.address = it->second;
      } else {
        std::optional<net::Address> ip;
        bool drop = false;
        // With kNone only the system resolver is asked. Otherwise the strategy's lookup goes
        // first, and if it finds nothing, kOrFail drops the datagram while other modes fall back
        // to the system resolver.
        if (row.resolve != StrategyRow::kNone) {
          auto ips = co_await transport::internet::LookupForIP(domain, h.config_->DomainStrategy, local);
          if (ips && !ips->empty()) ip = PickRandom(*ips);
          else if (row.resolve == StrategyRow::kOrFail) drop = true;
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
    const FinalRule* rule = MatchFinalRules(h.rules_, def, net::Network::UDP, d.address, d.port);
    // A blocked datagram is dropped without an error, so the flow goes on for other destinations.
    if ((rule && rule->action == RuleAction::Block) || !d.address.IsIP()) continue;
    auto [ec, n] = co_await cone->sock.async_send_to(asio::buffer(b.Bytes().data(), b.Bytes().size()),
                                                     cone->Endpoint(d.address, d.port), kTuple);
    if (ec) co_return FromSystem(ec);
    // Counted by hand, because this send does not pass through conn and its counting wrapper.
    core::stats::AddTo(raw.write, static_cast<int64_t>(n));
  }
  co_return Ok();
}

Task<Result<buf::MultiBuffer>> Handler::Flow::ReadPacket() {
  // Repeats until a datagram is let through. Those from a blocked source are dropped, but they
  // have already been counted as read.
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    udp::endpoint from;
    auto space = b.FreeSpace();
    auto [ec, n] = co_await cone->sock.async_receive_from(asio::buffer(space.data(), space.size()), from, kTuple);
    if (ec) co_return FromSystem(ec);
    b.Commit(static_cast<int32_t>(n));
    core::stats::AddTo(raw.read, static_cast<int64_t>(n));
    net::Destination src = net::UDPDestination(FromAsio(from.address()), from.port());
    const FinalRule* rule = MatchFinalRules(h.rules_, def, net::Network::UDP, src.address, src.port);
    if (rule && rule->action == RuleAction::Block) continue;
    // A reply from the dialed peer is labelled with dialDest, so a flow opened to a name sees that
    // name and not the resolved address. Other sources keep their real address, and with an
    // override configured no source is set here.
    if (!h.config_->DestinationOverride) {
      if (remoteIP && src == *remoteIP) b.SetUDP(dialDest);
      else b.SetUDP(src);
    }
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    co_return mb;
  }
}

}  // namespace kh::freedom
