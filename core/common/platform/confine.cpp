/*
 * Maps paths named by configuration into one directory for files and one for webhook sockets, and
 * refuses what does not fit. A file path goes through ConfineFilePath, which works on the text
 * alone, then PlaceConfinedFile, which adds the warning, then OpenConfinedFile, which opens and
 * checks the directory and opens the name relative to that same descriptor. A socket target is
 * instead judged by its resolved path and handed back as the path to connect to. Nothing is
 * remembered between calls.
 */
#include "core/common/platform/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/common/log/log.h"
#include "core/common/platform/env.h"

namespace kh::platform {

namespace {
constexpr std::string_view kComponent = "common/platform";

Error SystemError(int e) { return Error(std::error_code(e, std::system_category())); }

std::string WithoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The directory belongs to this process's user and nobody else may change what it holds.
bool OwnedAndPrivate(const struct stat& st) {
  // Only the write bits count: mode 0755 passes, while 0775 fails on the group's write bit.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

std::string GetLogLocation() {
  return WithoutTrailingSlashes(EnvFlag("vela.location.log").GetValue(kDefaultLogLocation));
}

std::string GetWebhookLocation() {
  return WithoutTrailingSlashes(EnvFlag("vela.location.webhook").GetValue(kDefaultWebhookLocation));
}

Result<ConfinedPath> ConfineFilePath(std::string_view configured) {
  size_t slash = configured.rfind('/');
  std::string_view name = slash == std::string_view::npos ? configured : configured.substr(slash + 1);
  // A trailing slash leaves the name empty, so "logs/" is refused. A zero byte would cut the name
  // short at c_str() and open another file than the one checked.
  if (name.empty() || name == "." || name == ".." || configured.find('\0') != std::string_view::npos)
    return Error::New(kComponent, "file path ", Quoted(configured), " has no file name");
  ConfinedPath out;
  out.dir = GetLogLocation();
  out.name = std::string(name);
  if (slash != std::string_view::npos) {
    // A path whose directory part is the log directory itself stays as it is.
    std::string parent = WithoutTrailingSlashes(std::string(configured.substr(0, slash + 1)));
    // The comparison is textual: "/var/log/keelhaven//a.log" has the parent "/var/log/keelhaven"
    // and is not moved, but "/var/log/../log/keelhaven/a.log" counts as moved though it names the
    // same directory.
    out.moved = parent != out.dir;
  }
  return out;
}

Result<ConfinedPath> PlaceConfinedFile(std::string_view configured) {
  auto placed = ConfineFilePath(configured);
  if (placed && placed->moved)
    log::LogError(Severity::Warning, Error::New(kComponent, "file path ", Quoted(configured),
                                                " is outside the log directory, using ", placed->Path(), " instead")
                                         .AtWarning());
  return placed;
}

Result<File> OpenOwnedDirectory(const std::string& dir, std::string_view what) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(dir.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means that another process made the entry since the first open; the second open and
    // the checks below then judge it like any existing directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Error::New(kComponent, "cannot open ", what, " ", dir).Base(SystemError(errno));
    fd = ::open(dir.c_str(), kFlags);
  }
  if (fd < 0) {
    // lstat may overwrite errno, so the cause of the failed open is saved first. The lstat only
    // picks a clearer message; the open has already failed.
    int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Error::New(kComponent, what, " ", dir, " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return Error::New(kComponent, what, " ", dir, " is not a directory");
    }
    return Error::New(kComponent, "cannot open ", what, " ", dir).Base(SystemError(e));
  }
  File d(fd);
  struct stat st {};
  // The descriptor is checked rather than the name, so the directory judged here is the one the
  // caller goes on to use, even if the name is replaced meanwhile.
  if (::fstat(d.fd(), &st) != 0) return Error::New(kComponent, "cannot open ", what, " ", dir).Base(SystemError(errno));
  if (!OwnedAndPrivate(st))
    return Error::New(kComponent, what, " ", dir,
                      " must belong to the daemon's user and not be writable by group or others");
  return d;
}

Result<File> OpenConfinedFile(std::string_view configured) {
  auto placed = PlaceConfinedFile(configured);
  if (!placed) return placed.error();
  auto dir = OpenOwnedDirectory(placed->dir, "log directory");
  if (!dir) return dir.error();
  // O_NONBLOCK only for the open itself: a FIFO must not hold the caller waiting for a reader.
  int fd = ::openat(dir->fd(), placed->name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Error::New(kComponent, placed->Path(), " is a symbolic link");
    if (e == ENXIO) return Error::New(kComponent, placed->Path(), " is not a regular file");
    return Error::New(kComponent, "cannot open ", placed->Path()).Base(SystemError(e));
  }
  File f(fd);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return Error::New(kComponent, "cannot open ", placed->Path()).Base(SystemError(errno));
  // A FIFO that has a reader, or a device, can open without error, so the type is checked again on
  // the descriptor.
  if (!S_ISREG(st.st_mode)) return Error::New(kComponent, placed->Path(), " is not a regular file");
  // The other status flags are read back and kept; losing O_APPEND here would let writers
  // overwrite one another.
  int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Error::New(kComponent, "cannot open ", placed->Path()).Base(SystemError(errno));
  return f;
}

Result<std::string> ConfineWebhookSocket(std::string_view target) {
  const std::string root = GetWebhookLocation();
  if (!target.empty() && target.front() == '@')
    return Error::New(kComponent, "abstract unix socket ", Quoted(target),
                      " is not allowed as a webhook target, use a socket in ", root);
  auto outside = [&] {
    return Error::New(kComponent, "webhook unix socket ", Quoted(target), " is outside the webhook directory ", root);
  };
  if (target.empty() || target.front() != '/' || target.find('\0') != std::string_view::npos) return outside();
  // Looks at each component between slashes: "/a/../b" yields "", "a" and then "..", which is
  // refused even if the path would lead back inside. A name such as "..x" passes.
  for (size_t i = 0; i <= target.size();) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    if (target.substr(i, j - i) == "..") return outside();
    i = j + 1;
  }
  // Compare real locations: a symbolic link anywhere on the way may lead elsewhere.
  char real_root[PATH_MAX];
  if (!::realpath(root.c_str(), real_root))
    return Error::New(kComponent, "webhook directory ", root, " not found").Base(SystemError(errno));
  char real_target[PATH_MAX];
  std::string t(target);
  if (!::realpath(t.c_str(), real_target))
    return Error::New(kComponent, "webhook unix socket ", Quoted(target), " not found").Base(SystemError(errno));
  std::string base = real_root;
  std::string path = real_target;
  // The closing slash keeps siblings out: with the prefix "/run/hook/", the path "/run/hook2/s"
  // does not match. The webhook directory itself is refused too, being no longer than the prefix.
  if (base != "/") base += '/';
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return outside();
  // Every directory from the webhook directory down to the socket's own must be the daemon's:
  // whoever may rename entries in one could swap the socket for a link after this check.
  for (size_t end = base.size() - 1; end != std::string::npos; end = path.find('/', end + 1)) {
    // For "/h/sub/s.sock" under "/h/", end is 2 and then 6, giving "/h" and "/h/sub"; the last
    // component has no slash after it and is checked as a socket below.
    std::string d = end == 0 ? "/" : path.substr(0, end);
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedAndPrivate(st))
      return Error::New(kComponent, "webhook unix socket ", Quoted(target), " lies in ", d,
                        ", which must belong to the daemon's user and not be writable by group or others");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Error::New(kComponent, "webhook unix socket ", Quoted(target), " not found").Base(SystemError(errno));
  if (!S_ISSOCK(st.st_mode)) return Error::New(kComponent, "webhook unix socket ", Quoted(target), " is not a socket");
  // sun_path must also hold the closing zero byte, so a path that would fill it exactly is
  // refused. The resolved path is measured, since that is what the caller gets.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return Error::New(kComponent, "webhook unix socket path ", path, " is too long");
  return path;
}

}  // namespace kh::platform
