// Prepared stream settings of a handler and the transport registry: `Dial` opens a connection
// with the transport the settings name ("network"), its security layer and its socket options.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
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
  std::optional<net::Destination> Destination;    // "address"/"port": an alternative endpoint
  std::string ProtocolName = "tcp";               // transport ("network"), lower case
  core::TypedMessage ProtocolSettings;            // the transport's own settings; null: defaults
  std::string SecurityType;                       // "", "tls", "reality"
  core::TypedMessage SecuritySettings;            // the security module's settings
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
// Registers the dialer of the transport `protocol` ("tcp", "udp", ...); once per name, a second
// registration fails with protocol + " dialer already registered".
Result<void> RegisterTransportDialer(std::string_view protocol, TransportDialer dialer);

// Dials `dest`. TCP goes to the dialer of the transport the settings name (raw TCP when
// `settings` is null), failing with protocol + " dialer not registered" when no module registered
// it; UDP goes to the "udp" dialer ("UDP dialer not registered"); any other network fails with
// "unknown network " + network.
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, MemoryStreamConfigPtr settings);

// Default settings of a transport, used when the stream settings give none for the transport
// they select. Once per name ("protocol " + name + " is already registered").
using ProtocolConfigCreator = std::function<core::TypedMessage()>;
Result<void> RegisterProtocolConfigCreator(std::string_view name, ProtocolConfigCreator creator);
// The default settings, or "unknown transport protocol: " + name.
Result<core::TypedMessage> CreateTransportConfig(std::string_view name);

// Builders of the JSON settings objects ("rawSettings", "tlsSettings", ...). A transport module
// registers one under its protocol name, a security module under its security name; the stream
// settings record of the configuration document looks them up, so a transport or security layer
// whose module is not linked in is recognised but reported as not implemented.
using SettingsBuilder = std::function<Result<core::TypedMessage>(const boost::json::value& v)>;
Result<void> RegisterTransportSettingsBuilder(std::string_view protocol, SettingsBuilder builder);
Result<void> RegisterSecuritySettingsBuilder(std::string_view security, SettingsBuilder builder);
// The registered builder, or an empty function.
SettingsBuilder TransportSettingsBuilder(std::string_view protocol);
SettingsBuilder SecuritySettingsBuilder(std::string_view security);

}  // namespace kh::transport::internet
