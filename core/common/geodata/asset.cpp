/*
 * Resolves rule-file names through one process-wide, replaceable lookup function, with the
 * platform's asset search as the fallback when none is installed.
 */
#include "core/common/geodata/asset.h"

#include <memory>
#include <mutex>

#include "core/common/geodata/log.h"
#include "core/common/platform/filesystem.h"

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


}  // namespace

void SetAssetLocator(AssetLocator locator) {
  std::lock_guard lock(LocatorMutex());
  Locator() = locator ? std::make_shared<const AssetLocator>(std::move(locator)) : nullptr;
}

Result<std::string> LocateAsset(std::string_view name) {
  std::shared_ptr<const AssetLocator> locator;
  {
    std::lock_guard lock(LocatorMutex());
    // Copying the pointer lets the lookup run outside the lock, and keeps the function alive if
    // SetAssetLocator replaces it during the call.
    locator = Locator();
  }
  return locator ? (*locator)(name) : DefaultAssetLocation(name);
}

Result<std::string> DefaultAssetLocation(std::string_view name) { return platform::ResolveAsset(name); }

}  // namespace kh::geodata
