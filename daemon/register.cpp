#include "daemon/register.h"

#include "core/main/register.h"
#include "core/transport/internet/dialer.h"
#include "daemon/hostnet.h"

namespace kh::daemon {

Result<void> RegisterCore() {
  static const Result<void> outcome = []() -> Result<void> {
    KH_TRY(RegisterCoreModules());
    // Every socket the core opens carries the daemon's mark, also those dialed without socket
    // settings (the DNS client's own servers): the routing rules let marked sockets alone.
    return transport::internet::RegisterDialerController(markCoreSocket);
  }();
  return outcome;
}

}  // namespace kh::daemon
