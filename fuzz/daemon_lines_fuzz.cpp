// The control server's line framing and its accounting, driven over real Unix-domain connections:
// the input is a script of byte runs, each sent on one of four connections (pieces split at
// 0xff 0x00; a piece's first byte picks the connection, the rest is sent as it stands). Then every
// connection half-closes and the target reads what the server answers. Whatever the bytes, each
// connection gets at most one answer, a single JSON line with a "status", and is closed; the
// bytes held for lines never pass the budget, and once every connection is gone the server holds
// nothing and reads nothing.
//
// The server executes what it decodes, so the target leaves the host's network and mounts first
// (a "connect" then configures only a network of its own).
#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "daemon/server.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace std::chrono_literals;
using kh::daemon::ControlServer;
using kh::daemon::ServerLimits;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "daemon_lines_fuzz: %s\n", what);
  std::abort();
}

// Small limits, so that short inputs reach every refusal: too long, over the budget, too many
// connections reading, too slow.
ServerLimits Limits() {
  ServerLimits l;
  l.maxLine = 12288;
  l.shortLine = 4096;  // the server's first read buffer, so that short lines stay short
  l.maxReading = 3;
  l.maxHeldBytes = 40960;  // the short lines' reserve and room for one and a half long lines
  l.lineTimeout = 2s;
  return l;
}

// Leaves the host's network namespace and mount table, and hides /var/log and /run behind
// empty file systems, so that nothing a decoded command does reaches the host.
void Isolate() {
  int flags = CLONE_NEWNET | CLONE_NEWNS;
  if (::geteuid() != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) Fail("cannot leave the host's network and mount namespaces");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("cannot make mounts private");
  for (const char* dir : {"/run", "/var/log"}) {
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) Fail("cannot hide /run or /var/log");
  }
}

struct Server {
  std::string dir, path;
  std::unique_ptr<ControlServer> server;
  std::thread thread;

  Server() {
    Isolate();
    kh::fuzz::SilenceLogs();
    char tmpl[] = "/run/kh_lines_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
    dir = tmpl;
    path = dir + "/daemon.sock";
    kh::daemon::Listener l;
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l.fd, SOMAXCONN) != 0) {
      Fail("cannot listen");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Fail("lstat");
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.ctime = st.st_ctim;
    kh::daemon::Options options;
    options.socket = path;
    options.datDir = dir;
    server = std::make_unique<ControlServer>(options, Limits());
    thread = std::thread([this, l] { server->Serve(l); });
  }
};

Server& TheServer() {
  static Server* s = new Server();  // lives as long as the process, like the fuzzer's loop
  return *s;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EAGAIN) Fail("connect");
  return fd;
}

// Reads until the server closes (it must, within the line time-out and then some).
std::string ReadToEnd(int fd) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) Fail("a connection was neither answered nor closed");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return out;  // closed, or reset after an answer
    out.append(buf, static_cast<size_t>(n));
  }
}

void CheckAnswer(const std::string& answer) {
  if (answer.empty()) return;  // closed without an answer: the line never ended
  if (answer.back() != '\n' || answer.find('\n') != answer.size() - 1) Fail("answer is not one line");
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(answer).substr(0, answer.size() - 1), ec);
  if (ec || !v.is_object() || !v.as_object().contains("status")) Fail("answer is not a JSON object with a status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = TheServer();
  std::array<int, 4> fds;
  fds.fill(-1);
  for (const auto& piece : kh::fuzz::SplitPieces({data, size})) {
    if (piece.empty()) continue;
    int& fd = fds[piece[0] % fds.size()];
    if (fd < 0) fd = Connect(s.path);
    // Bytes the server does not take now (a full socket buffer, or a connection it closed) are
    // dropped: a hostile client may do the same.
    (void)::send(fd, piece.data() + 1, piece.size() - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  for (int fd : fds) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
  }
  for (int& fd : fds) {
    if (fd < 0) continue;
    CheckAnswer(ReadToEnd(fd));
    ::close(fd);
    fd = -1;
  }
  if (s.server->PeakHeldBytes() > Limits().maxHeldBytes) Fail("held bytes passed the budget");
  // The server lets go of a connection's charge when its task ends, just after the close.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (s.server->HeldBytes() != 0 || s.server->Reading() != 0) {
    if (std::chrono::steady_clock::now() > end) Fail("bytes or readers still held after every connection closed");
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}
