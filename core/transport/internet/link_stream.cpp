/*
 * Presents two in-memory pipes as one stream, so that an outbound handler can carry a connection
 * in place of a socket. DialThroughHandler gives the handler the reading end of one pipe and the
 * writing end of the other, runs it in its own task and returns a LinkStream on the opposite ends.
 * Closing that stream shuts both pipes and cancels the handler's context.
 */
#include "core/transport/internet/link_stream.h"

#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "core/common/pipe/pipe.h"
#include "core/common/session/session.h"
#include "core/common/task/spawn.h"
#include "core/core/features/outbound.h"

namespace kh::transport::internet {

LinkStream::LinkStream(Executor ex, std::unique_ptr<buf::Reader> reader, std::unique_ptr<buf::Writer> writer,
                       net::Destination remote, bool datagram, std::function<void()> on_close)
    : ex_(std::move(ex)), reader_(std::move(reader)), writer_(std::move(writer)), remote_(std::move(remote)),
      datagram_(datagram), on_close_(std::move(on_close)) {}

// Dropping the stream without closing it still ends the pipes and runs on_close_.
LinkStream::~LinkStream() { close(); }

Task<Result<size_t>> LinkStream::read_some(stream::MutableBuffers buffers) {
  // Loops past empty batches, so a byte-stream read with room in its buffers does not return zero,
  // and checks closed_ again before each wait.
  while (buf::IsEmpty(pending_)) {
    if (closed_) co_return ErrClosedPipe();
    auto r = co_await reader_->ReadMultiBuffer();
    if (!r) co_return r.error();
    pending_ = std::move(*r);
  }
  size_t total = 0;
  // A datagram is never continued in the next read: 1500 bytes read into 1000 bytes of space give
  // 1000, and the other 500 are dropped with the buffer.
  if (datagram_) {
    // One buffer of the pipe is one datagram.
    buf::Buffer first = buf::SplitFirst(pending_);
    std::span<const uint8_t> data = first.Bytes();
    for (const auto& b : buffers) {
      size_t n = std::min(b.size(), data.size());
      std::memcpy(b.data(), data.data(), n);
      data = data.subspan(n);
      total += n;
      if (data.empty()) break;
    }
    co_return total;
  }
  for (const auto& b : buffers) {
    total += buf::SplitBytes(pending_, std::span(static_cast<uint8_t*>(b.data()), b.size()));
    if (buf::IsEmpty(pending_)) break;
  }
  co_return total;
}

Task<Result<void>> LinkStream::write(stream::ConstBuffers buffers) {
  if (closed_) co_return ErrClosedPipe();
  buf::MultiBuffer mb;
  if (datagram_) {
    size_t size = 0;
    for (const auto& b : buffers) size += b.size();
    // All pieces must land in a single buffer, since the reading side treats each buffer as a
    // datagram; one larger than the standard size gets a buffer of its own length.
    buf::Buffer one = size > static_cast<size_t>(buf::Size) ? buf::Buffer::NewWithSize(static_cast<int32_t>(size)) : buf::Buffer::New();
    for (const auto& b : buffers) {
      auto w = one.Write(std::span(static_cast<const uint8_t*>(b.data()), b.size()));
      if (!w) co_return w.error();
    }
    mb.push_back(std::move(one));
  } else {
    for (const auto& b : buffers) buf::MergeBytes(mb, std::span(static_cast<const uint8_t*>(b.data()), b.size()));
    if (buf::IsEmpty(mb)) co_return Ok();
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

// Ends only the outgoing direction; reads go on until the other side finishes.
Task<Result<void>> LinkStream::shutdown_write() {
  co_return writer_->Close();
}

void LinkStream::close() {
  if (closed_) return;
  // Set before anything else, so a repeated call, such as the destructor's, does nothing.
  closed_ = true;
  (void)writer_->Close();
  reader_->Interrupt();
  pending_ = buf::ReleaseMulti(std::move(pending_));
  if (auto f = std::exchange(on_close_, nullptr)) f();
}

Task<Result<stream::StreamPtr>> DialThroughHandler(Context ctx, net::Destination dest, std::string tag,
                                                   std::shared_ptr<core::outbound::Handler> handler) {
  // The hop is appended to a copy of the list, leaving the one in the caller's context unchanged.
  auto obs = std::make_shared<session::Outbounds>();
  if (auto current = session::OutboundsFromContext(ctx)) *obs = *current;
  auto hop = std::make_shared<session::Outbound>();
  hop->Target = dest;
  hop->Tag = std::move(tag);
  obs->push_back(std::move(hop));
  // The handler must outlive the dial, so it is detached from the caller's cancellation and gets
  // its own, which the stream triggers on close.
  auto [handler_ctx, cancel] = session::ContextWithOutbounds(ctx, std::move(obs)).WithoutCancel().WithCancel();

  pipe::Option opt = pipe::OptionsFromContext(ctx);
  auto [up_reader, up_writer] = pipe::New(opt);
  auto [down_reader, down_writer] = pipe::New(opt);
  auto ex = co_await boost::asio::this_coro::executor;
  // Parameters, not captures: the coroutine frame owns them.
  auto dispatch = [](std::shared_ptr<core::outbound::Handler> h, Context c, pipe::Link link) -> Task<void> {
    co_await h->Dispatch(std::move(c), std::move(link));
  };
  // The dial does not wait for the handler to connect; a failure there shows up later, on the
  // stream.
  task::Spawn(ex, dispatch(handler, handler_ctx, pipe::Link{std::move(up_reader), std::move(down_writer)}), handler_ctx,
              "transport/internet");
  const bool datagram = dest.network == net::Network::UDP;
  co_return stream::StreamPtr(
      std::make_unique<LinkStream>(ex, std::move(down_reader), std::move(up_writer), dest, datagram, std::move(cancel)));
}

}  // namespace kh::transport::internet
