// The core runner: the thin layer between the daemon's commands and the proxy core. It owns the
// one process-wide reference to the running instance (`coreServer`), starts an instance from a
// JSON configuration text, tells the core where its asset files live, and turns the
// observatory's view of outbound health into the control socket's wire list.
//
// coreServer is published and read atomically with shared ownership: a reader that took the
// instance keeps it alive until it is done, even while a command closes and drops it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "daemon/firewall.h"
#include "daemon/protocol.h"

namespace kh::core {
class Instance;
}

namespace kh::daemon {

// Sets "vela.location.asset" and "vela.location.cert" to `dir`.
void InitEnv(std::string_view dir);

// Fixes the directories that keep what a configuration document names: "vela.location.log"
// (log files, the TLS key log) and "vela.location.webhook" (unix-socket webhook targets) are set
// to their values in the daemon's environment, or the defaults /var/log/keelhaven and
// /run/keelhaven/webhook, and both directories are created (mode 0700, owned by the daemon) and
// checked. A directory that cannot be used is logged; the core then refuses what would go there.
void PrepareCoreDirectories();

// Loads (format "json"), creates and starts an instance; the core's error unchanged on failure.
Result<std::shared_ptr<core::Instance>> StartVelaFromJSON(std::string_view text);

// InitEnv, StartVelaFromJSON, then stores the outcome in coreServer (the new instance, or empty
// on failure). After a successful start the heap freed during start-up is handed back to the
// operating system.
Result<void> RunVelaFromJSON(std::string_view dir, std::string_view text);

// The observatory's records of the running instance, in the observatory's order. No instance or
// no observatory gives an empty list.
Result<std::vector<OutboundStatus>> GetObservatoryStatus();

// The TCP listeners of the running instance's TUN inbounds with their devices; empty when no
// instance runs or it has no TUN inbound.
std::vector<firewall::TunListener> TunListeners();

// The running instance, or null.
std::shared_ptr<core::Instance> LoadCoreServer();
// Closes the instance in coreServer (if any) and clears coreServer. The close error is returned.
Result<void> CloseCoreServer();

}  // namespace kh::daemon
