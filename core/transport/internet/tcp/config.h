// "rawSettings" / "tcpSettings" of the raw TCP transport and its client connection set-up after
// the socket is connected (security layer, then the HTTP header disguise).
#pragma once

#include <memory>
#include <optional>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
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
// then the header wrapper. The transport registers its dial under "tcp" with the dialer module,
// which opens the socket and calls this; that registration is made when the dialer exists.
Task<Result<stream::StreamPtr>> ClientConn(stream::StreamPtr conn, Config transport, SecuritySettings security,
                                           Context ctx, net::Destination destination);

}  // namespace kh::tcp
