/*
 * Ends a flow's two copy tasks together and carries its response over the raw connection. A
 * failing task records its error in the shared FlowState, and Kill then closes the connection,
 * cancels a running kernel copy and wakes the request side. CopyRawConnIfExist consults the splice
 * states of the hops, again before each batch, because a hop may become Allowed while the response
 * is running. Its Splicer is registered in SpliceControl for as long as it runs, so that Kill can
 * reach it.
 */
#include "core/proxy/forward/flow.h"

#include <boost/asio/this_coro.hpp>

#include "core/common/log/log.h"
#include "core/common/signal/timer.h"
#include "core/core/stats/counting.h"
#include "core/proxy/forward/splice.h"

namespace kh::forward {

namespace asio = boost::asio;

// Only borrows the splicer, a local of the copy coroutine, so End must clear the pointer before
// that local goes away.
void SpliceControl::Begin(Splicer& s) {
  running_ = &s;
  started_ = true;
}

void SpliceControl::Cancel() {
  if (running_) running_->Cancel();
}

void FlowState::CloseConnections() {
  if (conn) conn->close();
}

void FlowState::Kill() {
  CloseConnections();
  // Needed besides closing the connection: the splicer waits on duplicated descriptors, which stay
  // open when the originals close.
  splice.Cancel();
  killed.Signal();
  if (!downlink_done) link.Writer->Interrupt();
}

void FlowState::Fail(Error e) {
  // Stored before Kill, which tends to make the other task fail as well; that later error is a
  // consequence and must not replace the cause.
  if (!first_error) first_error = std::move(e);
  Kill();
}

void AllowSplice(session::Inbound& inbound) { inbound.CanSpliceCopy = session::SpliceState::Allowed; }

void DeclareSplice(session::Outbound& outbound, session::SpliceState state) { outbound.CanSpliceCopy = state; }

void SpliceAfterDirectCopy(const Context& ctx) {
  auto inbound = session::InboundFromContext(ctx);
  auto obs = session::OutboundsFromContext(ctx);
  // Only NotYet is raised, so a hop declared Never stays that way.
  if (inbound && inbound->Conn && obs && !obs->empty() && obs->back()->CanSpliceCopy == session::SpliceState::NotYet)
    obs->back()->CanSpliceCopy = session::SpliceState::Allowed;
}

bool AnyHopForbidsSplice(const session::Inbound& inbound, const session::Outbounds* outbounds) {
  if (inbound.CanSpliceCopy == session::SpliceState::Never) return true;
  if (outbounds)
    for (const auto& o : *outbounds)
      if (o->CanSpliceCopy == session::SpliceState::Never) return true;
  return false;
}

// Not the opposite of AnyHopForbidsSplice: with one hop NotYet and the rest Allowed both return
// false, and the copy goes on batch by batch.
bool EveryHopAllowsSplice(const session::Inbound& inbound, const session::Outbounds* outbounds) {
  if (inbound.CanSpliceCopy != session::SpliceState::Allowed) return false;
  if (outbounds)
    for (const auto& o : *outbounds)
      if (o->CanSpliceCopy != session::SpliceState::Allowed) return false;
  return true;
}

Task<Result<void>> CopyRawConnIfExist(const Context& ctx, stream::Stream& raw, core::stats::Counter* raw_read,
                                      buf::Writer& output, signal::ActivityTimer& timer, SpliceControl& splice,
                                      RawCopyOptions options) {
  auto inbound = session::InboundFromContext(ctx);
  auto obs = session::OutboundsFromContext(ctx);
  // Reads bypass the outbound's counting wrapper; the reader counts them.
  auto reader = core::stats::CountReads(buf::NewReader(raw), raw_read);
  // The kernel needs the socket beneath the wrapper, while the wrapper's write counter is kept to
  // be credited by hand later.
  const core::stats::Peeled writer = core::stats::PeelCounting(inbound ? inbound->Conn : nullptr);
  auto plain_copy = [&]() -> Task<Result<void>> {
    log::LogDebug(ctx, options.component, "CopyRawConn (maybe) readv");
    const std::vector<buf::DataHandler> activity{buf::UpdateActivity(timer)};
    auto r = co_await buf::Copy(*reader, output, activity);
    if (!r && options.name_plain_copy_errors)
      co_return Error::New(options.component, "failed to process response").Base(r.error());
    co_return r;
  };
  // These conditions settle the whole response as a plain copy. NotYet is not among them, since it
  // may still change.
  if (!inbound || !UseSplice() || !IsPlainTcpSocket(&raw) || !IsPlainTcpSocket(writer.conn) ||
      AnyHopForbidsSplice(*inbound, obs.get())) {
    co_return co_await plain_copy();
  }
  for (;;) {
    if (EveryHopAllowsSplice(*inbound, obs.get())) {
      // The response so far went through `output`; the kernel writes straight into the inbound's
      // socket, so it may start only once the inbound has written all of that.
      if (!co_await output.Drain()) co_return co_await plain_copy();
      log::LogDebug(ctx, options.component, "CopyRawConn splice");
      // Spliced bytes never touch the timer, so a normal idle timeout would end a busy flow.
      timer.SetTimeout(std::chrono::hours(24));
      if (inbound->Timer) inbound->Timer->SetTimeout(std::chrono::hours(24));
      Splicer splicer(co_await asio::this_coro::executor, raw.native_handle(), writer.conn->native_handle());
      splice.Begin(splicer);
      auto n = co_await splicer.Run();
      splice.End();
      // Counted also when the copy ended early: those bytes did reach the inbound's socket.
      core::stats::AddTo(raw_read, splicer.moved());
      core::stats::AddTo(writer.write, splicer.moved());
      if (!n) co_return Error::Wrap(errc::copy_read, n.error());
      co_return Ok();
    }
    // Some hop is still NotYet: move one batch, then look at the states again.
    auto mb = co_await reader->ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Is(errc::eof)) co_return Ok();
      co_return Error::Wrap(errc::copy_read, mb.error());
    }
    timer.Update();
    if (auto w = co_await output.WriteMultiBuffer(std::move(*mb)); !w) co_return Error::Wrap(errc::copy_write, w.error());
  }
}

}  // namespace kh::forward
