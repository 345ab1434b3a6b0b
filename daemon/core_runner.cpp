#include "daemon/core_runner.h"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "core/core/features/observatory.h"
#include "core/core/instance.h"

namespace kh::daemon {

namespace {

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

Result<std::shared_ptr<core::Instance>> StartVelaFromJSON(std::string_view text) {
  return core::StartInstance("json", text);
}

Result<void> RunVelaFromJSON(std::string_view dir, std::string_view text) {
  InitEnv(dir);
  auto server = StartVelaFromJSON(text);
  coreServer().store(server.ok() ? *server : nullptr);
  if (!server.ok()) return server.error();
  ::malloc_trim(0);
  return {};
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
  coreServer().store(nullptr);
  return r;
}

}  // namespace kh::daemon
