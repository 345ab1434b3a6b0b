/*
 * Carries buffers from a writer task to a reader task through one queue guarded by a mutex. Both
 * ends hold the same Pipe: a write appends and wakes the reader, a read empties the queue and
 * wakes the writer. Waiting is done outside the lock, and a woken task checks the state again
 * before it acts. Two such pipes, crossed, make the pair of links that joins both sides of a flow.
 */
#include "core/common/pipe/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <mutex>

#include "core/common/platform/env.h"
#include "core/common/signal/notifier.h"
#include "core/common/task/race.h"

namespace kh::pipe {

namespace asio = boost::asio;

// Open is left once and not entered again. Closed can still turn into Errored when an interrupt
// drops queued data.
enum class State { Open, Closed, Errored };

// State shared by reader and writer. `mu` guards data, state, err and handedOut, and must not be
// held across a co_await.
class Pipe {
 public:
  explicit Pipe(Option o) : option(o) {}

  Option option;
  std::mutex mu;
  buf::MultiBuffer data;
  State state = State::Open;
  Error err;  // room for one error handed to the reader
  signal::Notifier readSignal;
  signal::Notifier writeSignal;
  signal::Notifier drainSignal;
  bool handedOut = false;  // a batch was taken and the reader has not come back since

  // Takes what a read can give right now: data, the end, an error; nullopt means wait.
  // `entering` marks the first try of a read call: the reader is back for more, so whatever it
  // took before has been handled, which a writer waiting in Drain() may want to know.
  std::optional<Result<buf::MultiBuffer>> TryRead(bool entering = false) {
    bool back = false;
    std::optional<Result<buf::MultiBuffer>> out;
    {
      std::lock_guard lk(mu);
      // Must run before TakeLocked(), which sets the flag again if this read takes another batch.
      // A retry with `entering` false leaves the flag alone.
      back = entering && std::exchange(handedOut, false);
      out = TakeLocked();
    }
    if (back) drainSignal.Signal();
    return out;
  }

 private:
  // Call with `mu` held. The order is the contract: queued data first, then a handed-over error,
  // then the end state, so a close never hides data.
  std::optional<Result<buf::MultiBuffer>> TakeLocked() {
    if (!buf::IsEmpty(data)) {
      buf::MultiBuffer out = std::move(data);
      data.clear();
      handedOut = true;
      writeSignal.Signal();
      return Result<buf::MultiBuffer>(std::move(out));
    }
    data.clear();
    if (err) return Result<buf::MultiBuffer>(std::exchange(err, Error()));
    if (state == State::Closed) return Result<buf::MultiBuffer>(ErrEOF());
    if (state == State::Errored) return Result<buf::MultiBuffer>(ErrClosedPipe());
    return std::nullopt;
  }

 public:
  void Interrupt() {
    // Declared outside the locked block, so the dropped buffers are freed after the mutex is
    // released.
    buf::MultiBuffer drop;
    {
      std::lock_guard lk(mu);
      bool had = !buf::IsEmpty(data);
      drop = std::move(data);
      data.clear();
      if (state == State::Open || (state == State::Closed && had)) state = State::Errored;
    }
    readSignal.Signal();
    writeSignal.Signal();
    drainSignal.Signal();
  }
};

int32_t DefaultBufferSize() {
  constexpr int32_t kDefault = 512 * 1024;
  constexpr int32_t kUnset = std::numeric_limits<int32_t>::min();
  int32_t mib = platform::EnvFlag("vela.ray.buffer.size").GetValueAsInt(kUnset);
  if (mib == kUnset) return kDefault;
  if (mib <= 0) return -1;  // 0 or negative: no limit
  // Widened before multiplying: 2048 MiB is 2147483648 bytes, one more than int32_t holds, and is
  // capped to 2147483647.
  int64_t bytes = static_cast<int64_t>(mib) * 1024 * 1024;
  return bytes > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(bytes);
}

Option OptionsFromContext(const Context& ctx) {
  // Only server-side inbounds attach a buffer policy; none do on this client's road.
  int32_t size = DefaultBufferSize();
  return size < 0 ? WithoutSizeLimit() : WithSizeLimit(size);
}

Task<Result<buf::MultiBuffer>> PipeReader::ReadMultiBuffer() {
  // Only the first try counts as the reader coming back; a retry after a wake-up must not.
  for (bool entering = true;; entering = false) {
    if (auto r = p_->TryRead(entering)) co_return std::move(*r);
    auto w = co_await p_->readSignal.Wait();
    if (!w) co_return w.error();
  }
}

Task<Result<buf::MultiBuffer>> PipeReader::ReadMultiBufferTimeout(buf::Duration d) {
  if (auto r = p_->TryRead(true)) co_return std::move(*r);
  // One timer serves the whole loop, so a wake-up that brings no data does not extend the
  // deadline.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  for (;;) {
    auto woken = co_await task::BeforeTimer(p_->readSignal.Wait(), timer);
    // Tried before the timeout is reported, so data that arrives just as the timer fires is still
    // returned.
    if (auto r = p_->TryRead()) co_return std::move(*r);
    if (!woken) co_return ErrIOTimeout();
    if (!*woken) co_return woken->error();
  }
}

