#include "core/proxy/forward/splice.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/common/platform/env.h"

namespace kh::forward {

namespace asio = boost::asio;

bool UseSplice() {
  auto v = platform::EnvFlag("vela.buf.splice").Lookup();
  return !v || *v == "auto" || *v == "enable";
}

bool IsPlainTcpSocket(stream::Stream* s) {
  if (!s || s->lower() != nullptr || s->is_datagram() || s->native_handle() < 0) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(s->native_handle(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(s->native_handle(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

// The splicer works on duplicates of the two descriptors, registered with the reactor on their
// own: closing them (Cancel) ends a pending wait even when the sockets themselves stay open, and
// the callers' descriptor numbers are never used after Run has begun, so a socket one side closes
// meanwhile (whose number may at once name an unrelated socket) is still the one written to.
struct Splicer::Impl {
  Impl(Executor ex, int from, int to) : from_fd(from), to_fd(to), from_wait(ex), to_wait(ex) {}
  int from_fd, to_fd;
  asio::posix::stream_descriptor from_wait, to_wait;
  int pipe_fds[2] = {-1, -1};
  bool canceled = false;
  int64_t total = 0;  // bytes written into `to`
};

Splicer::Splicer(Executor ex, int from_fd, int to_fd) : impl_(std::make_unique<Impl>(std::move(ex), from_fd, to_fd)) {}

Splicer::~Splicer() {
  Cancel();
  for (int fd : impl_->pipe_fds)
    if (fd >= 0) ::close(fd);
}

int64_t Splicer::moved() const { return impl_->total; }

void Splicer::Cancel() {
  impl_->canceled = true;
  boost::system::error_code ec;
  impl_->from_wait.close(ec);
  impl_->to_wait.close(ec);
}

Task<Result<int64_t>> Splicer::Run() {
  Impl& s = *impl_;
  if (s.canceled) co_return Error(errc::canceled);
  if (::pipe2(s.pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0)
    co_return FromSystem(std::error_code(errno, std::system_category()));
  for (int fd : {s.from_fd, s.to_fd}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      co_return FromSystem(std::error_code(errno, std::system_category()));
  }
  int from_dup = ::fcntl(s.from_fd, F_DUPFD_CLOEXEC, 0);
  int to_dup = ::fcntl(s.to_fd, F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (from_dup >= 0) s.from_wait.assign(from_dup, ec);
  if (to_dup >= 0) s.to_wait.assign(to_dup, ec);
  if (from_dup < 0 || to_dup < 0 || ec) {
    if (from_dup >= 0 && !s.from_wait.is_open()) ::close(from_dup);
    if (to_dup >= 0 && !s.to_wait.is_open()) ::close(to_dup);
    co_return Error::New("proxy/freedom", "failed to prepare splice");
  }

  const int from = s.from_wait.native_handle(), to = s.to_wait.native_handle();
  constexpr size_t kChunk = 1 << 16;
  int64_t& total = s.total;
  for (;;) {
    if (s.canceled) co_return Error(errc::canceled);
    ssize_t n = ::splice(from, nullptr, s.pipe_fds[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return total;  // end of the peer's data; the pipe is empty here
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return FromSystem(std::error_code(errno, std::system_category()));
      auto [wec] = co_await s.from_wait.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      if (wec) co_return FromSystem(wec);
      continue;
    }
    // Drain what the pipe holds into the destination before reading more.
    size_t pending = static_cast<size_t>(n);
    while (pending > 0) {
      if (s.canceled) co_return Error(errc::canceled);
      ssize_t m = ::splice(s.pipe_fds[0], nullptr, to, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return FromSystem(std::error_code(errno, std::system_category()));
        auto [wec] = co_await s.to_wait.async_wait(asio::posix::descriptor_base::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return FromSystem(wec);
        continue;
      }
      pending -= static_cast<size_t>(m);
      total += m;
    }
  }
}

}  // namespace kh::forward
