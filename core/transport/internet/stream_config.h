// Prepared stream settings of a handler and the transport registry: `Dial` opens a connection
// with the transport the settings name ("network"), its security layer and its socket options.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/core/config.h"
#include "core/transport/internet/sockopt.h"

namespace kh::transport::internet {

// The settings of one handler's transport, ready for dialing. Transport and security settings
// are each owned by their module and reached through a typed pointer of that module's type.
struct MemoryStreamConfig {
  std::string ProtocolName = "tcp";               // transport ("network"), lower case
  std::shared_ptr<const void> ProtocolSettings;   // the transport's own settings; null: defaults
  std::string SecurityType;                       // "", "tls", "reality"
  std::shared_ptr<const void> SecuritySettings;   // the security module's settings
  std::shared_ptr<const SocketConfig> SocketSettings;  // null: no socket options
};
using MemoryStreamConfigPtr = std::shared_ptr<const MemoryStreamConfig>;

// Built "streamSettings" as the loader hands them to handler creators.
struct StreamConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.StreamConfig");
  MemoryStreamConfigPtr Settings;
};

// The prepared settings of a handler: an empty message gives the raw TCP defaults; any other
// type than StreamConfig is an error.
Result<MemoryStreamConfigPtr> ToMemoryStreamConfig(const core::TypedMessage& settings);

// One transport's client side: connects to `dest` with the handler's settings.
using TransportDialer = std::function<Task<Result<stream::StreamPtr>>(Context ctx, net::Destination dest,
                                                                      MemoryStreamConfigPtr settings)>;
// Registers the dialer of the transport `protocol` ("tcp", ...); once per name.
Result<void> RegisterTransportDialer(std::string_view protocol, TransportDialer dialer);

// Dials `dest` with the transport the settings name (raw TCP when `settings` is null); fails
// with "unknown transport protocol: " + name for a transport no module registered.
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, MemoryStreamConfigPtr settings);

}  // namespace kh::transport::internet
