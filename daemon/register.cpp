#include "daemon/register.h"

#include "core/main/register.h"

namespace kh::daemon {

Result<void> RegisterCore() { return RegisterCoreModules(); }

}  // namespace kh::daemon
