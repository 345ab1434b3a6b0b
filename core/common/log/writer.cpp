/*
 * Writes log messages to a descriptor from a detached thread, so that a slow output does not hold
 * up the threads that log. Callers append to a bounded queue under a mutex; the writer takes the
 * whole queue at once, releases the mutex and then writes. The `running` flag, guarded by the same
 * mutex, keeps it to one writer loop at a time and tells a caller when to start a new one.
 */
#include "core/common/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/platform/confine.h"

namespace kh::log {

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failing output drops the line
    // A write may take only part of the line; the loop goes on with the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Result<int> OpenLogFile(const std::string& path) {
  auto f = platform::OpenConfinedFile(path);
  if (!f) return f.error();
  // Ownership of the descriptor passes to the caller, which has to close it; FileSink does so
  // through an owning FdSink.
  return f->release();
}

SinkOpener StdoutSink() {
  return []() -> Result<std::unique_ptr<LineSink>> { return std::unique_ptr<LineSink>(new FdSink(STDOUT_FILENO, false)); };
}

SinkOpener StderrSink() {
  return []() -> Result<std::unique_ptr<LineSink>> { return std::unique_ptr<LineSink>(new FdSink(STDERR_FILENO, false)); };
}

SinkOpener FileSink(std::string path) {
  return [path = std::move(path)]() -> Result<std::unique_ptr<LineSink>> {
    auto fd = OpenLogFile(path);
    if (!fd) return fd.error();
    return std::unique_ptr<LineSink>(new FdSink(*fd, true));
  };
}

std::string LinePrefix(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1 µs gives secs = 0,
  // micros = -1, which becomes secs = -1, micros = 999999.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Shared by the handler and its detached writer, so a writer that is still blocked when the
// handler is destroyed keeps valid state.
struct BufferedHandler::State {
  explicit State(SinkOpener o, std::chrono::milliseconds i) : opener(std::move(o)), interval(i) {}
  const SinkOpener opener;
  const std::chrono::milliseconds interval;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Message>> queue;  // at most kQueueSize
  bool running = false;
  bool closed = false;
};

BufferedHandler::BufferedHandler(SinkOpener opener, std::chrono::milliseconds check_interval)
    : state_(std::make_shared<State>(std::move(opener), check_interval)) {}

BufferedHandler::~BufferedHandler() { Close(); }

void BufferedHandler::Handle(std::unique_ptr<Message> msg) {
  std::unique_lock lock(state_->mu);
  if (state_->closed || state_->queue.size() >= kQueueSize) return;  // dropped
  state_->queue.push_back(std::move(msg));
  if (state_->running) {
    lock.unlock();
    state_->cv.notify_one();
    return;
  }
  // Set before the lock is released, so a second caller cannot start another writer.
  state_->running = true;
  try {
    std::thread(WriterTask, state_).detach();
  } catch (const std::system_error&) {
    state_->running = false;  // no thread now: the queue waits for the next message
  }
}

void BufferedHandler::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

size_t BufferedHandler::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

bool BufferedHandler::WriterRunning() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

void BufferedHandler::WriterTask(std::shared_ptr<State> s) {
  // The opener runs without the lock, since opening may block. If it fails, the queue is left as
  // it is for a later start.
  auto sink = s->opener();
  if (!sink) {
    std::lock_guard lock(s->mu);
    s->running = false;
    return;
  }
  using clock = std::chrono::steady_clock;
  auto next_check = clock::now() + s->interval;
  bool wrote = false;
  std::vector<std::unique_ptr<Message>> batch;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      // Tested only with an empty queue, so messages accepted before Close are written first.
      if (s->closed) break;
      if (clock::now() >= next_check) {
        // With a 60 s interval, a single message written at 1 s lets the check at 60 s pass and
        // clears `wrote`; the check at 120 s then ends the task.
        if (!wrote) break;  // a whole interval without output: end, the next message restarts
        wrote = false;
        next_check = clock::now() + s->interval;
      }
      s->cv.wait_until(lock, next_check, [&] { return !s->queue.empty() || s->closed; });
      continue;
    }
    while (!s->queue.empty()) {
      batch.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    // Handle can fill the queue again while this batch is written, so a blocked output holds the
    // batch plus up to kQueueSize messages.
    lock.unlock();
    for (auto& msg : batch) {
      std::string line = LinePrefix(std::chrono::system_clock::now());
      line += msg->String();
      line += '\n';
      (*sink)->Write(line);
    }
    batch.clear();
    wrote = true;
    lock.lock();
  }
  // Cleared under the same lock that last saw the queue empty, so a message arriving now either
  // was seen by this loop or starts a new writer.
  s->running = false;
  lock.unlock();
  sink->reset();  // the output closes when the task ends
}

}  // namespace kh::log
