#include "daemon/daemon.h"

#include <boost/json/value.hpp>

#include "core/proxy/tun/device.h"
#include "daemon/core_runner.h"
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

  auto tree = ParseJson(config, kMaxJsonDepth);
  if (!tree.ok()) return Fail("parse config: ", tree.error());

  auto egress = defaultInterface(*tree);
  if (!egress.ok()) return Fail("detect default interface: ", egress.error());
  injectSockoptInterface(*tree, *egress);
  // The sockets the core opens without an outbound's settings (the system resolver's, those of
  // name servers marked "+local") are bound to the same interface by the dialer's binding hook;
  // with the tunnel's default routes up they would otherwise loop back into the tunnel.
  BindCoreSocketsTo(*egress);

  auto patched = MarshalSorted(*tree);
  if (!patched.ok()) return Fail("re-marshal config: ", patched.error());

  if (auto r = RunVelaFromJSON(datDir, *patched); !r.ok()) return Fail("start vela: ", r.error());

  std::string name = tun.empty() ? "vela0" : tun;
  if (auto r = setupRoute(name); !r.ok()) {
    (void)CloseCoreServer();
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
  BindCoreSocketsTo("");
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
}

}  // namespace kh::daemon
