/*
 * Finds, reads and replaces asset files and reads certificates, with File objects closing the
 * descriptors on each way out. Asset reads go through ResolveAsset, which checks the name and
 * picks a directory, and then open the path it returned. WriteAsset takes plain file names and
 * writes to the asset location, the first place ResolveAsset looks, so a new file takes precedence
 * over copies in the shared directories.
 */
#include "core/common/platform/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/common/platform/env.h"

namespace kh::platform {

namespace {
constexpr std::string_view kComponent = "common/platform/filesystem";

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Error Errno(std::string_view what, const std::string& path) {
  // Saved before the message is built, as that may change errno.
  int e = errno;
  return Error::New(kComponent, what, " ", path).Base(Error(std::error_code(e, std::system_category())));
}
}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool IsLocalPath(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Walk the components, tracking depth: a ".." that would climb above the start is refused.
  int depth = 0;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    // The depth for "a/../b" runs 1, 0, 1 and the path is accepted; "a/../../b" reaches -1 and is
    // refused; "a/.." ends at 0 and is refused as well.
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return depth > 0;  // a path that cleans to "." names the directory itself
}

Result<std::string> ResolveAsset(std::string_view name) {
  if (!IsLocalPath(name)) return Error::New(kComponent, "asset path must stay in asset directory");
  const std::string candidates[] = {
      Join(GetAssetLocation(), name),
      Join("/usr/local/share/vela", name),
      Join("/usr/share/vela", name),
      Join("/opt/share/vela", name),
  };
  std::string taken = candidates[0];
  for (const auto& c : candidates) {
    struct stat st;
    // Only a missing file moves the search on. Another error, such as denied access, ends it here,
    // so that the stat below reports it instead of a later copy hiding it. If all candidates are
    // missing, taken stays the first one and the result is ENOENT.
    if (::stat(c.c_str(), &st) == 0 || errno != ENOENT) {
      taken = c;
      break;
    }
  }
  struct stat st;
  if (::stat(taken.c_str(), &st) != 0) return Error(std::error_code(errno, std::system_category()));
  if (!S_ISREG(st.st_mode)) return Error::New(kComponent, "asset is not a regular file");
  return taken;
}

Result<File> OpenAsset(std::string_view name) {
  auto path = ResolveAsset(name);
  if (!path) return path.error();
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", *path);
  return File(fd);
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  File f(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path);
    }
    if (n == 0) break;
    // Tested before appending, so the result stays within max_bytes; a file of exactly that size
    // is accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return Error::New(kComponent, "file too large: ", path);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadAsset(std::string_view name) {
  auto path = ResolveAsset(name);
  if (!path) return path.error();
  return ReadFile(*path);
}

Result<void> WriteAsset(std::string_view name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return Error::New(kComponent, "asset name \"", name, "\" must be a plain file name");
  std::string dir = GetAssetLocation();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errno("open", dir);
  File d(dfd);
  std::string target(name);
  // The temporary name starts with a dot and holds the process id: never an asset name.
  static std::atomic<unsigned> serial{0};
  // The serial number keeps apart two threads writing the same asset. The file is made in the
  // target's own directory, because a rename replaces the target in one step only within a file
  // system.
  std::string tmp = "." + target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  int fd = ::openat(d.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("create", Join(dir, tmp));
  File f(fd);
  // The error is built before this runs, so the unlink cannot alter the errno it reports.
  auto drop = [&](Error e) -> Error {
    ::unlinkat(d.fd(), tmp.c_str(), 0);
    return e;
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(f.fd(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(Errno("write", Join(dir, tmp)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The contents are flushed before the rename, so that a crash does not leave the asset's name on
  // data that had not reached the disk.
  if (::fsync(f.fd()) != 0) return drop(Errno("write", Join(dir, tmp)));
  if (::renameat(d.fd(), tmp.c_str(), d.fd(), target.c_str()) != 0) return drop(Errno("rename", Join(dir, target)));
  return {};
}

Result<std::string> ReadCert(std::string_view name) {
  // An absolute name is used as it is; others are looked up under the certificate location.
  if (!name.empty() && name.front() == '/') return ReadFile(std::string(name));
  return ReadFile(Join(GetCertLocation(), name));
}

}  // namespace kh::platform
