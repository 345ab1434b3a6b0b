// keelhaven_daemon's control server: the Unix-domain socket, one task per connection, the
// shutdown on SIGTERM and SIGINT.
//
// The server runs on the calling thread with its own io_context. Commands that take the daemon
// lock run on a separate command thread, one after the other in arrival order, so that a
// "connect" waiting for its TUN link never stalls the server: other clients are still accepted
// and read, and "observatory_status" (which needs no lock) is answered meanwhile. "status" (and
// the shutdown step) go ahead of the commands still queued there: they wait only for the command
// that is running. Long command lines are decoded on a thread of their own.
//
// Members of the socket's group may be hostile, so what a client can make the server hold is
// bounded (ServerLimits): the bytes of unfinished lines and undecoded commands together, the
// number of connections whose line is being read (a new one closes the oldest), and the time a
// line may take. A refused connection gets a best-effort "error" answer and is closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "core/common/errors/result.h"
#include "daemon/options.h"

namespace kh::daemon {

inline constexpr std::string_view kSocketDirectory = "/run/keelhaven";
inline constexpr std::string_view kSocketGroup = "keelhaven";
// The longest command line accepted; a longer one is answered with "invalid command: ...".
inline constexpr size_t kMaxCommandLine = 64u << 20;

struct Listener {
  int fd = -1;
  // Identity of the socket file created (device, inode and change time, since a file system
  // may give a new file the inode number of one just removed), so that only this file is
  // removed at the end.
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
};

// Creates "/run/keelhaven", replaces whatever is at `socketPath` by a listening socket owned by
// user 0 and the group "keelhaven" with mode 0660 (0600 and group unchanged without the group).
// Owner and mode failures are logged as warnings; only creating the socket can fail.
Result<Listener> listen(const std::string& socketPath);

// Removes the socket file if it is still the one `l` created (another daemon may have taken
// the path over since).
void RemoveSocketFile(const std::string& socketPath, const Listener& l);

// What clients can make the control server hold.
struct ServerLimits {
  // The longest command line; a longer one is answered with "invalid command: ...".
  size_t maxLine = kMaxCommandLine;
  // Heap held for command lines being read and commands not yet answered, all connections
  // together: room for two of the longest lines beside the reserve for short ones. A line that
  // would exceed it is refused with "server busy: ...".
  size_t maxHeldBytes = 160u << 20;
  // Lines up to this size may use the last `maxReading * shortLine` bytes of the budget that long
  // lines cannot take, so that "status" and other short commands stay answerable while long
  // lines fill the rest.
  size_t shortLine = 64u << 10;
  // Connections whose command line is being read; one more closes the one read longest.
  size_t maxReading = 128;
  // Time from accepting a connection to the end of its command line.
  std::chrono::milliseconds lineTimeout = std::chrono::seconds(10);
};

// The control server on a listening socket. Construct it before the socket exists: from then on
// SIGTERM and SIGINT are caught (and served as soon as Serve runs).
class ControlServer {
 public:
  explicit ControlServer(const Options& options, ServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Serves `listener` until a termination signal or Stop(); returns the exit status.
  int Serve(Listener listener);
  // Ends Serve as a termination signal would; callable from any thread.
  void Stop();

  // Bytes held now for command lines and commands not yet answered, and the most ever held.
  size_t HeldBytes() const;
  size_t PeakHeldBytes() const;
  // Connections whose command line is being read.
  size_t Reading() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the program with parsed options; returns its exit status.
int Run(const Options& options);

}  // namespace kh::daemon
