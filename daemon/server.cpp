#include "daemon/server.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "daemon/core_runner.h"
#include "daemon/daemon.h"
#include "daemon/log.h"
#include "daemon/protocol.h"

namespace kh::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;

namespace {

Error Errno(std::string_view op, int e) {
  return Error::New("", op, ": ", std::strerror(e)).WithCode(std::error_code(e, std::system_category()));
}

// Changes owner (user 0, group `gid` or unchanged for -1) and mode of the socket file without
// following a symbolic link that might have replaced it.
void ProtectSocketFile(const std::string& path, gid_t gid, mode_t mode) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISSOCK(st.st_mode)) {
    ::close(fd);
    fd = -1;
    errno = ENOTSOCK;
  }
  if (fd < 0) {
    int e = errno;
    Logf("warning: chown socket: {}", Errno("chown " + path, e).String());
    Logf("warning: chmod socket: {}", Errno("chmod " + path, e).String());
    return;
  }
  int rc;
  do {
    rc = ::fchownat(fd, "", 0, gid, AT_EMPTY_PATH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) Logf("warning: chown socket: {}", Errno("chown " + path, errno).String());
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), mode) != 0) Logf("warning: chmod socket: {}", Errno("chmod " + path, errno).String());
  ::close(fd);
}

// Creates `path` and its missing parents with `mode`; existing directories are left as they are.
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errno("mkdir " + path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) KH_TRY(MkdirAll(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir " + path, errno);
  return {};
}

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Completion of a detached task: an exception that escaped it is logged, never rethrown.
auto LogFailure(std::string_view what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Logf("{}: {}", what, ex.what());
    }
  };
}

class Server {
 public:
  Server(asio::io_context& io, asio::signal_set& signals, const Options& options, Listener listener)
      : options_(options),
        listener_(listener),
        daemon_(options.datDir),
        io_(io),
        acceptor_(io_, asio::local::stream_protocol(), listener.fd),
        signals_(signals),
        commands_(1) {}

  int Run() {
    asio::co_spawn(io_, Shutdown(), LogFailure("shutdown"));
    asio::co_spawn(io_, AcceptLoop(), LogFailure("accept"));
    io_.run();
    commands_.stop();
    commands_.join();
    return 0;
  }

 private:
  // Runs `f` on the command thread and resumes on the server's thread with its result.
  template <typename F>
  awaitable<response> OnCommandThread(F f) {
    co_return co_await asio::co_spawn(
        commands_.get_executor(), [f = std::move(f)]() -> awaitable<response> { co_return f(); },
        use_awaitable);
  }

