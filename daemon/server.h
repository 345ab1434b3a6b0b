// keelhaven_daemon's control server: the Unix-domain socket, one task per connection, the
// shutdown on SIGTERM and SIGINT.
//
// The server runs on the calling thread with its own io_context. Commands that take the daemon
// lock run on a separate command thread, one after the other in arrival order, so that a
// "connect" waiting for its TUN link never stalls the server: other clients are still accepted
// and read, and "observatory_status" (which needs no lock) is answered meanwhile.
#pragma once

#include <sys/types.h>

#include <ctime>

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

// Runs the program with parsed options; returns its exit status.
int Run(const Options& options);

}  // namespace kh::daemon
