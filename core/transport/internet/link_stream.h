// A connection over the two pipes of a link: what a dial through another outbound handler
// ("proxySettings"."tag" or "dialerProxy") returns. Writes go into the link's writer, reads come
// from its reader; the handler on the other side carries the bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"

namespace kh::core::outbound {
class Handler;
}

namespace kh::transport::internet {

class LinkStream final : public stream::Stream {
 public:
  // `datagram`: each write is one datagram and each read returns at most one (the rest of a
  // datagram that does not fit the read's buffers is dropped).
  // `on_close` runs once, when the stream is closed or destroyed.
  LinkStream(Executor ex, std::unique_ptr<buf::Reader> reader, std::unique_ptr<buf::Writer> writer,
             net::Destination remote, bool datagram, std::function<void()> on_close = nullptr);
  ~LinkStream() override;

  // stream::Stream
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  // Ends the writing pipe after what was written.
  Task<Result<void>> shutdown_write() override;
  // Ends the writing pipe and interrupts the reading one, so the other side sees both ends.
  void close() override;
  Executor get_executor() override { return ex_; }
  net::Destination remote_address() const override { return remote_; }
  bool is_datagram() const override { return datagram_; }

 private:
  Executor ex_;
  std::unique_ptr<buf::Reader> reader_;
  std::unique_ptr<buf::Writer> writer_;
  net::Destination remote_;
  bool datagram_;
  std::function<void()> on_close_;
  bool closed_ = false;
  buf::MultiBuffer pending_;  // read but not yet delivered (stream mode)
};

// The one way of chaining a dial through another outbound handler: `handler`'s Dispatch runs as a
// task of its own, for a new outbound record (target `dest`, tag `tag`) pushed on a copy of the
// context's outbound list, on a link of two fresh pipes with the context's pipe options; the
// returned LinkStream writes into one pipe and reads from the other.
//
// The chained flow ends with the connection: closing or destroying it ends both pipes and cancels
// the chained dispatch's context. It is not cancelled with `ctx` itself, which may be a dial's
// short-lived context (a handshake's, a race attempt's) while the connection lives on.
Task<Result<stream::StreamPtr>> DialThroughHandler(Context ctx, net::Destination dest, std::string tag,
                                                   std::shared_ptr<core::outbound::Handler> handler);

}  // namespace kh::transport::internet
