/*
 * Prepares a connect: picks the servers to try and passes them to VpnService with the split-tunnel
 * mode and packages. The result goes to the caller's callback.
 */
#include "client/services/connect_orchestrator.h"

#include <mutex>
#include <random>

#include "client/providers/split_tunnel_provider.h"
#include "client/services/vpn_service.h"

namespace kh::client::connect_orchestrator {

QList<Server> candidateServersFor(const std::optional<Server>& selectedServer,
                                  const QList<Server>& servers) {
  // The selected server is returned as it is, even with an empty config; the filter below applies
  // only to the list.
  if (selectedServer) return {*selectedServer};
  QList<Server> candidates;
  for (const Server& server : servers) {
    if (!server.config.isEmpty()) candidates.append(server);
  }
  return candidates;
}

void connectToCandidates(VpnService& service, QList<Server> candidates,
                         const SplitTunnelProvider* splitTunnel, std::function<void(bool)> done) {
  const SplitMode mode = splitTunnel ? splitTunnel->mode() : SplitMode::off;
  const QStringList packages = splitTunnel ? splitTunnel->enabledPackages() : QStringList();
  service.connectToCandidates(std::move(candidates), mode, packages, std::move(done));
}

std::chrono::milliseconds randomConnectRetryDelay() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, 1000);
  // Every draw changes the shared generator, so concurrent calls must take turns. The distribution
  // is local and includes both ends, giving 500 to 1500 ms.
  std::lock_guard lock(mutex);
  return std::chrono::milliseconds(500 + extra(generator));
}

}  // namespace kh::client::connect_orchestrator
