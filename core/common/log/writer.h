// Buffered log handlers: a bounded queue in front of one writer task per output.
//
// `Handle` never waits: it puts the message into a queue of 128 entries (a message that finds
// the queue full is dropped) and starts the writer task when none is running. The writer task
// opens its output, writes each queued message's text with a local date-and-time prefix
// ("2026/06/27 14:03:09.123456 ") and a line feed, and ends when nothing was written during a
// whole check interval (60 s) or when the handler is closed; the output is closed with it and the
// next message starts a new task. When the output cannot be opened, the task ends and the queued
// messages wait for the next start.
//
// The writer task is a thread of its own: outputs are files and the console, whose writes block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/result.h"
#include "core/common/log/log.h"

namespace kh::log {

// The output of one run of the writer task.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line (prefix, text, line feed).
  virtual void Write(std::string_view line) = 0;
};
using SinkOpener = std::function<Result<std::unique_ptr<LineSink>>()>;

// Writes to a descriptor; closes it at the end when owned.
class FdSink final : public LineSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  void Write(std::string_view line) override;

 private:
  int fd_;
  bool owned_;
};

// Opens a log file for appending, confined to the log directory (platform::OpenConfinedFile: only
// the final file-name component of `path` is kept; created with mode 0600 when missing, never
// through a symbolic link, close-on-exec). Every log file of the core is opened here.
Result<int> OpenLogFile(const std::string& path);

// Standard output and standard error (never closed), and a file opened with OpenLogFile.
SinkOpener StdoutSink();
SinkOpener StderrSink();
SinkOpener FileSink(std::string path);

// "YYYY/MM/DD HH:MM:SS.uuuuuu " in local time.
std::string LinePrefix(std::chrono::system_clock::time_point t);

class BufferedHandler final : public Handler {
 public:
  static constexpr size_t kQueueSize = 128;

  explicit BufferedHandler(SinkOpener opener, std::chrono::milliseconds check_interval = std::chrono::seconds(60));
  // Closes the handler.
  ~BufferedHandler() override;

  void Handle(std::unique_ptr<Message> msg) override;
  // Ends the writer task once it has written what is queued; later messages are dropped. Does
  // not wait for the task (its output may be blocked).
  void Close();

  // Messages waiting in the queue, and whether a writer task is running (for tests).
  size_t Queued() const;
  bool WriterRunning() const;

 private:
  struct State;
  static void WriterTask(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kh::log
