// Where a configuration document may make the core create files or connect. The daemon runs as
// root and takes documents from group members and remote subscriptions, so a path or socket
// named by a document is never used as given:
//
// - Files a document names (the access and error logs, the TLS key log) are placed in the log
//   directory ("vela.location.log", default /var/log/keelhaven): only the final file-name
//   component of the configured path is kept. A path that named another directory is logged at
//   Warning as
//     "file path \"<configured>\" is outside the log directory, using <placed> instead".
//   A bare file name is placed there without a warning. Files are opened relative to the
//   directory, never through a symbolic link, created with mode 0600 and only appended to.
// - The log directory is created (mode 0700) when missing. It is refused when it is a symbolic
//   link, not a directory, not owned by the process's effective user, or writable by group or
//   others: whoever can write into it could plant links.
// - Unix-socket webhook targets must be sockets below the webhook directory
//   ("vela.location.webhook", default /run/keelhaven/webhook), reached only through directories
//   that belong to the process's effective user and are writable by nobody else.
//
// The directories are read from the environment at each call (see env.h); the daemon sets and
// creates them at start.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/result.h"
#include "core/common/platform/filesystem.h"

namespace kh::platform {

inline constexpr std::string_view kDefaultLogLocation = "/var/log/keelhaven";
inline constexpr std::string_view kDefaultWebhookLocation = "/run/keelhaven/webhook";

// "vela.location.log" and "vela.location.webhook", with the defaults above; trailing slashes
// are dropped.
std::string GetLogLocation();
std::string GetWebhookLocation();

// A configured file path mapped into the log directory.
struct ConfinedPath {
  std::string dir;     // the log directory
  std::string name;    // the final component of the configured path
  bool moved = false;  // the configured path named a directory other than the log directory
  std::string Path() const { return dir + "/" + name; }
};

// Maps `configured` into the log directory without touching the file system. Fails with
// "file path \"<configured>\" has no file name" when the final component is empty, "." or "..", or
// the path holds a zero byte.
Result<ConfinedPath> ConfineFilePath(std::string_view configured);
// ConfineFilePath, logging the warning above when the path was moved.
Result<ConfinedPath> PlaceConfinedFile(std::string_view configured);

// Opens a directory of the daemon (`what` is "log directory" or "webhook directory"), creating it
// with mode 0700 when missing (its parent must exist), and checks it as described above.
// Failures: "<what> <dir> is a symbolic link", "<what> <dir> is not a directory", "<what> <dir>
// must belong to the daemon's user and not be writable by group or others", and "cannot open
// <what> <dir>" with the system error inside.
Result<File> OpenOwnedDirectory(const std::string& dir, std::string_view what);

// PlaceConfinedFile, then opens the file for appending relative to the log directory: created
// with mode 0600 when missing, never through a symbolic link, close-on-exec, blocking writes.
// Failures: "<path> is a symbolic link", "<path> is not a regular file", "cannot open <path>"
// with the system error inside. Every file a document names is opened here.
Result<File> OpenConfinedFile(std::string_view configured);

// Checks a unix-socket webhook target ("/path" or "@abstract", without any ":/http-path" part)
// and gives the path to connect to: the target with every symbolic link resolved, which lies
// inside the webhook directory. Failures:
//   "abstract unix socket \"<target>\" is not allowed as a webhook target, use a socket in <dir>"
//     (any listener on the machine may own an abstract name, so none is trusted),
//   "webhook unix socket \"<target>\" is outside the webhook directory <dir>" (a relative path, a
//     path with a ".." component, or one whose real location is elsewhere),
//   "webhook unix socket \"<target>\" lies in <dir>, which must belong to the daemon's user and not
//     be writable by group or others" (checked for each directory below the webhook directory),
//   "webhook unix socket \"<target>\" is not a socket",
//   "webhook unix socket \"<target>\" not found" with the system error inside,
//   "webhook unix socket path <path> is too long",
//   "webhook directory <dir> not found" with the system error inside.
Result<std::string> ConfineWebhookSocket(std::string_view target);

}  // namespace kh::platform
