// Fills the core's registries with every module linked into the program: the "json"
// configuration loader, the application features and, as their modules land, the protocols,
// transports and sections they register. Both keelhaven_daemon and keelhaven_core call it once
// at start-up; later calls do nothing and give the first call's outcome.
#pragma once

#include "core/common/errors/result.h"

namespace kh {

Result<void> RegisterCoreModules();

}  // namespace kh