  awaitable<void> AcceptLoop() {
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      auto [ec, conn] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
      if (stopping_) co_return;
      if (ec) {
        // Running out of descriptors or memory is waited out rather than ending the daemon:
        // clients holding connections open must not be able to stop it.
        if (IsTransientAcceptError(ec)) {
          asio::steady_timer timer(io_, pause);
          co_await timer.async_wait(asio::as_tuple(use_awaitable));
          pause = std::min(pause * 2, std::chrono::milliseconds(1000));
          continue;
        }
        RemoveSocketFile(options_.socket, listener_);
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        std::_Exit(0);  // the core, if any, ends with the process
      }
      pause = std::chrono::milliseconds(50);
      asio::co_spawn(io_, handleConn(std::move(conn)), LogFailure("connection"));
    }
  }

  awaitable<void> handleConn(Socket conn) {
    std::string line;
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) co_return;  // closed or failed before a line feed: no answer
      if (const void* nl = std::memchr(buf.data(), '\n', n)) {
        line.append(buf.data(), static_cast<const char*>(nl) - buf.data() + 1);
        break;
      }
      line.append(buf.data(), n);
      if (line.size() > kMaxCommandLine) {
        response r;
        r.Status = "error";
        r.Message = fmt::format("invalid command: command line longer than {} bytes", kMaxCommandLine);
        co_await writeResponse(conn, r);
        co_return;
      }
    }

    // Jobs for the command thread capture only references to locals of this frame: GCC 12
    // mishandles temporaries with destructors inside co_await expressions.
    response r;
    auto decoded = DecodeCommand(line);
    line = std::string();
    if (!decoded.ok()) {
      r.Status = "error";
      r.Message = "invalid command: " + decoded.error().String();
      co_await writeResponse(conn, r);
      co_return;
    }
    const command& c = *decoded;
    if (c.Cmd == "status") {
      r = co_await OnCommandThread([this] { return daemon_.status(); });
    } else if (c.Cmd == "connect") {
      r = co_await OnCommandThread([this, &c] { return daemon_.connect(c.Config, c.TunName, c.KillSwitch); });
    } else if (c.Cmd == "disconnect") {
      r = co_await OnCommandThread([this] { return daemon_.disconnect(); });
    } else if (c.Cmd == "set_kill_switch") {
      r = co_await OnCommandThread([this, &c] { return daemon_.setKillSwitch(c.Enabled); });
    } else if (c.Cmd == "observatory_status") {
      r = daemon_.observatoryStatus();
    } else {
      r.Status = "error";
      r.Message = "unknown command: " + c.Cmd;
    }
    co_await writeResponse(conn, r);
  }

  // Sends the response line with one write and closes the connection; failures (a client that
  // has gone) are ignored.
  awaitable<void> writeResponse(Socket& conn, const response& r) {
    std::string out = EncodeResponse(r);
    out.push_back('\n');
    co_await asio::async_write(conn, asio::buffer(out), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    conn.shutdown(Socket::shutdown_both, ignored);
    conn.close(ignored);
  }

  awaitable<void> Shutdown() {
    auto [ec, signo] = co_await signals_.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    Logf("shutting down...");
    co_await OnCommandThread([this] {
      daemon_.shutdown();
      return response{};
    });
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    RemoveSocketFile(options_.socket, listener_);
    io_.stop();
  }

  const Options& options_;
  Listener listener_;
  daemon daemon_;
  asio::io_context& io_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::signal_set& signals_;
  asio::thread_pool commands_;
  bool stopping_ = false;
};

}  // namespace

Result<Listener> listen(const std::string& socketPath) {
  KH_TRY(MkdirAll(std::string(kSocketDirectory), 0755));

  ::remove(socketPath.c_str());

  // The group decides the mode; the socket is created with that mode already, so that it is
  // never reachable by more users than intended, even for a moment.
  mode_t mode = 0600;
  gid_t gid = static_cast<gid_t>(-1);
  {
    struct group grp {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getgrnam_r(std::string(kSocketGroup).c_str(), &grp, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
      Logf("warning: group \"{}\" not found (run install-daemon.sh) \u2014 socket will be root-only", kSocketGroup);
    } else {
      mode = 0660;
      gid = found->gr_gid;
    }
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
    return Error::New("", "listen unix ", socketPath, ": bind: invalid argument");
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("listen unix " + socketPath + ": socket", errno);
  mode_t old_mask = ::umask(0777 & ~mode);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd);
    return Errno("listen unix " + socketPath + ": bind", bind_errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Errno("listen unix " + socketPath + ": listen", e);
  }
  ProtectSocketFile(socketPath, gid, mode);
  Listener l;
  l.fd = fd;
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0) {
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.ctime = st.st_ctim;
  }
  return l;
}

void RemoveSocketFile(const std::string& socketPath, const Listener& l) {
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) return;
  if (st.st_dev != l.dev || st.st_ino != l.ino || st.st_ctim.tv_sec != l.ctime.tv_sec ||
      st.st_ctim.tv_nsec != l.ctime.tv_nsec) {
    return;
  }
  ::unlink(socketPath.c_str());
}

int Run(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that went away must never end the process
  // Termination signals are caught before the socket exists: one that arrives while the daemon
  // starts is queued and handled as soon as the server runs, never fatal.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto listener = listen(options.socket);
  if (!listener.ok()) {
    Logf("listen on {}: {}", options.socket, listener.error().String());
    return 1;
  }
  PrepareCoreDirectories();  // after listen: the webhook directory lies in /run/keelhaven
  Logf("keelhaven_daemon listening on {} (datDir={})", options.socket, options.datDir);
  Server server(io, signals, options, *listener);
  return server.Run();
}

}  // namespace kh::daemon
