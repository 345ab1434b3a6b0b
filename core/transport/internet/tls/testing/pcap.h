// Test helper: records the bytes of a stream in both directions and writes them as a pcap of one
// TCP connection (client port 50000, server port 443), so that tshark can decrypt the session
// with the key log. Checksums are left zero; tshark does not check them by default.
#pragma once

#include <string>
#include <vector>

#include "core/common/stream/stream.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::tls::testing {

struct Segment {
  bool from_client;
  Bytes data;
};

class RecordingStream final : public stream::Stream {
 public:
  RecordingStream(stream::StreamPtr inner, std::vector<Segment>* log) : inner_(std::move(inner)), log_(log) {}
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  Task<Result<void>> shutdown_write() override { co_return co_await inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  Stream* lower() override { return inner_.get(); }

 private:
  stream::StreamPtr inner_;
  std::vector<Segment>* log_;
};

bool WritePcap(const std::string& path, const std::vector<Segment>& segments);

}  // namespace kh::tls::testing
