// Pipe: the in-memory channel between an inbound side and an outbound side of a flow.
//
// One reader task and one writer task at a time; they may run on different threads. Writes
// append whole MultiBuffers (no copy); a read takes everything queued at once. With a byte limit
// the writer waits while the queue exceeds it (or, with discard-overflow, drops the write); the
// queue may pass the limit by one write. Close() ends the pipe after the queued data; Interrupt()
// drops the queued data. A cancelled or timed-out read never loses queued data.
#pragma once

#include <memory>
#include <utility>

#include "core/common/buf/io.h"
#include "core/common/session/context.h"

namespace kh::pipe {

struct Option {
  int32_t limit = -1;  // bytes; -1 for none
  bool discardOverflow = false;
};

using OptionFn = void (*)(Option&);
inline Option WithSizeLimit(int32_t n) { return Option{n, false}; }
inline Option WithoutSizeLimit() { return Option{-1, false}; }
inline Option DiscardOverflow(Option o) {
  o.discardOverflow = true;
  return o;
}
// The limit for a flow: the buffer policy of the context when it carries one, else the default
// buffer size: 512 KiB, or N MiB when "vela.ray.buffer.size" is a whole number N (0 or
// negative: no limit, given as -1; sizes beyond the 32-bit range are capped).
Option OptionsFromContext(const Context& ctx);
int32_t DefaultBufferSize();

class Pipe;

class PipeReader final : public buf::TimeoutReader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Task<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(buf::Duration d) override;
  void Interrupt() override;
  // Hands an error to a waiting (or the next) read; Recover takes it back without waiting.
  void ReturnAnError(Error e);
  Error Recover();

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeWriter final : public buf::Writer {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override;
  void Interrupt() override;
  // True once the queue is empty and the reader has come back for more after taking the last
  // batch, that is, has finished handling it; false when the pipe is closed or broken first.
  Task<bool> Drain() override;
  int32_t Len() const;

 private:
  std::shared_ptr<Pipe> p_;
};

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> New(Option opt = {});

// Link: the reader and writer that join one side of a flow to the other.
struct Link {
  std::unique_ptr<buf::TimeoutReader> Reader;
  std::unique_ptr<buf::Writer> Writer;
};

// Two pipes crossed: what the inbound side holds and what the outbound side holds.
std::pair<Link, Link> NewLinkPair(Option opt = {});

}  // namespace kh::pipe
