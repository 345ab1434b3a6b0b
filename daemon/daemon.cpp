#include "daemon/daemon.h"

#include <boost/json/value.hpp>

#include "daemon/core_runner.h"
#include "daemon/firewall.h"
#include "daemon/hostnet.h"
#include "daemon/json_text.h"
#include "daemon/log.h"

namespace kh::daemon {

namespace {

response Fail(std::string_view stage, const Error& e) {
  response r;
  r.Status = "error";
  r.Message = std::string(stage) + e.String();
  return r;
}

// The rules that let the TUN stack's connections through the host firewall go with the core.
void CloseFirewall() {
  if (auto r = firewall::Close(); !r.ok()) Logf("warning: failed to remove firewall rules: {}", r.error().String());
}

response ShuttingDown() {
  response r;
  r.Status = "error";
  r.Message = "daemon is shutting down";
  return r;
}

}  // namespace

response daemon::status() {
  std::lock_guard lock(mu);
  response r;
  r.Status = "ok";
  r.Connected = connected;
  r.KillSwitchEnabled = killSwitchEnabled;
  return r;
}

response daemon::connect(const std::string& config, const std::string& tun, bool killSwitch) {
  std::lock_guard lock(mu);
  if (stopped) return ShuttingDown();

  // 1-2: nothing may fail before the old core is gone and the kill switch removed.
  if (connected || LoadCoreServer()) {
    (void)CloseCoreServer();
    connected = false;
  }
  (void)setKillSwitchRoute(false);
  killSwitchEnabled = false;
  CloseFirewall();

  auto tree = ParseJson(config, kMaxJsonDepth);
  if (!tree.ok()) return Fail("parse config: ", tree.error());

  auto egress = defaultInterface(*tree);
  if (!egress.ok()) return Fail("detect default interface: ", egress.error());
  injectSockoptInterface(*tree, *egress);

  auto patched = MarshalSorted(*tree);
  if (!patched.ok()) return Fail("re-marshal config: ", patched.error());

  if (auto r = RunVelaFromJSON(datDir, *patched); !r.ok()) return Fail("start vela: ", r.error());

  // Before the routes lead traffic in: the first connection through the tunnel already passes.
  if (auto r = firewall::Open(TunListeners()); !r.ok()) {
    (void)CloseCoreServer();
    return Fail("firewall setup: ", r.error());
  }

  std::string name = tun.empty() ? "vela0" : tun;
  if (auto r = setupRoute(name); !r.ok()) {
    (void)CloseCoreServer();
    CloseFirewall();
    return Fail("route setup: ", r.error());
  }

  if (killSwitch) {
    if (auto r = setKillSwitchRoute(true); !r.ok()) {
      Logf("warning: kill switch route failed to apply: {}", r.error().String());
    } else {
      killSwitchEnabled = true;
    }
  }

  connected = true;
  tunName = name;
  response r;
  r.Status = "connected";
  r.Connected = true;
  r.KillSwitchEnabled = killSwitchEnabled;
  return r;
}

response daemon::disconnect() {
  std::lock_guard lock(mu);
  response r;
  r.Status = "disconnected";
  if (stopped) return r;
  if (auto e = setKillSwitchRoute(false); !e.ok()) {
    Logf("warning: failed to remove kill switch route: {}", e.error().String());
  }
  killSwitchEnabled = false;
  if (connected) {
    (void)CloseCoreServer();
    connected = false;
  }
  CloseFirewall();
  return r;
}

response daemon::setKillSwitch(bool enabled) {
  std::lock_guard lock(mu);
  if (stopped) return ShuttingDown();
  if (enabled && !connected) {
    response r;
    r.Status = "error";
    r.Message = "kill switch requires an active connection";
    return r;
  }
  if (auto e = setKillSwitchRoute(enabled); !e.ok()) return Fail("kill switch: ", e.error());
  killSwitchEnabled = enabled;
  response r;
  r.Status = "ok";
  r.Connected = connected;
  r.KillSwitchEnabled = enabled;
  return r;
}

response daemon::observatoryStatus() {
  auto list = GetObservatoryStatus();
  if (!list.ok()) return Fail("observatory status: ", list.error());
  response r;
  r.Status = "ok";
  r.ObservatoryStatus = std::move(*list);
  return r;
}

void daemon::shutdown() {
  std::lock_guard lock(mu);
  stopped = true;
  if (connected) {
    (void)CloseCoreServer();
    connected = false;
  }
  CloseFirewall();
}

}  // namespace kh::daemon
