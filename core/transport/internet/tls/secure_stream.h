// SecureStream: what the TLS layers (the browser-shaped engine and the plain libssl client)
// offer beyond a Stream, for the flows that look inside or step around them (Vision, REALITY).
#pragma once

#include <string>

#include "core/common/buf/multi_buffer.h"
#include "core/common/stream/stream.h"

namespace kh::tls {

class SecureStream : public stream::Stream {
 public:
  // Runs the handshake once; reads and writes fail before it has succeeded.
  virtual Task<Result<void>> Handshake() = 0;
  // The negotiated protocol version (0x0303, 0x0304), 0 before the handshake.
  virtual uint16_t version() const = 0;
  // The ALPN protocol, empty when none was agreed.
  virtual const std::string& negotiated_protocol() const = 0;
  // Application data already decrypted but not yet read.
  virtual buf::MultiBuffer take_plaintext() = 0;
  // Bytes received from the stream beneath but not yet decrypted. After this the layer reads
  // nothing more and sends nothing of its own (alerts, close_notify, key updates); the caller reads
  // from lower(). Application data written through the layer is still sealed until the caller
  // moves its writes to lower() as well: the two directions of a flow switch at different times.
  virtual buf::MultiBuffer take_raw_input() = 0;
  // True for REALITY, whose outer version is not the one the flow inside checks against TLS 1.3.
  virtual bool is_reality() const { return false; }
};

}  // namespace kh::tls
