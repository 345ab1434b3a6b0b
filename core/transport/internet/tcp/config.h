// "rawSettings" / "tcpSettings" of the raw TCP transport and its client connection set-up after
// the socket is connected (security layer, then the HTTP header disguise).
#pragma once

#include <memory>
#include <optional>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/transport/internet/sockopt.h"
#include "core/transport/internet/tcp/http_header.h"

namespace kh::tls {
struct Config;
}

namespace kh::tcp {

struct Config {
  std::shared_ptr<const HttpHeaderConfig> HeaderSettings;  // nullptr: no header
  bool AcceptProxyProtocol = false;                        // listener side only
};

Result<Config> ParseRawSettings(const boost::json::value& v);

// The security layer of the connection (at most one is set).
struct SecuritySettings {
  std::shared_ptr<const tls::Config> tls;
};

// Steps after the socket is up: security (TLS with the destination as default server name),
// then the header wrapper.
Task<Result<stream::StreamPtr>> ClientConn(stream::StreamPtr conn, Config transport, SecuritySettings security,
                                           Context ctx, net::Destination destination);

// The raw TCP dial: logs "dialing TCP to " + destination, opens the socket with DialSystem and
// the socket settings (may be null), then ClientConn. This is what the transport registers under
// "tcp" once the stream-settings frame has its per-protocol registry.
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination destination, Config transport,
                                     SecuritySettings security, std::shared_ptr<const transport::internet::SocketConfig> sockopt);

}  // namespace kh::tcp

namespace kh::tcp {
// Registers the raw TCP transport's dialer under "tcp" (its settings: tcp::Config; security
// "tls" with tls::Config).
Result<void> RegisterTcpTransport();
}  // namespace kh::tcp
