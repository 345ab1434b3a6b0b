// The server's side of the Vision flow on a live connection. The client pads its uplink and the
// server unpads it; the server pads its downlink and the client unpads it. Each direction can
// leave the outer TLS layer for the bare TCP socket on its own, after the block with command 2:
// the reader right after reading it, the writer right after sending it. Both directions share one
// traffic state and use its inbound half.
#pragma once

#include <memory>

#include "core/common/buf/io.h"
#include "core/common/stream/stream.h"
#include "core/proxy/vless/vision/vision.h"

namespace kh::peers::vless_server {

// The stream at the bottom of `s`'s layers (the TCP socket under TLS or REALITY).
stream::Stream& Innermost(stream::Stream& s);

// Reads the client's uplink. `inner` reads from `conn` (possibly through a buffer that holds the
// bytes after the request header). After the block with command 2, the next batch carries what the
// security layer had decrypted but not delivered and the raw bytes it had received but not
// decrypted, and later reads come from the innermost socket. Empty batches (padding only) are not
// handed out.
class VisionReader final : public buf::Reader {
 public:
  VisionReader(buf::Reader& inner, stream::Stream& conn, vless::vision::TrafficState& ts)
      : inner_(inner), conn_(conn), ts_(ts) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // True once reads come from the innermost socket: a caller may then move the socket's bytes by
  // other means (splice) without losing any.
  bool direct() const { return raw_ != nullptr; }
  stream::Stream& raw() { return Innermost(conn_); }

 private:
  buf::Reader& inner_;
  stream::Stream& conn_;
  vless::vision::TrafficState& ts_;
  std::unique_ptr<buf::Reader> raw_;
};

// Writes the downlink: padded blocks through the security layer until a batch is sent with
// command 2, then plain bytes on the innermost socket.
class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(stream::Stream& conn, vless::vision::TrafficState& ts, vless::vision::Seed seed)
      : conn_(conn), ts_(ts), padder_(ts, ts.Inbound, seed), secure_(buf::NewWriter(conn)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // True once the next write goes to the innermost socket.
  bool direct() const { return raw_ != nullptr || ts_.Inbound.WriterDirectCopy; }
  stream::Stream& raw() { return Innermost(conn_); }

 private:
  stream::Stream& conn_;
  vless::vision::TrafficState& ts_;
  vless::vision::Padder padder_;
  std::unique_ptr<buf::Writer> secure_;
  std::unique_ptr<buf::Writer> raw_;
};

}  // namespace kh::peers::vless_server
