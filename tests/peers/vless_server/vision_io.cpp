/*
 * Carries Vision traffic for one client, unpadding what is read and padding what is written. Each
 * direction checks its own flag in the shared traffic state and then moves for good to the
 * innermost stream, with raw_ marking the switch.
 */
#include "tests/peers/vless_server/vision_io.h"

#include "core/transport/internet/tls/secure_stream.h"

namespace kh::peers::vless_server {

stream::Stream& Innermost(stream::Stream& s) {
  stream::Stream* p = &s;
  while (p->lower()) p = p->lower();
  return *p;
}

Task<Result<buf::MultiBuffer>> VisionReader::ReadMultiBuffer() {
  if (raw_) co_return co_await raw_->ReadMultiBuffer();
  for (;;) {
    auto mb = co_await inner_.ReadMultiBuffer();
    if (!mb) co_return mb.error();
    buf::MultiBuffer out = vless::vision::UnpadBatch(std::move(*mb), ts_, ts_.Inbound);
    if (ts_.Inbound.ReaderDirectCopy) {
      // The client sends nothing more through the security layer: what it holds comes first, the
      // socket beneath carries the rest.
      if (auto* secure = dynamic_cast<tls::SecureStream*>(&conn_)) {
        // Decrypted bytes came earlier in the stream than those still undecrypted, so this order
        // must stay.
        buf::MergeMulti(out, secure->take_plaintext());
        buf::MergeMulti(out, secure->take_raw_input());
      }
      raw_ = buf::NewReader(Innermost(conn_));
      if (buf::IsEmpty(out)) co_return co_await raw_->ReadMultiBuffer();
      co_return out;
    }
    // A batch of padding alone leaves nothing, so the loop reads on instead of returning an empty
    // result.
    if (!buf::IsEmpty(out)) co_return out;
  }
}

Task<Result<void>> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // Checked before padding, so a flag raised while a batch is handled takes effect on the next
  // call.
  if (!raw_ && ts_.Inbound.WriterDirectCopy) {
    ts_.Inbound.WriterDirectCopy = false;
    raw_ = buf::NewWriter(Innermost(conn_));
  }
  if (raw_) co_return co_await raw_->WriteMultiBuffer(std::move(mb));
  buf::MultiBuffer padded = padder_.Pad(std::move(mb));
  co_return co_await secure_->WriteMultiBuffer(std::move(padded));
}

}  // namespace kh::peers::vless_server
