// Security layers of the client side (TLS, REALITY): each module registers the function that
// secures a freshly connected stream, and transports call SecureClient with the security type and
// settings of their stream settings instead of knowing the layers themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/core/config.h"

namespace kh::transport::internet {

struct SocketConfig;

// The socket settings of the connection a dial secures, put in the context by the transport: a
// layer that opens sockets of its own for the handshake (the ECH record query) leaves the way the
// connection itself left (bound to the same interface, with the same mark) unless told otherwise.
Context ContextWithDialSockopt(const Context& ctx, std::shared_ptr<const SocketConfig> sockopt);
std::shared_ptr<const SocketConfig> DialSockoptFromContext(const Context& ctx);

// Secures `conn` towards `dest` with the layer's built `settings` (the object its settings
// builder made, read back with core::SettingsAs); the handshake has completed when a stream is
// returned.
using SecurityClient = std::function<Task<Result<stream::StreamPtr>>(
    stream::StreamPtr conn, core::TypedMessage settings, Context ctx, net::Destination dest)>;

// Registers the client side of the security layer `name` ("tls", "reality"); once per name.
Result<void> RegisterSecurityClient(std::string_view name, SecurityClient client);

// Secures `conn` with the layer `security_type`; an empty type returns `conn` unchanged. A type
// no module registered fails with "security layer "<type>" is not implemented yet" and closes
// `conn`.
//
// The handshake is bounded by the context's handshake timeout (session::HandshakeTimeoutFromContext,
// 60 s when the outbound set none) and ends when `ctx` is cancelled: the layer gets a child of
// `ctx` that is cancelled in either case and must end its handshake then. The failures are
// "<type> handshake timed out after <timeout>" over the layer's error, and "<type> handshake
// ended" over "context canceled".
Task<Result<stream::StreamPtr>> SecureClient(stream::StreamPtr conn, std::string security_type,
                                             core::TypedMessage settings, Context ctx, net::Destination dest);

}  // namespace kh::transport::internet
