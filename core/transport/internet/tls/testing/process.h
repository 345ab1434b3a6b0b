// Test helper: a child process (a third-party peer such as openssl s_server, gnutls-serv or
// nginx) with its standard input on a pipe and its output collected; stopped with SIGTERM when
// the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kh::tls::testing {

class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until standard output or error holds `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Write(std::string_view s);
  std::string output();
  void Stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();
// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);

}  // namespace kh::tls::testing
