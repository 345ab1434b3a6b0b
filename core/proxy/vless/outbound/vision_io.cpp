/*
 * Carries a stream over a secured connection until a flag in the shared DirectionState moves it to
 * the plain connection beneath. The writer acts on its flag at the start of the next call, the
 * reader within the call that unpadded the command. KyteRead drives the reader and leaves the
 * remaining copy to the forward code once raw() is set.
 */
#include "core/proxy/vless/outbound/vision_io.h"

#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/core/stats/counting.h"

namespace kh::vless::outbound {

namespace {
constexpr std::string_view kComponent = "proxy/vless/outbound";
}

RawConn UnwrapRawConn(stream::Stream* conn) {
  const core::stats::Peeled counted = core::stats::PeelCounting(conn);
  RawConn out{nullptr, counted.conn, counted.read, counted.write};
  // Peels at most one security layer: counting over secure over TCP gives the TCP stream, while
  // counting over framing over secure stops at the framing stream with `secure` null.
  if ((out.secure = dynamic_cast<tls::SecureStream*>(out.conn))) out.conn = out.secure->lower();
  return out;
}

tls::SecureStream* FindSecureLayer(stream::Stream* conn) { return UnwrapRawConn(conn).secure; }

Task<Result<void>> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (st_.WriterDirectCopy) {
    // The previous batch ended with command 2: the peer now reads the plain connection. The
    // counting wrapper no longer sees these bytes, so the raw writer counts them.
    stream::Stream* raw = conn_.conn;
    if (!raw) co_return Error::New(kComponent, "no connection beneath the security layer");
    raw_writer_ = core::stats::CountWrites(buf::NewWriter(*raw), conn_.write_counter);
    inner_ = raw_writer_.get();
    st_.WriterDirectCopy = false;
  }
  // Tests the writer, not the flag, because the flag is cleared at the switch while padding must
  // stay off for good.
  if (!raw_writer_) mb = padder_.Pad(std::move(mb));
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

Task<Result<buf::MultiBuffer>> VisionReader::ReadMultiBuffer() {
  for (;;) {
    // ReaderDirectCopy is not cleared here; this early return keeps later reads from unpadding or
    // switching again.
    if (raw_reader_) co_return co_await raw_reader_->ReadMultiBuffer();
    auto mb = co_await inner_.ReadMultiBuffer();
    if (!mb) co_return mb;
    buf::MultiBuffer out = vision::UnpadBatch(std::move(*mb), ts_, st_);
    if (st_.ReaderDirectCopy) {
      // Everything the security layer holds belongs before the first byte of the plain
      // connection: the plaintext it has decrypted, then the records it has not.
      buf::MultiBuffer plain = secure_.take_plaintext();
      buf::MultiBuffer rawInput = secure_.take_raw_input();
      // Measured before the loops below move the buffers out.
      core::stats::AddTo(conn_.read_counter, buf::Len(plain) + buf::Len(rawInput));  // never passed the wrapper
      for (auto& b : plain) out.push_back(std::move(b));
      for (auto& b : rawInput) out.push_back(std::move(b));
      raw_ = conn_.conn;
      if (!raw_) co_return Error::New(kComponent, "no connection beneath the security layer");
      raw_reader_ = core::stats::CountReads(buf::NewReader(*raw_), conn_.read_counter);
      forward::SpliceAfterDirectCopy(ctx_);
    }
    // If the switching batch comes out empty, the loop goes straight on to the plain connection.
    if (!buf::IsEmpty(out)) co_return out;
  }
}

Task<Result<void>> KyteRead(const Context& ctx, VisionReader& reader, buf::Writer& output, signal::ActivityTimer& timer,
                            forward::SpliceControl& splice) {
  for (;;) {
    // Checked before each read, so the batch returned by the switching read reaches `output`
    // before the raw copy starts; otherwise later bytes could overtake it.
    if (reader.raw())
      co_return co_await forward::CopyRawConnIfExist(ctx, *reader.conn().conn, reader.conn().read_counter, output,
                                                     timer, splice, {.component = kComponent});
    auto mb = co_await reader.ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Is(errc::eof)) co_return Ok();
      co_return Error::Wrap(errc::copy_read, mb.error());
    }
    timer.Update();
    if (auto w = co_await output.WriteMultiBuffer(std::move(*mb)); !w) co_return Error::Wrap(errc::copy_write, w.error());
  }
}

}  // namespace kh::vless::outbound
