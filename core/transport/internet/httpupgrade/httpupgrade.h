// The HTTPUpgrade transport: each proxied connection is one TCP connection (inside TLS when
// configured) on which the client sends an HTTP/1.1 GET asking to upgrade to "websocket"; after
// the server's "101 Switching Protocols" the connection carries the proxy protocol's bytes as they
// are, without WebSocket framing. With early data ("ed" in the path) the dial does not wait for
// the answer: the first payload follows the request at once and the first read checks the answer.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/core/config.h"

namespace kh::transport::internet {
struct MemoryStreamConfig;
}

namespace kh::httpupgrade {

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.httpupgrade.Config");
  std::string Host;
  std::string Path;                           // without the "ed" query parameter
  std::map<std::string, std::string> Header;  // names as written in the document
  bool AcceptProxyProtocol = false;           // listener side only
  uint32_t Ed = 0;                            // non-zero: the dial does not wait for the answer
};

// Parses "httpupgradeSettings" (keys in any case). A "Host" entry of "headers" is refused.
Result<Config> ParseHttpUpgradeSettings(const boost::json::value& v);

// The request head: GET with the path, Host, the configured headers (names as written), the
// browser's WebSocket headers, then "Connection: Upgrade" and "Upgrade: websocket".
std::string BuildUpgradeRequest(const Config& c, std::string_view host);

// Checks the answer's head (up to and including its blank line): the status must be
// "101 Switching Protocols", "Upgrade" "websocket" and "Connection" "upgrade" (values in any
// case); anything else is "unrecognized reply". A head that is not HTTP fails as malformed.
Result<void> CheckUpgradeReply(std::string_view head);

// The connection after the request went out on `inner`: its first read takes the answer off the
// stream and checks it (CheckUpgradeReply; a head over 8192 bytes fails as "unrecognized
// reply"); bytes that followed the answer are delivered before anything else is read.
stream::StreamPtr NewUpgradedStream(stream::StreamPtr inner);

// The transport's dial ("failed to dial request to <dest>" over the cause).
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest,
                                     std::shared_ptr<const transport::internet::MemoryStreamConfig> settings);

// Registers the transport under "httpupgrade": dialer, default settings, the settings builder.
Result<void> RegisterHttpUpgradeTransport();

}  // namespace kh::httpupgrade
