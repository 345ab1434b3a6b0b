/*
 * Starts the daemon's proxy core instance, publishes it, answers queries about it and closes it.
 * RunVelaFromJSON sets the asset locations first, since the core may need them while starting, and
 * then stores the outcome in one atomic shared pointer. Queries load their own reference from
 * there, and with nothing running they return an empty result rather than an error.
 */
#include "daemon/core_runner.h"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "core/app/proxyman/inbound.h"
#include "core/core/features/observatory.h"
#include "core/core/instance.h"
#include "core/common/platform/confine.h"
#include "core/proxy/tun/handler.h"
#include "daemon/log.h"

namespace kh::daemon {

namespace {

// A function-local static is built on first use, in a thread-safe way, so it does not depend on
// the initialisation order of other globals.
std::atomic<std::shared_ptr<core::Instance>>& coreServer() {
  static std::atomic<std::shared_ptr<core::Instance>> server;
  return server;
}

}  // namespace

void InitEnv(std::string_view dir) {
  std::string d(dir);
  ::setenv("vela.location.asset", d.c_str(), 1);
  ::setenv("vela.location.cert", d.c_str(), 1);
}

void PrepareCoreDirectories() {
  const struct {
    const char* setting;
    std::string dir;
    std::string_view what;
  } dirs[] = {
      {"vela.location.log", platform::GetLogLocation(), "log directory"},
      {"vela.location.webhook", platform::GetWebhookLocation(), "webhook directory"},
  };
  for (const auto& d : dirs) {
    ::setenv(d.setting, d.dir.c_str(), 1);
    // A failure does not end the loop, so the second directory is still prepared.
    if (auto r = platform::OpenOwnedDirectory(d.dir, d.what); !r.ok()) Logf("{}", r.error().String());
  }
}

Result<std::shared_ptr<core::Instance>> StartVelaFromJSON(std::string_view text) {
  return core::StartInstance("json", text);
}

Result<void> RunVelaFromJSON(std::string_view dir, std::string_view text) {
  InitEnv(dir);
  auto server = StartVelaFromJSON(text);
  // Stored before the error check: a failed start leaves the pointer empty instead of still naming
  // an earlier instance.
  coreServer().store(server.ok() ? *server : nullptr);
  if (!server.ok()) return server.error();
  ::malloc_trim(0);
  return {};
}

std::vector<firewall::TunListener> TunListeners() {
  std::vector<firewall::TunListener> out;
  std::shared_ptr<core::Instance> server = coreServer().load();
  if (!server) return out;
  auto inbounds = server->GetFeature<core::inbound::Manager>();
  if (!inbounds) return out;
  for (const auto& h : inbounds->ListHandlers(Context())) {
    // Each failed cast gives null and the chain carries it on, so other kinds of inbound and a TUN
    // without a stack are skipped.
    auto* always = dynamic_cast<app::proxyman::AlwaysOnInboundHandler*>(h.get());
    auto* tun = always ? dynamic_cast<tun::Handler*>(always->proxy().get()) : nullptr;
    tun::Stack* stack = tun ? tun->GetStack() : nullptr;
    if (!stack) continue;
    out.push_back({tun->DeviceName(), stack->ListenerPort(false), stack->ListenerPort(true)});
  }
  return out;
}

Result<std::vector<OutboundStatus>> GetObservatoryStatus() {
  std::shared_ptr<core::Instance> server = coreServer().load();
  if (!server) return std::vector<OutboundStatus>{};
  auto observatory = server->GetFeature<core::observatory::Observatory>();
  if (!observatory) return std::vector<OutboundStatus>{};
  auto observation = observatory->GetObservation(Context());
  if (!observation.ok()) return observation.error();
  std::vector<OutboundStatus> out;
  out.reserve(observation->status.size());
  for (const auto& s : observation->status) {
    OutboundStatus o;
    o.OutboundTag = s.outbound_tag;
    o.Alive = s.alive;
    o.DelayMs = s.delay;
    o.LastErrorReason = s.last_error_reason;
    o.LastSeenTime = s.last_seen_time;
    o.LastTryTime = s.last_try_time;
    out.push_back(std::move(o));
  }
  return out;
}

std::shared_ptr<core::Instance> LoadCoreServer() { return coreServer().load(); }

Result<void> CloseCoreServer() {
  std::shared_ptr<core::Instance> server = coreServer().load();
  Result<void> r;
  if (server) r = server->Close();
  // Cleared whatever Close returned, so a second call finds nothing to close and succeeds.
  coreServer().store(nullptr);
  return r;
}

}  // namespace kh::daemon
