/*
 * Converts datagram batches between plain payloads and a protocol's own form through the callbacks
 * `seal_` and `open_`. The writer seals a whole batch before its single write, so a refusal sends
 * nothing of that batch. The reader keeps the source address on each opened buffer.
 */
#include "core/proxy/relay/datagrams.h"

#include "core/common/log/log.h"

namespace kh::relay {

Task<Result<void>> DatagramWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  for (auto& b : mb) {
    auto d = seal_(b.UDP() ? *b.UDP() : target_, b.Bytes());
    if (!d) {
      (void)buf::ReleaseMulti(std::move(mb));
      (void)buf::ReleaseMulti(std::move(out));
      co_return d.error();
    }
    out.push_back(std::move(*d));
  }
  (void)buf::ReleaseMulti(std::move(mb));
  // An empty batch succeeds without touching the underlying writer.
  if (out.empty()) co_return Ok();
  co_return co_await w_.WriteMultiBuffer(std::move(out));
}

Task<Result<buf::MultiBuffer>> DatagramReader::ReadMultiBuffer() {
  for (;;) {
    auto in = co_await r_.ReadMultiBuffer();
    if (!in) co_return in.error();
    buf::MultiBuffer out;
    for (auto& b : *in) {
      auto src = open_(b);
      if (!src) {
        if (!dropBad_) {
          (void)buf::ReleaseMulti(std::move(*in));
          (void)buf::ReleaseMulti(std::move(out));
          co_return src.error();
        }
        ++dropped_;
        log::LogInfo(ctx_, component_, "dropped a datagram: ", src.error().String());
        b.Release();
        continue;
      }
      b.SetUDP(*src);
      out.push_back(std::move(b));
    }
    in->clear();
    // When every datagram was dropped, read again instead of handing the caller an empty batch.
    if (!out.empty()) co_return out;
  }
}

}  // namespace kh::relay
