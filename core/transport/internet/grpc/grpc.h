// The gRPC transport: each proxied connection is one bidirectional streaming call on an HTTP/2
// connection (the project's HTTP/2 client over TLS, REALITY or cleartext) shared by every
// proxied connection of the same outbound to the same destination. The bytes travel in `Hunk`
// messages ("tun" mode) or `MultiHunk` messages ("multi" mode), see encoding.h.
#pragma once

#include <memory>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"

namespace kh::transport::internet {
struct MemoryStreamConfig;
}

namespace kh::grpc {

// Opens a call on the connection shared by the open calls for (`dest`, `settings`), connecting
// it first when there is none or it has shut down; the last call to end closes it. Failures: "failed to dial gRPC" over "Cannot dial gRPC" over the
// cause. While a connection attempt has failed and its back-off (0.5 s growing by 1.5 up to
// 19 s, 20 % jitter) has not passed, dials fail at once with the last attempt's error.
Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest,
                                     std::shared_ptr<const transport::internet::MemoryStreamConfig> settings);

// How many HTTP/2 connections to `dest` this process has opened (tests).
int ConnectionsOpened(const net::Destination& dest);

// Registers the transport under "grpc": dialer, default settings, the "grpcSettings" builder.
Result<void> RegisterGrpcTransport();

}  // namespace kh::grpc
