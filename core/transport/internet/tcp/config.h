// "rawSettings" / "tcpSettings" of the raw TCP transport and its client connection set-up after
// the socket is connected (security layer, then the HTTP header disguise).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/core/config.h"
#include "core/transport/internet/sockopt.h"
#include "core/transport/internet/tcp/http_header.h"

namespace kh::tcp {

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.tcp.Config");
  std::shared_ptr<const HttpHeaderConfig> HeaderSettings;  // nullptr: no header
  bool AcceptProxyProtocol = false;                        // listener side only
};

Result<Config> ParseRawSettings(const boost::json::value& v);

// The security layer of the connection: its type ("" for none, "tls", "reality") and the
// settings its module built.
struct SecuritySettings {
  std::string Type;
  core::TypedMessage Settings;
};

// Steps after the socket is up: the security layer registered for the type (TLS takes the
// destination as default server name), then the header wrapper.
Task<Result<stream::StreamPtr>> ClientConn(stream::StreamPtr conn, Config transport, SecuritySettings security,
                                           Context ctx, net::Destination destination);

// The raw TCP dial: logs "dialing TCP to " + destination, opens the socket with DialSystem and
// the socket settings (may be null), then ClientConn. This is what the transport registers under
// "tcp".
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination destination, Config transport,
                                     SecuritySettings security, std::shared_ptr<const transport::internet::SocketConfig> sockopt);

}  // namespace kh::tcp

namespace kh::tcp {
// Registers the raw TCP transport under "tcp": its dialer, its default settings and the builder
// of "rawSettings"/"tcpSettings" (settings type: tcp::Config).
Result<void> RegisterTcpTransport();
}  // namespace kh::tcp
