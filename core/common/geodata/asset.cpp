#include "core/common/geodata/asset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/common/geodata/log.h"

namespace kh::geodata {

namespace {

std::mutex& LocatorMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const AssetLocator>& Locator() {
  static std::shared_ptr<const AssetLocator> locator;
  return locator;
}

// "vela.location.asset", else "VELA_LOCATION_ASSET" (set but empty counts as set), else the
// directory of the running executable.
std::string AssetDirectory() {
  if (const char* v = std::getenv("vela.location.asset")) return v;
  if (const char* v = std::getenv("VELA_LOCATION_ASSET")) return v;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

bool StaysInside(std::string_view name) {
  if (name.empty() || name == "." || name.front() == '/') return false;
  // Climbing out: any ".." component that takes the path above its start.
  int depth = 0;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = slash + 1;
  }
  return depth > 0;
}

Error SystemError(int err) { return FromSystem(std::error_code(err, std::generic_category())); }

}  // namespace

void SetAssetLocator(AssetLocator locator) {
  std::lock_guard lock(LocatorMutex());
  Locator() = locator ? std::make_shared<const AssetLocator>(std::move(locator)) : nullptr;
}

Result<std::string> LocateAsset(std::string_view name) {
  std::shared_ptr<const AssetLocator> locator;
  {
    std::lock_guard lock(LocatorMutex());
    locator = Locator();
  }
  return locator ? (*locator)(name) : DefaultAssetLocation(name);
}

Result<std::string> DefaultAssetLocation(std::string_view name) {
  if (!StaysInside(name)) return Error::New(kCaller, "asset path must stay in asset directory");
  const std::array<std::string, 4> candidates = {
      (std::filesystem::path(AssetDirectory()) / name).string(),
      "/usr/local/share/vela/" + std::string(name),
      "/usr/share/vela/" + std::string(name),
      "/opt/share/vela/" + std::string(name),
  };
  const std::string* taken = &candidates[0];
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 || errno != ENOENT) {
      taken = &c;
      break;
    }
  }
  struct stat st;
  if (::stat(taken->c_str(), &st) != 0) return SystemError(errno);
  if (!S_ISREG(st.st_mode)) return Error::New(kCaller, "asset is not a regular file");
  return *taken;
}

}  // namespace kh::geodata
