// Asset and certificate lookup.
//
// Asset names must be local relative paths: not absolute, not empty, not "." and never climbing
// out of their directory with "..". Candidates are searched in order: the asset location
// ("vela.location.asset"), /usr/local/share/vela/, /usr/share/vela/, /opt/share/vela/; the first
// that exists (or whose status query fails for another reason) is taken, else the first.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::platform {

// An owned file descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  ~File();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// True when `name` is a relative path that stays inside its directory.
bool IsLocalPath(std::string_view name);

Result<std::string> ResolveAsset(std::string_view name);
Result<File> OpenAsset(std::string_view name);
Result<std::string> ReadAsset(std::string_view name);

// Stores a downloaded asset as `name` in the asset location ("vela.location.asset"). `name` must
// be a plain file name (no "/", not "." or ".."): "asset name <name> must be a plain file name"
// otherwise. The bytes go to a new temporary file (mode 0644) beside it, which then replaces the
// name: a symbolic link planted at the name is replaced, never written through.
Result<void> WriteAsset(std::string_view name, std::string_view bytes);

// A name beginning with "/" is read from that path; any other is read relative to the cert
// location.
Result<std::string> ReadCert(std::string_view name);
// Reads a whole file (bounded by `max_bytes`).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

}  // namespace kh::platform
