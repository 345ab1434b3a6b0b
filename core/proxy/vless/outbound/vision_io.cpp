#include "core/proxy/vless/outbound/vision_io.h"

#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/proxy/freedom/handler.h"
#include "core/proxy/freedom/splice.h"

namespace kh::vless::outbound {

namespace {
constexpr std::string_view kComponent = "proxy/vless/outbound";
}

tls::SecureStream* FindSecureLayer(stream::Stream* conn) { return dynamic_cast<tls::SecureStream*>(conn); }

stream::Stream* UnwrapRawConn(tls::SecureStream& secure) { return secure.lower(); }

Task<Result<void>> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (st_.WriterDirectCopy) {
    // The previous batch ended with command 2: the peer now reads the plain connection.
    stream::Stream* raw = UnwrapRawConn(secure_);
    if (!raw) co_return Error::New(kComponent, "no connection beneath the security layer");
    raw_writer_ = buf::NewWriter(*raw);
    inner_ = raw_writer_.get();
    st_.WriterDirectCopy = false;
  }
  if (!raw_writer_) mb = padder_.Pad(std::move(mb));
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

Task<Result<buf::MultiBuffer>> VisionReader::ReadMultiBuffer() {
  for (;;) {
    if (raw_reader_) co_return co_await raw_reader_->ReadMultiBuffer();
    auto mb = co_await inner_.ReadMultiBuffer();
    if (!mb) co_return mb;
    buf::MultiBuffer out = vision::UnpadBatch(std::move(*mb), ts_, st_);
    if (st_.ReaderDirectCopy) {
      // Everything the security layer holds belongs before the first byte of the plain
      // connection: the plaintext it has decrypted, then the records it has not.
      buf::MultiBuffer plain = secure_.take_plaintext();
      buf::MultiBuffer rawInput = secure_.take_raw_input();
      for (auto& b : plain) out.push_back(std::move(b));
      for (auto& b : rawInput) out.push_back(std::move(b));
      raw_ = UnwrapRawConn(secure_);
      if (!raw_) co_return Error::New(kComponent, "no connection beneath the security layer");
      raw_reader_ = buf::NewReader(*raw_);
      auto inbound = session::InboundFromContext(ctx_);
      auto obs = session::OutboundsFromContext(ctx_);
      if (inbound && inbound->Conn && obs && !obs->empty() &&
          obs->back()->CanSpliceCopy == session::SpliceState::NotYet) {
        obs->back()->CanSpliceCopy = session::SpliceState::Allowed;
      }
    }
    if (!buf::IsEmpty(out)) co_return out;
  }
}

Task<Result<void>> KyteRead(const Context& ctx, VisionReader& reader, buf::Writer& output, signal::ActivityTimer& timer,
                            SpliceControl& splice) {
  for (;;) {
    if (stream::Stream* raw = reader.raw()) co_return co_await CopyRawConnIfExist(ctx, *raw, output, timer, splice);
    auto mb = co_await reader.ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Is(errc::eof)) co_return Ok();
      co_return Error::Wrap(errc::copy_read, mb.error());
    }
    timer.Update();
    if (auto w = co_await output.WriteMultiBuffer(std::move(*mb)); !w) co_return Error::Wrap(errc::copy_write, w.error());
  }
}

Task<Result<void>> CopyRawConnIfExist(const Context& ctx, stream::Stream& raw, buf::Writer& output,
                                      signal::ActivityTimer& timer, SpliceControl& splice) {
  auto inbound = session::InboundFromContext(ctx);
  auto obs = session::OutboundsFromContext(ctx);
  auto any_never = [&] {
    if (inbound->CanSpliceCopy == session::SpliceState::Never) return true;
    if (obs)
      for (const auto& o : *obs)
        if (o->CanSpliceCopy == session::SpliceState::Never) return true;
    return false;
  };
  auto all_allowed = [&] {
    if (inbound->CanSpliceCopy != session::SpliceState::Allowed) return false;
    if (obs)
      for (const auto& o : *obs)
        if (o->CanSpliceCopy != session::SpliceState::Allowed) return false;
    return true;
  };
  auto reader = buf::NewReader(raw);
  auto plain_copy = [&]() -> Task<Result<void>> {
    log::LogDebug(ctx, kComponent, "CopyRawConn (maybe) readv");
    const std::vector<buf::DataHandler> activity{buf::UpdateActivity(timer)};
    auto r = co_await buf::Copy(*reader, output, activity);
    if (!r) co_return Error::New(kComponent, "failed to process response").Base(r.error());
    co_return Ok();
  };
  if (!inbound || !freedom::UseSplice() || !freedom::IsPlainTcpSocket(&raw) || !freedom::IsPlainTcpSocket(inbound->Conn) ||
      any_never()) {
    co_return co_await plain_copy();
  }
  for (;;) {
    if (all_allowed()) {
      // The response so far went through `output`; the kernel writes straight into the inbound's
      // socket, so it may start only once the inbound has written all of that.
      if (!co_await output.Drain()) co_return co_await plain_copy();
      log::LogDebug(ctx, kComponent, "CopyRawConn splice");
      timer.SetTimeout(std::chrono::hours(24));
      if (inbound->Timer) inbound->Timer->SetTimeout(std::chrono::hours(24));
      freedom::Splicer splicer(raw.get_executor(), raw.native_handle(), inbound->Conn->native_handle());
      splice.cancel = [&splicer] { splicer.Cancel(); };
      auto n = co_await splicer.Run();
      splice.cancel = nullptr;
      if (!n) co_return Error::Wrap(errc::copy_read, n.error());
      co_return Ok();
    }
    auto mb = co_await reader->ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Is(errc::eof)) co_return Ok();
      co_return Error::Wrap(errc::copy_read, mb.error());
    }
    timer.Update();
    if (auto w = co_await output.WriteMultiBuffer(std::move(*mb)); !w) co_return Error::Wrap(errc::copy_write, w.error());
  }
}

}  // namespace kh::vless::outbound
