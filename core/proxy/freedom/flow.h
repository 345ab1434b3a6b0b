// The state of one direct flow, shared by handler.cpp (dial, TCP copies) and full_cone.cpp (the
// full-cone UDP socket, noise datagrams). Internal to the direct outbound.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/asio_address.h"
#include "core/common/signal/timer.h"
#include "core/core/stats/counting.h"
#include "core/proxy/forward/flow.h"
#include "core/proxy/freedom/fragment.h"
#include "core/proxy/freedom/handler.h"

namespace kh::freedom {

inline bool IsAnyIP(const net::Address& a) { return a == net::AnyIP || a == net::AnyIPv6; }

template <typename T>
const T& PickRandom(const std::vector<T>& v) {
  return v[v.size() > 1 ? RandBetween(0, v.size()) : 0];
}

// Waits given in the settings are bounded to a day, so that huge values cannot overflow the clock.
inline constexpr uint64_t kMaxWaitMs = 24ull * 3600 * 1000;

// The system resolver (whose sockets, while the core binds its own, leave by the physical
// interface instead of the tunnel). `family`: 4, 6 or 0 for any.
Task<std::vector<net::Address>> ResolveSystem(const std::string& domain, int family);

// The full-cone UDP socket: a second handle on the dialed socket through which datagrams are sent
// to any destination and received with their source.
struct FullConeSocket {
  boost::asio::ip::udp::socket sock;
  bool v6 = false;
  explicit FullConeSocket(Executor ex) : sock(std::move(ex)) {}
  boost::asio::ip::udp::endpoint Endpoint(const net::Address& a, net::Port p) const {
    auto ip = net::ToAsio(a);
    if (v6 && ip.is_v4()) ip = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4());
    return {ip, p};
  }
};

// A full-cone socket on `conn` when it is a plain UDP socket, else null.
std::unique_ptr<FullConeSocket> OpenFullConeSocket(stream::Stream& conn, Executor ex);

// The state of one flow, shared by its two copy tasks.
struct Handler::Flow final : forward::FlowState {
  Flow(const Handler& handler, Context c, pipe::Link& l) : FlowState(l), h(handler), ctx(std::move(c)) {}

  const Handler& h;
  Context ctx;
  const FinalRule* def = nullptr;
  net::Destination dialDest;               // after the redirect, before resolution
  std::optional<net::Address> udpOverrideAddr;
  net::Port udpOverridePort = 0;
  // `conn` without the outbound's counting wrapper, with its counters: what the flow moves on the
  // socket itself (full-cone datagrams, a kernel splice) it counts there.
  core::stats::Peeled raw;
  std::unique_ptr<FullConeSocket> cone;
  std::optional<net::Destination> remoteIP;  // the socket's destination as an IP
  std::optional<net::Address> local;          // for lookups; none for a wildcard address
  std::map<std::string, net::Address> resolved;
  std::shared_ptr<signal::ActivityTimer> timer;
  core::policy::Session policy;
  bool noiseSent = false;

  // The full-cone socket is a second handle on the connection: it is closed with it.
  void CloseConnections() override {
    FlowState::CloseConnections();
    if (cone) {
      boost::system::error_code ec;
      cone->sock.close(ec);
    }
  }

  // After the dial of a UDP flow: the full-cone socket (when the connection is a plain UDP
  // socket), the socket's destination as an IP and the names already resolved.
  Task<void> OpenFullCone(const net::Destination& dialed, Executor ex);

  Task<Result<void>> Uplink();
  Task<Result<void>> Downlink();
  Task<Result<void>> WritePackets(buf::MultiBuffer mb);
  Task<Result<void>> WriteNoises();
  Task<Result<buf::MultiBuffer>> ReadPacket();
};

// The full-cone socket seen as the uplink's writer and the downlink's reader.
class FlowWriter final : public buf::Writer {
 public:
  explicit FlowWriter(Handler::Flow& f) : f_(f) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override { return f_.WritePackets(std::move(mb)); }

 private:
  Handler::Flow& f_;
};

class FlowReader final : public buf::Reader {
 public:
  explicit FlowReader(Handler::Flow& f) : f_(f) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override { return f_.ReadPacket(); }

 private:
  Handler::Flow& f_;
};

}  // namespace kh::freedom
