// The socket side of the Vision flow: the writer and reader that pad and unpad over the secured
// connection and, once both ends agree on the direct copy (command 2), continue on the plain
// connection beneath the TLS or REALITY layer, plus the response copy loops.
//
// The switch loses no byte: the reader appends what the security layer has decrypted but not yet
// delivered, then the raw bytes it holds undecrypted, before it reads from the plain connection.
#pragma once

#include <memory>

#include "core/common/buf/io.h"
#include "core/common/session/context.h"
#include "core/core/features/stats.h"
#include "core/proxy/forward/flow.h"
#include "core/proxy/vless/vision/vision.h"
#include "core/transport/internet/tls/secure_stream.h"

namespace kh::signal {
class ActivityTimer;
}

namespace kh::vless::outbound {

// The layers of a dialled connection as the flow sees them.
struct RawConn {
  // The TLS or REALITY layer the flow runs directly over, or null (a layer above it, such as
  // WebSocket, frames the bytes, so the flow cannot step around it).
  tls::SecureStream* secure = nullptr;
  // What remains beneath the counting wrapper and the security layer: where the flow continues
  // after the switch.
  stream::Stream* conn = nullptr;
  // The outbound's traffic counters, null when it counts nothing. Bytes the flow moves on `conn`
  // itself bypass the wrapper, so the flow adds them here.
  core::stats::Counter* read_counter = nullptr;
  core::stats::Counter* write_counter = nullptr;
};

// Peels, in this order, the outbound's byte-counting wrapper (keeping its counters) and a TLS or
// REALITY layer, and gives what remains.
RawConn UnwrapRawConn(stream::Stream* conn);

// The TLS or REALITY layer a flow runs directly over (beneath at most the counting wrapper), or null.
tls::SecureStream* FindSecureLayer(stream::Stream* conn);

// Pads each batch with vision::Padder and writes it to `inner`; after the batch that carried
// command 2, writes go unchanged to the plain connection beneath the security layer of `conn`
// (an UnwrapRawConn result with a security layer), counted on its write counter.
class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(buf::Writer& inner, const RawConn& conn, vision::TrafficState& ts, vision::DirectionState& st,
               vision::Seed seed, vision::RandomSource random = vision::CryptoRandom)
      : inner_(&inner), conn_(conn), st_(st), padder_(ts, st, seed, std::move(random)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return inner_->Close(); }
  // True once writes go to the plain connection.
  bool direct() const { return raw_writer_ != nullptr; }

 private:
  buf::Writer* inner_;
  RawConn conn_;
  vision::DirectionState& st_;
  vision::Padder padder_;
  std::unique_ptr<buf::Writer> raw_writer_;
};

// Unpads what `inner` reads (data of the secured connection); after a block with command 2 it
// hands out the security layer's buffered plaintext and raw input and from then on reads the
// plain connection. Batches that held only padding are not handed out: the next read follows.
// What it hands out past the counting wrapper goes on the read counter of `conn` (an
// UnwrapRawConn result with a security layer).
class VisionReader final : public buf::Reader {
 public:
  VisionReader(buf::Reader& inner, const RawConn& conn, vision::TrafficState& ts, vision::DirectionState& st,
               Context ctx)
      : inner_(inner), conn_(conn), secure_(*conn.secure), ts_(ts), st_(st), ctx_(std::move(ctx)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { inner_.Interrupt(); }
  // The plain connection once the reader has switched to it, else null.
  stream::Stream* raw() const { return raw_; }
  // The layers of the connection, with its counters.
  const RawConn& conn() const { return conn_; }

 private:
  buf::Reader& inner_;
  RawConn conn_;
  tls::SecureStream& secure_;
  vision::TrafficState& ts_;
  vision::DirectionState& st_;
  Context ctx_;
  stream::Stream* raw_ = nullptr;
  std::unique_ptr<buf::Reader> raw_reader_;
};

// The Vision response copy: batches from `reader` to `output`, each counting as activity; once
// the reader has switched to the plain connection, finishes with forward::CopyRawConnIfExist on
// it. End of data is success.
Task<Result<void>> KyteRead(const Context& ctx, VisionReader& reader, buf::Writer& output, signal::ActivityTimer& timer,
                            forward::SpliceControl& splice);

}  // namespace kh::vless::outbound
