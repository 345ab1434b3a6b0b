#include "daemon/register.h"

#include <mutex>

#include "daemon/json_loader_standin.h"

namespace kh::daemon {

Result<void> RegisterCore() {
  static std::once_flag once;
  static Error outcome;
  std::call_once(once, [] { outcome = RegisterJsonLoaderStandIn().error(); });
  return outcome;
}

}  // namespace kh::daemon
