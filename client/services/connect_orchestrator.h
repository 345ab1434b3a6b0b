// Which servers a connect tries, and in what order: the one the user selected, else every
// server of the active subscription in the order the server list shows them.
#pragma once

#include <QList>

#include <chrono>
#include <functional>
#include <optional>

#include "client/models/server.h"

namespace kh::client {

class SplitTunnelProvider;
class VpnService;

namespace connect_orchestrator {

// The selected server alone when there is one; otherwise `servers` (as the subscription
// provider presents them: by latency in fastest mode, in document order in routing mode)
// without those whose config is empty.
QList<Server> candidateServersFor(const std::optional<Server>& selectedServer,
                                  const QList<Server>& servers);

// The same, read from a subscription provider.
template <typename Provider>
QList<Server> candidateServersFor(const Provider& provider) {
  return candidateServersFor(provider.selectedServer(), provider.servers());
}

// Tries the candidates with the split-tunnel choice of `splitTunnel` (off and no packages
// without one); `done` gets whether one connected.
void connectToCandidates(VpnService& service, QList<Server> candidates,
                         const SplitTunnelProvider* splitTunnel, std::function<void(bool)> done);

// 500 ms plus 0 to 1000 ms drawn uniformly, from one generator seeded once per run.
std::chrono::milliseconds randomConnectRetryDelay();

}  // namespace connect_orchestrator
}  // namespace kh::client
