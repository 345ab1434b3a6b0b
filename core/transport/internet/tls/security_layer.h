// TLS as a security layer of the transports: registers the builder of "tlsSettings" and the
// client side under the security name "tls".
#pragma once

#include "core/common/errors/result.h"
#include "core/common/session/context.h"

namespace kh::tls {

// Called once at program start (see RegisterCoreModules).
Result<void> RegisterTlsSecurity();

// Marks a dial whose TLS handshake must end on HTTP/1.1 (the WebSocket and HTTPUpgrade
// transports): the layer then offers the HTTP/1.1 form of the hello (see SecureClient's
// `http11_only`).
Context ContextWithHttp11Only(const Context& ctx);

}  // namespace kh::tls
