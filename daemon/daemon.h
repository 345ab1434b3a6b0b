// The daemon's state and its commands.
//
// One `daemon` exists per process. Its lock `mu` serialises "status", "connect", "disconnect",
// "set_kill_switch" and the shutdown step; "observatory_status" runs without it. Each command
// returns the complete response for the client.
//
// The core instance is not held here: the core runner keeps the one reference (coreServer).
#pragma once

#include <mutex>
#include <string>

#include "daemon/netlink.h"
#include "daemon/protocol.h"

namespace kh::daemon {

class daemon {
 public:
  // Finds what an earlier run left in the kernel: a kill switch still installed is reported by
  // "status" until it is removed; anything else of that run is removed.
  explicit daemon(std::string datDir);

  // "ok" with connected and killSwitchEnabled; waits for a command in progress.
  response status();
  // Closes any running core, then starts a core from `config` with every outbound bound to the
  // egress interface, lets its TUN listeners through the host firewall (daemon/firewall.h), sets
  // up the TUN link `tunName` ("vela0" when empty) that this core holds, and optionally the kill
  // switch. A kill switch asked for is in force from the start of the
  // command, so that nothing leaves while the new tunnel comes up; without it the kill switch is
  // removed first. Every failure leaves the daemon disconnected with the kill switch removed and
  // nothing of the tunnel left in the kernel.
  response connect(const std::string& config, const std::string& tunName, bool killSwitch);
  // Removes the kill switch, closes the core and removes its firewall rules; always
  // "disconnected".
  response disconnect();
  response setKillSwitch(bool enabled);
  // The observatory's records; does not take the lock.
  response observatoryStatus();
  // On a termination signal: closes the core and removes the tunnel's routes and firewall rules
  // if connected (the kill switch stays). Commands that arrive later change nothing.
  void shutdown();

  // Directory of the rule files, fixed for the life of the process.
  const std::string datDir;

 private:
  std::mutex mu;
  bool connected = false;
  netlink::Link tunLink;  // the TUN link configured by the last successful connect
  // The kill switch is installed: by this process, or found at start from an earlier one.
  bool killSwitchEnabled = false;
  bool stopped = false;  // shutdown has run

  // Closes the core and removes the tunnel's addresses and routes; the rules follow the kill switch.
  void closeTunnel();
};

}  // namespace kh::daemon
