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

#include "daemon/protocol.h"

namespace kh::daemon {

class daemon {
 public:
  explicit daemon(std::string datDir) : datDir(std::move(datDir)) {}

  // "ok" with connected and killSwitchEnabled; waits for a command in progress.
  response status();
  // Closes any running core and removes the kill switch, then starts a core from `config` with
  // every outbound bound to the egress interface, lets its TUN listeners through the host
  // firewall (daemon/firewall.h), sets up the TUN link `tunName` ("vela0" when empty) and
  // optionally the kill switch. Every failure leaves the daemon disconnected with the
  // kill switch removed.
  response connect(const std::string& config, const std::string& tunName, bool killSwitch);
  // Removes the kill switch, closes the core and removes its firewall rules; always
  // "disconnected".
  response disconnect();
  response setKillSwitch(bool enabled);
  // The observatory's records; does not take the lock.
  response observatoryStatus();
  // On a termination signal: closes the core if connected and removes its firewall rules
  // (kill-switch routes stay). Commands that arrive later change nothing.
  void shutdown();

  // Directory of the rule files, fixed for the life of the process.
  const std::string datDir;

 private:
  std::mutex mu;
  bool connected = false;
  std::string tunName;
  bool killSwitchEnabled = false;
  bool stopped = false;  // shutdown has run
};

}  // namespace kh::daemon
