// Socket settings of an outbound ("streamSettings"."sockopt") and their application to a socket
// before it connects.
#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/net/domain_strategy.h"

namespace kh::transport::internet {

using net::DomainStrategy;
// "domainStrategy" in any case; "unsupported domain strategy: <text>" for a name outside the table.
Result<DomainStrategy> ParseDomainStrategy(std::string_view text);

enum class AddressPortStrategy : uint8_t {
  None = 0, SrvPortOnly, SrvAddressOnly, SrvPortAndAddress, TxtPortOnly, TxtAddressOnly, TxtPortAndAddress,
};
Result<AddressPortStrategy> ParseAddressPortStrategy(std::string_view text);

enum class TProxyMode : uint8_t { Off = 0, TProxy = 1, Redirect = 2 };

struct CustomSockopt {
  std::string System, Network, Level, Opt, Value, Type;
};

struct HappyEyeballsConfig {
  bool PrioritizeIpv6 = false;
  uint32_t Interleave = 1;
  uint64_t TryDelayMs = 0;
  uint32_t MaxConcurrentTry = 4;
};

struct SocketConfig {
  int32_t Mark = 0;
  int32_t Tfo = 0;
  TProxyMode Tproxy = TProxyMode::Off;
  bool ReceiveOriginalDestAddress = false;
  bool AcceptProxyProtocol = false;
  internet::DomainStrategy DomainStrategy = internet::DomainStrategy::AS_IS;
  std::string DialerProxy;
  int32_t TcpKeepAliveInterval = 0;
  int32_t TcpKeepAliveIdle = 0;
  std::string TcpCongestion;
  std::string Interface;
  bool V6Only = false;
  int32_t TcpWindowClamp = 0;
  int32_t TcpUserTimeout = 0;
  int32_t TcpMaxSeg = 0;
  bool Penetrate = false;
  bool TcpMptcp = false;
  std::vector<internet::CustomSockopt> CustomSockopt;
  internet::AddressPortStrategy AddressPortStrategy = internet::AddressPortStrategy::None;
  HappyEyeballsConfig HappyEyeballs;
  std::vector<std::string> TrustedXForwardedFor;
};

// Decodes and builds a "sockopt" object (keys matched without regard to case, unknown keys
// ignored).
Result<SocketConfig> BuildSocketConfig(const boost::json::value& v);

struct ApplyOutcome {
  Error error;                 // the first failure, if any
  bool interface_failed = false;  // asked to bind to a device and could not
};

// Applies the options to the socket `fd` of network `network` ("tcp", "tcp4", "tcp6", "udp", ...)
// in their order: mark, bind to device, TCP options (Fast Open, congestion control, window clamp,
// user timeout, MSS), custom options, transparent. A failed mark does not skip the binding to a
// device: that binding keeps the core's own traffic off the tunnel, and the caller must fail the
// dial when it did not take effect (interface_failed).
ApplyOutcome ApplyOutboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                        const SocketConfig& config);

}  // namespace kh::transport::internet
