// Finding rule files by name.
//
// Rule files ("geosite.dat", "geoip.dat" and any file an "ext:" rule names) are looked up in the
// asset directories: the directory in the environment setting "vela.location.asset" (or
// VELA_LOCATION_ASSET), then /usr/local/share/vela/, /usr/share/vela/ and /opt/share/vela/. The
// first candidate that exists (or whose status query fails for another reason than its absence)
// is taken, else the first candidate. The name must be a relative path that stays inside the
// directory, and the file found must be a regular file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::geodata {

using AssetLocator = std::function<Result<std::string>(std::string_view name)>;

// Replaces the lookup (the core installs the shared asset lookup at start); an empty function
// restores the built-in one.
void SetAssetLocator(AssetLocator locator);

// The path of the asset `name`, checked to be an existing regular file.
Result<std::string> LocateAsset(std::string_view name);

// The shared asset lookup of the core (platform::ResolveAsset), which follows the rules above.
Result<std::string> DefaultAssetLocation(std::string_view name);

}  // namespace kh::geodata
