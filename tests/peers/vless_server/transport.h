// The transports the test server accepts VLESS over, after its security layer: the raw stream,
// WebSocket (early data taken from "Sec-WebSocket-Protocol" and confirmed in the answer) and
// HTTPUpgrade (the request, "101 Switching Protocols", then the bytes as they are). Requests for
// another path are refused with 404.
#pragma once

#include <string>

#include "core/common/stream/stream.h"

namespace kh::peers::vless_server {

enum class Transport { Raw, WebSocket, HttpUpgrade };

struct TransportOptions {
  Transport type = Transport::Raw;
  std::string path = "/";  // WebSocket and HTTPUpgrade: the request path (query ignored)
};

Task<Result<stream::StreamPtr>> AcceptTransport(const TransportOptions& options, stream::StreamPtr conn);

}  // namespace kh::peers::vless_server
