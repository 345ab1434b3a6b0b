// A connection over the two pipes of a link: what a dial through another outbound handler
// ("dialerProxy") returns. Writes go into the link's writer, reads come from its reader; the
// handler on the other side carries the bytes.
#pragma once

#include <memory>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/common/stream/stream.h"

namespace kh::transport::internet {

class LinkStream final : public stream::Stream {
 public:
  // `datagram`: each write is one datagram and each read returns at most one (the rest of a
  // datagram that does not fit the read's buffers is dropped).
  LinkStream(Executor ex, std::unique_ptr<buf::Reader> reader, std::unique_ptr<buf::Writer> writer,
             net::Destination remote, bool datagram);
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
  bool closed_ = false;
  buf::MultiBuffer pending_;  // read but not yet delivered (stream mode)
};

}  // namespace kh::transport::internet
