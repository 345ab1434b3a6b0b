// Test helper: a byte stream played from a script, for tests and fuzz targets that need a peer
// without a socket. Reads hand out the scripted chunks in order (at most `max_read` bytes per
// read, the rest of a chunk stays for the next one) and then end of file; writes are recorded
// call by call; the n-th operation (reads and writes counted together, from 1) can be made to
// fail with a given error.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/stream/stream.h"

namespace kh::testing {

class ScriptedStream final : public stream::Stream {
 public:
  struct Options {
    size_t max_read = std::numeric_limits<size_t>::max();
    // Times a read lets the executor run other work first, as a socket's read waits for the
    // peer (the other side's writes go out before the answer arrives).
    int yields_before_read = 0;
    // Whether close() drops the reads still scripted (later reads see end of file).
    bool close_ends_reads = false;
  };

  explicit ScriptedStream(Executor ex = {}) : ex_(std::move(ex)) {}
  ScriptedStream(Executor ex, Options options) : ex_(std::move(ex)), options_(options) {}

  using Stream::read_some;
  using Stream::write;

  // Script ------------------------------------------------------------------------------------
  // An empty chunk adds nothing: a read never returns zero bytes.
  void AddRead(std::string_view bytes) {
    if (!bytes.empty()) reads_.emplace_back(bytes.begin(), bytes.end());
  }
  void AddRead(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) reads_.emplace_back(bytes.begin(), bytes.end());
  }
  // The `n`-th operation (from 1) fails with `error` instead of reading or writing.
  void FailAt(size_t n, Error error) { failures_[n] = std::move(error); }
  void OnClose(std::function<void()> f) { on_close_ = std::move(f); }
  void SetRemoteAddress(net::Destination d) { remote_ = std::move(d); }

  // What happened -----------------------------------------------------------------------------
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  std::string written() const {
    std::string all;
    for (const auto& w : writes_) all.append(w.begin(), w.end());
    return all;
  }
  bool closed() const { return closed_; }
  size_t operations() const { return operations_; }
  size_t pending_reads() const { return reads_.size(); }

  // Stream --------------------------------------------------------------------------------------
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    for (int i = 0; i < options_.yields_before_read; ++i)
      co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    if (auto failure = Failure()) co_return *failure;
    if (reads_.empty()) co_return Error(errc::eof);
    auto& chunk = reads_.front();
    const size_t n = std::min({buffers[0].size(), options_.max_read, chunk.size() - offset_});
    std::memcpy(buffers[0].data(), chunk.data() + offset_, n);
    offset_ += n;
    if (offset_ == chunk.size()) {
      reads_.pop_front();
      offset_ = 0;
    }
    co_return n;
  }

  Task<Result<void>> write(stream::ConstBuffers buffers) override {
    if (auto failure = Failure()) co_return *failure;
    std::vector<uint8_t> w;
    for (const auto& b : buffers) {
      auto* p = static_cast<const uint8_t*>(b.data());
      w.insert(w.end(), p, p + b.size());
    }
    writes_.push_back(std::move(w));
    co_return Ok();
  }

  void close() override {
    closed_ = true;
    if (options_.close_ends_reads) {
      reads_.clear();
      offset_ = 0;
    }
    if (on_close_) on_close_();
  }

  Executor get_executor() override { return ex_; }
  net::Destination remote_address() const override { return remote_; }

 private:
  std::optional<Error> Failure() {
    auto it = failures_.find(++operations_);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  Executor ex_;
  Options options_;
  std::deque<std::vector<uint8_t>> reads_;
  size_t offset_ = 0;  // into reads_.front()
  std::vector<std::vector<uint8_t>> writes_;
  std::map<size_t, Error> failures_;
  std::function<void()> on_close_;
  net::Destination remote_;
  size_t operations_ = 0;
  bool closed_ = false;
};

}  // namespace kh::testing
