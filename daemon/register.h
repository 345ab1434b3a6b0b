// Fills the core's registries (configuration loaders, object creators) with everything the
// daemon's core can build. Called once at start-up; later calls do nothing and give the first
// call's outcome.
#pragma once

#include "core/common/errors/result.h"

namespace kh::daemon {

Result<void> RegisterCore();

}  // namespace kh::daemon
