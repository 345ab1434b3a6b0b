// Kernel-to-kernel copying between two plain TCP sockets (splice through a pipe), so that a
// response whose both ends are sockets never passes through user space.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/errors/result.h"
#include "core/common/stream/stream.h"
#include "core/common/task/task.h"

namespace kh::forward {

// Kernel splice between two plain sockets is allowed unless "vela.buf.splice" says otherwise
// (unset, "auto" and "enable" allow it).
bool UseSplice();

// A plain TCP socket: a stream with a descriptor and no layer beneath, of a TCP family.
bool IsPlainTcpSocket(stream::Stream* s);

// Moves every byte `from` receives to `to` inside the kernel until `from` reaches the end of its
// data (success) or an error. Cancel() ends a running Run with errc::canceled; it is safe to call
// before, during or after Run, from the executor Run runs on.
class Splicer {
 public:
  Splicer(Executor ex, int from_fd, int to_fd);
  ~Splicer();
  Splicer(const Splicer&) = delete;
  Splicer& operator=(const Splicer&) = delete;

  // Gives the number of bytes moved.
  Task<Result<int64_t>> Run();
  void Cancel();
  // Bytes moved so far; after a Run that failed or was cancelled, what it moved before that.
  int64_t moved() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kh::forward
