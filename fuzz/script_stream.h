// A stream for fuzz targets that plays the peer: it gives the input in reads of at most `step`
// bytes, then end of stream, and accepts every write. `buffered`: reads complete at once (a layer
// that holds the peer's bytes already, as TLS with records buffered); otherwise each read first
// lets the other tasks run, as a socket's read waits for the peer while the client's writes go
// out.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <span>

#include "core/common/testing/scripted_stream.h"

namespace kh::fuzz {

inline stream::StreamPtr ScriptStream(boost::asio::io_context& io, std::span<const uint8_t> data, size_t step,
                                      bool buffered) {
  auto s = std::make_unique<testing::ScriptedStream>(
      io.get_executor(), testing::ScriptedStream::Options{.max_read = step,
                                                          .yields_before_read = buffered ? 0 : 3,
                                                          .close_ends_reads = true});
  s->AddRead(data);
  return s;
}

}  // namespace kh::fuzz
