/*
 * Starts a child process with its input and output on pipes, and helps tests pick a port and find
 * a program. The constructor spawns the child and a reader thread, which appends to output_ under
 * mu_ and wakes WaitFor. Stop ends the child first and then the reader, and can be called again,
 * as the destructor does.
 */
#include "core/transport/internet/tls/testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace kh::tls::testing {

Process::Process(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of the child; the dup2 copies on 0, 1 and 2 do not inherit
  // the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // read returns 0 once no process holds the write end, which is why the parent closes its own
  // copy above.
  reader_ = std::thread([this] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard l(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

Process::~Process() { Stop(); }

void Process::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 50 polls 20 ms apart give the child about one second to exit before SIGKILL.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (in_ >= 0) ::close(in_), in_ = -1;
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_), out_ = -1;
}

bool Process::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // Searches the whole output so far, so text printed before the call counts too.
  return cv_.wait_for(l, timeout, [&] { return output_.find(needle) != std::string::npos; });
}

void Process::Write(std::string_view s) {
  if (in_ >= 0) {
    ssize_t n = ::write(in_, s.data(), s.size());
    (void)n;
  }
}

std::string Process::output() {
  std::lock_guard l(mu_);
  return output_;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool HaveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With <= the empty entry after a trailing colon is tried as well; it gives a relative path, so
  // the current directory is searched.
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, colon - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace kh::tls::testing
