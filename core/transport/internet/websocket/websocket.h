// The WebSocket transport: each proxied connection is one WebSocket connection (RFC 6455 over
// HTTP/1.1, inside TLS for "wss") whose binary messages carry the proxy protocol's bytes as one
// stream. The upgrade request is dressed as a browser's; with early data configured ("ed" in the
// path) the first write rides in "Sec-WebSocket-Protocol" and the dial waits for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/transport/internet/websocket/config.h"

namespace kh::transport::internet {
struct MemoryStreamConfig;
}

namespace kh::websocket {

// One WebSocket dial to `dest` with the handler's stream settings: the socket, TLS when
// configured (the HTTP/1.1 form of the hello), then the client handshake with `early_data` (when
// given) in "Sec-WebSocket-Protocol". Fails with "failed to dial to (<url>): <status>" over the
// cause when the handshake fails. The returned stream sends each write as one binary message,
// reads the messages as one byte stream, pings every HeartbeatPeriod seconds, and on close sends
// the close frame (status 1000, bounded by 5 s) before closing the socket.
Task<Result<stream::StreamPtr>> DialWebSocket(Context ctx, net::Destination dest,
                                              std::shared_ptr<const transport::internet::MemoryStreamConfig> settings,
                                              std::optional<std::vector<uint8_t>> early_data);

// The transport's dial: with Ed > 0 a stream that dials on its first write (a write of at most Ed
// bytes becomes early data), otherwise DialWebSocket at once ("failed to dial WebSocket" over the
// cause).
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest,
                                     std::shared_ptr<const transport::internet::MemoryStreamConfig> settings);

// Unpadded URL-safe Base64 (the early data's form in "Sec-WebSocket-Protocol").
std::string Base64Url(std::span<const uint8_t> data);

// Registers the transport under "websocket": dialer, default settings, the "wsSettings" builder.
Result<void> RegisterWebSocketTransport();

}  // namespace kh::websocket
