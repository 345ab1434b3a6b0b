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

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// Runs the daemon's commands one at a time on its own thread. Urgent jobs ("status", the
// shutdown step) run before the jobs still queued, so they wait only for the one running.
class CommandThread {
 public:
  CommandThread() : thread_([this] { Loop(); }) {}
  ~CommandThread() { Stop(); }

  void Post(std::function<void()> job, bool urgent) {
    {
      std::lock_guard lock(mu_);
      (urgent ? urgent_ : queued_).push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Ends the thread after the running job; jobs not started are dropped.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    urgent_.clear();
    queued_.clear();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !urgent_.empty() || !queued_.empty(); });
        if (stop_) return;
        auto& from = urgent_.empty() ? queued_ : urgent_;
        job = std::move(from.front());
        from.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> urgent_, queued_;
  bool stop_ = false;
  std::thread thread_;
};

// Bytes read per step; also the buffer every connection starts with.
constexpr size_t kReadChunk = 4096;

// Sends `r` if the socket takes it at once, and closes the connection. For refusals while a
// client is still sending: such a client may never read, and nothing may wait for it.
void AnswerAndClose(Socket& conn, const response& r) {
  std::string out = EncodeResponse(r);
  out.push_back('\n');
  (void)::send(conn.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  conn.shutdown(Socket::shutdown_both, ignored);
  conn.close(ignored);
}

response ErrorResponse(std::string message) {
  response r;
  r.Status = "error";
  r.Message = std::move(message);
  return r;
}

// Heap held by a decoded command.
size_t HeldBy(const command& c) {
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; };
  return heap(c.Cmd) + heap(c.Config) + heap(c.TunName);
}

}  // namespace

class ControlServer::Impl {
 public:
  Impl(const Options& options, ServerLimits limits)
      : options_(options),
        limits_(limits),
        daemon_(options.datDir),
        io_(1),
        signals_(io_, SIGTERM, SIGINT),
        sweep_(io_),
        decoder_(1) {}

  ~Impl() {
    commands_.Stop();
    decoder_.stop();
    decoder_.join();
  }

  int Serve(Listener listener) {
    listener_ = listener;
    acceptor_.emplace(io_, asio::local::stream_protocol(), listener.fd);
    asio::co_spawn(io_, Shutdown(), LogFailure("shutdown"));
    asio::co_spawn(io_, AcceptLoop(), LogFailure("accept"));
    asio::co_spawn(io_, SweepLoop(), LogFailure("sweep"));
    io_.run();
    commands_.Stop();
    return 0;
  }

  void Stop() {
    asio::post(io_, [this] {
      stop_requested_ = true;
      signals_.cancel();
    });
  }

  std::atomic<size_t> held{0};
  std::atomic<size_t> peak_held{0};
  std::atomic<size_t> reading{0};

 private:
  enum class Refusal { None, TimedOut, Evicted };

  // A connection whose command line is being read, in the list `reading_` (oldest first; all
  // share one time-out, so the oldest also has the earliest deadline).
  struct ReadState {
    Socket* conn = nullptr;
    std::chrono::steady_clock::time_point deadline;
    Refusal refusal = Refusal::None;
    std::list<ReadState*>::iterator at;
    bool listed = false;
  };

  // Bytes one connection holds against the shared budget; given back on destruction.
  class Charge {
   public:
    explicit Charge(Impl& s) : s_(s) {}
    ~Charge() { Set(0); }
    // Grows the charge to `bytes` if the budget has room: all of it for a short line, all but
    // the short lines' reserve for a longer one.
    bool Grow(size_t bytes) {
      if (bytes <= bytes_) return true;
      size_t reserve = s_.limits_.maxReading * s_.limits_.shortLine;
      size_t limit = s_.limits_.maxHeldBytes;
      if (bytes > s_.limits_.shortLine) limit = limit > reserve ? limit - reserve : 0;
      if (s_.held.load() - bytes_ + bytes > limit) return false;
      Set(bytes);
      return true;
    }
    // Sets the charge without asking (shrinking, or a decoded command that replaces its line).
    void Set(size_t bytes) {
      size_t now = s_.held.load() - bytes_ + bytes;
      s_.held.store(now);
      if (now > s_.peak_held.load()) s_.peak_held.store(now);
      bytes_ = bytes;
    }

