// "wsSettings" of the WebSocket transport, and the pieces of the HTTP upgrade request it shares
// with the HTTPUpgrade transport: the early-data parameter of the path, the path and URL forms,
// and the Host header's fallbacks.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/result.h"
#include "core/core/config.h"
#include "core/common/net/address.h"

namespace kh::websocket {

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.websocket.Config");
  std::string Host;
  std::string Path;                           // without the "ed" query parameter
  std::map<std::string, std::string> Header;  // names as written in the document
  bool AcceptProxyProtocol = false;           // listener side only
  uint32_t Ed = 0;                            // largest first write sent as early data; 0: none
  uint32_t HeartbeatPeriod = 0;               // seconds between pings; 0: none
};

// Parses "wsSettings" (keys in any case). A "Host" entry of "headers" moves to "host" unless that
// is set, with a deprecation warning.
Result<Config> ParseWsSettings(const boost::json::value& v);

// A path with its "ed" query parameter taken out: a non-empty value parsed as a decimal integer
// (0 when it does not parse) becomes `ed`; the rest of the query stays, re-encoded.
struct EarlyDataPath {
  std::string path;
  uint32_t ed = 0;
};
EarlyDataPath SplitEarlyDataPath(std::string_view path);

// The request target: "/" when empty, a leading "/" put in front when missing.
std::string RequestPath(std::string_view path);

// The Host header: the configured host, else the TLS server name, else the destination's address.
std::string RequestHost(std::string_view configured, std::string_view tls_server_name, const net::Destination& dest);

// A header name in its canonical form ("sec-websocket-key" -> "Sec-Websocket-Key"); a name with
// characters outside an HTTP token is kept as written.
std::string CanonicalHeaderKey(std::string_view name);

// The URL the handshake reports in its errors: scheme "://" address [":" port] path, the port
// left out when it is the scheme's default (80 for "ws", 443 for "wss").
std::string HandshakeUrl(bool tls, const net::Destination& dest, std::string_view path);

}  // namespace kh::websocket
