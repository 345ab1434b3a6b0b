// Stand-in "json" configuration loader, in place until the core's configuration loader lands.
//
// It checks that the document is a JSON object and gives an empty Config: the instance then
// starts with its default features only. No section of the document is applied, and a warning
// says so on every load.
#pragma once

#include "core/common/errors/result.h"

namespace kh::daemon {

Result<void> RegisterJsonLoaderStandIn();

}  // namespace kh::daemon