   private:
    Impl& s_;
    size_t bytes_ = 0;
  };

  // Runs `f` on the command thread and resumes on the server's thread with its result.
  template <typename F>
  awaitable<response> OnCommandThread(F f, bool urgent = false) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(response)>(
        [this, urgent](auto handler, F f) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          commands_.Post(
              [this, h, f]() {
                response r = f();
                asio::post(io_, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
              },
              urgent);
        },
        use_awaitable, std::move(f));
  }

  awaitable<void> AcceptLoop() {
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      auto [ec, conn] = co_await acceptor_->async_accept(asio::as_tuple(use_awaitable));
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
        acceptor_->close(ignored);
        std::_Exit(0);  // the core, if any, ends with the process
      }
      pause = std::chrono::milliseconds(50);
      asio::co_spawn(io_, handleConn(std::move(conn)), LogFailure("connection"));
    }
  }

  // Closes connections whose line is overdue. Wakes at the oldest one's deadline, or when a
  // connection joins an empty list.
  awaitable<void> SweepLoop() {
    for (;;) {
      if (reading_.empty()) sweep_.expires_at(std::chrono::steady_clock::time_point::max());
      else sweep_.expires_at(reading_.front()->deadline);
      co_await sweep_.async_wait(asio::as_tuple(use_awaitable));
      if (stopping_) co_return;
      auto now = std::chrono::steady_clock::now();
      while (!reading_.empty() && reading_.front()->deadline <= now) Refuse(*reading_.front(), Refusal::TimedOut);
    }
  }

  void StartReading(ReadState& st) {
    st.deadline = std::chrono::steady_clock::now() + limits_.lineTimeout;
    bool was_empty = reading_.empty();
    st.at = reading_.insert(reading_.end(), &st);
    st.listed = true;
    if (reading_.size() > limits_.maxReading) Refuse(*reading_.front(), Refusal::Evicted);
    if (was_empty) sweep_.cancel();
    reading.store(reading_.size());
  }

  void StopReading(ReadState& st) {
    if (!st.listed) return;
    reading_.erase(st.at);
    st.listed = false;
    reading.store(reading_.size());
  }

  // Takes the connection out of the reading list and aborts its read; its task answers.
  void Refuse(ReadState& st, Refusal why) {
    st.refusal = why;
    StopReading(st);
    boost::system::error_code ignored;
    st.conn->cancel(ignored);
  }

  std::string RefusalMessage(Refusal why) const {
    if (why == Refusal::TimedOut) {
      return fmt::format("invalid command: no complete command line within {} ms", limits_.lineTimeout.count());
    }
    return fmt::format("server busy: more than {} connections are sending their command line, closing the oldest",
                       limits_.maxReading);
  }

  awaitable<void> handleConn(Socket conn) {
    Charge charge(*this);
    ReadState st;
    st.conn = &conn;
    StartReading(st);
    struct Unlist {
      Impl& s;
      ReadState& st;
      ~Unlist() { s.StopReading(st); }
    } unlist{*this, st};

    // The line is read straight into a buffer whose capacity is charged before it grows.
    std::vector<char> line;
    for (;;) {
      size_t old = line.size();
      if (line.capacity() < old + kReadChunk) {
        size_t cap = std::min(std::max(old + kReadChunk, line.capacity() * 2), limits_.maxLine + kReadChunk + 1);
        if (!charge.Grow(cap)) {
          AnswerAndClose(conn, ErrorResponse(fmt::format(
                                   "server busy: command lines in progress hold the limit of {} bytes, try again later",
                                   limits_.maxHeldBytes)));
          co_return;
        }
        line.reserve(cap);
      }
      line.resize(old + kReadChunk);
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(line.data() + old, kReadChunk), asio::as_tuple(use_awaitable));
      line.resize(old + n);
      if (st.refusal != Refusal::None) {
        AnswerAndClose(conn, ErrorResponse(RefusalMessage(st.refusal)));
        co_return;
      }
      if (ec) co_return;  // closed or failed before a line feed: no answer
      // The limit counts the line without its line feed, also when the feed arrives in the
      // read that crosses the limit.
      const void* nl = std::memchr(line.data() + old, '\n', n);
      if (nl) line.resize(static_cast<const char*>(nl) - line.data() + 1);
      if (line.size() - (nl ? 1 : 0) > limits_.maxLine) {
        AnswerAndClose(conn, ErrorResponse(fmt::format("invalid command: command line longer than {} bytes", limits_.maxLine)));
        co_return;
      }
      if (nl) break;
    }
    StopReading(st);

    // A long line is decoded on the decoder's thread, so that the server keeps accepting and
    // reading meanwhile. Jobs for other threads capture only references to locals of this
    // frame: GCC 12 mishandles temporaries with destructors inside co_await expressions.
    std::string_view text(line.data(), line.size());
    std::optional<Result<command>> decoded;
    if (line.size() <= limits_.shortLine) {
      decoded.emplace(DecodeCommand(text));
    } else {
      co_await asio::co_spawn(
          decoder_.get_executor(),
          [&decoded, text]() -> awaitable<void> {
            decoded.emplace(DecodeCommand(text));
            co_return;
          },
          use_awaitable);
    }
    std::vector<char>().swap(line);
    if (!decoded->ok()) {
      charge.Set(0);
      co_await writeResponse(conn, ErrorResponse("invalid command: " + decoded->error().String()));
      co_return;
    }
    const command& c = **decoded;
    charge.Set(HeldBy(c));

    response r;
    if (c.Cmd == "status") {
      r = co_await OnCommandThread([this] { return daemon_.status(); }, true);
    } else if (c.Cmd == "connect") {
      r = co_await OnCommandThread([this, &c] { return daemon_.connect(c.Config, c.TunName, c.KillSwitch); });
    } else if (c.Cmd == "disconnect") {
      r = co_await OnCommandThread([this] { return daemon_.disconnect(); });
    } else if (c.Cmd == "set_kill_switch") {
      r = co_await OnCommandThread([this, &c] { return daemon_.setKillSwitch(c.Enabled); });
    } else if (c.Cmd == "observatory_status") {
      r = daemon_.observatoryStatus();
    } else {
      r = ErrorResponse(UnknownCommandMessage(c.Cmd));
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
    if (ec && !stop_requested_) co_return;
    Logf("shutting down...");
    co_await OnCommandThread(
        [this] {
          daemon_.shutdown();
          return response{};
        },
        true);
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    sweep_.cancel();
    RemoveSocketFile(options_.socket, listener_);
    io_.stop();
  }

  const Options options_;
  const ServerLimits limits_;
  Listener listener_;
  daemon daemon_;
  // Before the io_context: connection tasks it destroys at the end take themselves out of it.
  std::list<ReadState*> reading_;
  asio::io_context io_;
  asio::signal_set signals_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  asio::steady_timer sweep_;
  asio::thread_pool decoder_;
  CommandThread commands_;
  bool stopping_ = false;
  bool stop_requested_ = false;
};

ControlServer::ControlServer(const Options& options, ServerLimits limits)
    : impl_(std::make_unique<Impl>(options, limits)) {}
ControlServer::~ControlServer() = default;
int ControlServer::Serve(Listener listener) { return impl_->Serve(listener); }
void ControlServer::Stop() { impl_->Stop(); }
size_t ControlServer::HeldBytes() const { return impl_->held.load(); }
size_t ControlServer::PeakHeldBytes() const { return impl_->peak_held.load(); }
size_t ControlServer::Reading() const { return impl_->reading.load(); }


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
  ControlServer server(options);
  auto listener = listen(options.socket);
  if (!listener.ok()) {
    Logf("listen on {}: {}", options.socket, listener.error().String());
    return 1;
  }
  PrepareCoreDirectories();  // after listen: the webhook directory lies in /run/keelhaven
  Logf("keelhaven_daemon listening on {} (datDir={})", options.socket, options.datDir);
  return server.Serve(*listener);
}

}  // namespace kh::daemon
