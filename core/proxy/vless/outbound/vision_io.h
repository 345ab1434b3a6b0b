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
#include "core/proxy/vless/vision/vision.h"
#include "core/transport/internet/tls/secure_stream.h"

namespace kh::signal {
class ActivityTimer;
}

namespace kh::vless::outbound {

// The TLS or REALITY layer a flow runs directly over: `conn` itself when it is one, else null
// (a layer above it, such as WebSocket, frames the bytes, so the flow cannot step around it).
tls::SecureStream* FindSecureLayer(stream::Stream* conn);

// The connection the flow continues on after the switch: the stream beneath the security layer.
stream::Stream* UnwrapRawConn(tls::SecureStream& secure);

// Pads each batch with vision::Padder and writes it to `inner`; after the batch that carried
// command 2, writes go unchanged to the plain connection beneath `secure`.
class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(buf::Writer& inner, tls::SecureStream& secure, vision::TrafficState& ts, vision::DirectionState& st,
               vision::Seed seed, vision::RandomSource random = vision::CryptoRandom)
      : inner_(&inner), secure_(secure), st_(st), padder_(ts, st, seed, std::move(random)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return inner_->Close(); }
  // True once writes go to the plain connection.
  bool direct() const { return raw_writer_ != nullptr; }

 private:
  buf::Writer* inner_;
  tls::SecureStream& secure_;
  vision::DirectionState& st_;
  vision::Padder padder_;
  std::unique_ptr<buf::Writer> raw_writer_;
};

// Unpads what `inner` reads (data of the secured connection); after a block with command 2 it
// hands out the security layer's buffered plaintext and raw input and from then on reads the
// plain connection. Batches that held only padding are not handed out: the next read follows.
class VisionReader final : public buf::Reader {
 public:
  VisionReader(buf::Reader& inner, tls::SecureStream& secure, vision::TrafficState& ts, vision::DirectionState& st,
               Context ctx)
      : inner_(inner), secure_(secure), ts_(ts), st_(st), ctx_(std::move(ctx)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { inner_.Interrupt(); }
  // The plain connection once the reader has switched to it, else null.
  stream::Stream* raw() const { return raw_; }

 private:
  buf::Reader& inner_;
  tls::SecureStream& secure_;
  vision::TrafficState& ts_;
  vision::DirectionState& st_;
  Context ctx_;
  stream::Stream* raw_ = nullptr;
  std::unique_ptr<buf::Reader> raw_reader_;
};

// Cancels a running kernel copy when the flow is killed (set by CopyRawConnIfExist).
struct SpliceControl {
  std::function<void()> cancel;
};

// The Vision response copy: batches from `reader` to `output`, each counting as activity; once
// the reader has switched to the plain connection, finishes with CopyRawConnIfExist. End of data
// is success.
Task<Result<void>> KyteRead(const Context& ctx, VisionReader& reader, buf::Writer& output, signal::ActivityTimer& timer,
                            SpliceControl& splice);

// Copies the rest of `raw` to `output`. When the inbound's connection is a plain TCP socket and no
// hop forbids it, batches go through `output` until every hop allows splicing, then the kernel
// moves the bytes into the inbound's socket; otherwise a plain copy counting activity.
Task<Result<void>> CopyRawConnIfExist(const Context& ctx, stream::Stream& raw, buf::Writer& output,
                                      signal::ActivityTimer& timer, SpliceControl& splice);

}  // namespace kh::vless::outbound
