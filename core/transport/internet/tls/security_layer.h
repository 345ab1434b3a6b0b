// TLS as a security layer of the transports: registers the builder of "tlsSettings" and the
// client side under the security name "tls".
#pragma once

#include "core/common/errors/result.h"

namespace kh::tls {

// Called once at program start (see RegisterCoreModules).
Result<void> RegisterTlsSecurity();

}  // namespace kh::tls
