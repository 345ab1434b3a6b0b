#include "daemon/daemon.h"

#include <boost/json/value.hpp>

#include "core/proxy/tun/device.h"
#include "daemon/core_runner.h"
#include "daemon/firewall.h"
#include "daemon/hostnet.h"
#include "daemon/json_text.h"
#include "daemon/log.h"

namespace kh::daemon {

namespace {

// Makes `name` the interface of the dialer's binding hook (registered on first use); "" unbinds.
void BindCoreSocketsTo(const std::string& name) {
  if (name.empty()) {
    tun::InterfaceUpdater::SetCurrent(nullptr);
    return;
  }
  auto tracker = std::make_shared<tun::InterfaceUpdater>(0, name);
  tracker->Update();
  tun::InterfaceUpdater::SetCurrent(std::move(tracker));
  if (auto r = tun::RegisterInterfaceBinding(); !r.ok()) Logf("warning: cannot bind the core's own sockets: {}", r.error().String());
}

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

daemon::daemon(std::string datDir) : datDir(std::move(datDir)) {
  killSwitchEnabled = recoverHostNetwork();
  if (killSwitchEnabled) Logf("kill switch left by an earlier run is in force");
}

void daemon::closeTunnel() {
  (void)CloseCoreServer();
  if (connected) removeTunnel(tunLink);
  connected = false;
  (void)steerTraffic(false, killSwitchEnabled);
  CloseFirewall();
  BindCoreSocketsTo("");
}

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

  // Nothing may fail before the old core is gone and the kill switch is as asked: in force for a
  // kill-switch connect (so nothing leaves while the tunnel comes up), else removed.
  if (connected || LoadCoreServer()) {
    closeTunnel();
  } else {
    CloseFirewall();
  }
  if (killSwitch) {
    if (auto r = setKillSwitchRoute(true, false); !r.ok()) {
      Logf("warning: kill switch route failed to apply: {}", r.error().String());
      (void)setKillSwitchRoute(false, false);
      killSwitchEnabled = false;
    } else {
      killSwitchEnabled = true;
    }
  } else {
    (void)setKillSwitchRoute(false, false);
    killSwitchEnabled = false;
  }
  auto fail = [&](std::string_view stage, const Error& e) {
    (void)setKillSwitchRoute(false, false);
    killSwitchEnabled = false;
    BindCoreSocketsTo("");
    return Fail(stage, e);
  };

  auto tree = ParseJson(config, kMaxJsonDepth);
  if (!tree.ok()) return fail("parse config: ", tree.error());

  auto egress = defaultInterface(*tree);
  if (!egress.ok()) return fail("detect default interface: ", egress.error());
  injectSockoptInterface(*tree, *egress);
  // The sockets the core opens without an outbound's settings (the system resolver's, those of
  // name servers marked "+local") are bound to the same interface by the dialer's binding hook,
  // as the outbounds are by the patch.
  BindCoreSocketsTo(*egress);

  auto patched = MarshalSorted(*tree);
  if (!patched.ok()) return fail("re-marshal config: ", patched.error());

  if (auto r = RunVelaFromJSON(datDir, *patched); !r.ok()) return fail("start vela: ", r.error());

  // Before the routes lead traffic in: the first connection through the tunnel already passes.
  if (auto r = firewall::Open(TunListeners()); !r.ok()) {  // Open takes back what it added
    (void)CloseCoreServer();
    return fail("firewall setup: ", r.error());
  }

  std::string name = tun.empty() ? "vela0" : tun;
  auto link = setupRoute(name);
  if (!link.ok()) {
    (void)CloseCoreServer();
    CloseFirewall();
    return fail("route setup: ", link.error());
  }
  if (auto r = steerTraffic(true, killSwitchEnabled); !r.ok()) {
    (void)CloseCoreServer();
    CloseFirewall();
    removeTunnel(*link);
    return fail("route setup: ", r.error());  // fail's kill-switch removal also takes the rules away
  }

  connected = true;
  tunLink = *link;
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
  if (auto e = setKillSwitchRoute(false, connected); !e.ok()) {
    Logf("warning: failed to remove kill switch route: {}", e.error().String());
  }
  killSwitchEnabled = false;
  if (connected) closeTunnel();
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
  if (auto e = setKillSwitchRoute(enabled, connected); !e.ok()) return Fail("kill switch: ", e.error());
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
  if (connected) closeTunnel();
}

}  // namespace kh::daemon