void PipeReader::Interrupt() { p_->Interrupt(); }

void PipeReader::ReturnAnError(Error e) {
  {
    std::lock_guard lk(p_->mu);
    // An unread earlier error is replaced. The state is untouched, so the pipe works on after the
    // error is taken.
    p_->err = std::move(e);
  }
  p_->readSignal.Signal();
}

Error PipeReader::Recover() {
  std::lock_guard lk(p_->mu);
  return std::exchange(p_->err, Error());
}

Task<Result<void>> PipeWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (buf::IsEmpty(mb)) co_return Ok();
  for (;;) {
    {
      std::unique_lock lk(p_->mu);
      if (p_->state != State::Open) {
        lk.unlock();
        mb.clear();
        co_return ErrClosedPipe();
      }
      const int32_t limit = p_->option.limit;
      // Tests what is already queued, not the new size. With limit 0 an empty queue accepts a
      // write of any length, and the next one waits.
      if (limit < 0 || buf::Len(p_->data) <= limit) {
        buf::MergeMulti(p_->data, std::move(mb));
        lk.unlock();
        p_->readSignal.Signal();
        co_return Ok();
      }
      // The caller sees success although the data is dropped.
      if (p_->option.discardOverflow) {
        lk.unlock();
        mb.clear();
        co_return Ok();
      }
    }
    auto w = co_await p_->writeSignal.Wait();
    if (!w) co_return w.error();
  }
}

Result<void> PipeWriter::Close() {
  {
    std::lock_guard lk(p_->mu);
    if (p_->state != State::Open) return {};
    p_->state = State::Closed;
  }
  p_->readSignal.Signal();
  p_->writeSignal.Signal();
  p_->drainSignal.Signal();
  return {};
}

Task<bool> PipeWriter::Drain() {
  for (;;) {
    {
      std::lock_guard lk(p_->mu);
      if (p_->state != State::Open) co_return false;
      // An empty queue is not enough: it is empty as soon as a batch is taken, while the reader
      // may still be handling it.
      if (buf::IsEmpty(p_->data) && !p_->handedOut) co_return true;
    }
    if (!co_await p_->drainSignal.Wait()) co_return false;
  }
}

void PipeWriter::Interrupt() { p_->Interrupt(); }

int32_t PipeWriter::Len() const {
  std::lock_guard lk(p_->mu);
  return buf::Len(p_->data);
}

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> New(Option opt) {
  auto p = std::make_shared<Pipe>(opt);
  return {std::make_unique<PipeReader>(p), std::make_unique<PipeWriter>(p)};
}

std::pair<Link, Link> NewLinkPair(Option opt) {
  // Uplink runs from inbound to outbound, downlink the other way. Each has its own queue, so the
  // limit applies per direction.
  auto [uplinkReader, uplinkWriter] = New(opt);
  auto [downlinkReader, downlinkWriter] = New(opt);
  Link inbound{std::move(downlinkReader), std::move(uplinkWriter)};
  Link outbound{std::move(uplinkReader), std::move(downlinkWriter)};
  return {std::move(inbound), std::move(outbound)};
}

}  // namespace kh::pipe
