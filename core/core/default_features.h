// The features every instance has even when its configuration names none: the system DNS
// client, the default policy manager, the default router and the no-op statistics manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core/features/dns.h"
#include "core/core/features/policy.h"
#include "core/core/features/routing.h"
#include "core/core/features/stats.h"

namespace kh::core {

// Looks names up with the system resolver (LookupSystem); answers carry a time to live of 300 s.
std::shared_ptr<dns::Client> NewSystemDnsClient();

// The system resolver: every address of `host` (an IP text gives itself), in the resolver's
// order. The core asks it for the system DNS client, the "localhost" name server and the names
// the dialer is left with. By default it is the operating system's (getaddrinfo, on Asio's
// resolver thread); the DNS module installs one whose sockets pass through the transport layer's
// socket controllers once any are registered, so that with the tunnel up its queries leave by
// the physical interface instead of entering the tunnel.
using SystemResolver = std::function<Task<Result<std::vector<net::Address>>>(std::string host)>;
void SetSystemResolver(SystemResolver resolver);  // nullptr: the operating system's again
Task<Result<std::vector<net::Address>>> LookupSystem(std::string host);
// The operating system's resolver, whatever is installed.
Task<Result<std::vector<net::Address>>> LookupWithOS(std::string host);

namespace policy {

// Handshake 60 s, connection idle 300 s (600 s for level 1), uplink-only and downlink-only 1 s,
// no statistics, the default buffer size. ForSystem() is an empty system policy.
class DefaultManager final : public Manager {
 public:
  DefaultManager();
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Session ForLevel(uint32_t level) const override;
  System ForSystem() const override { return {}; }

 private:
  int32_t buffer_size_;
};

}  // namespace policy

namespace routing {

// Decides nothing: PickRoute fails with ErrNoClue, so every flow takes the default outbound.
class DefaultRouter final : public Router {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<RoutePtr>> PickRoute(const Context&) override;
  Result<void> AddRule(const TypedMessage&, bool) override { return {}; }
  Result<void> RemoveRule(std::string_view) override { return {}; }
  std::vector<RoutePtr> ListRule() const override { return {}; }
};

}  // namespace routing

namespace stats {

// Registers nothing ("not implemented"), finds nothing, visits nothing.
class NoopManager final : public Manager {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view) override;
  Result<void> UnregisterCounter(std::string_view) override { return {}; }
  std::shared_ptr<Counter> GetCounter(std::string_view) const override { return nullptr; }
  void VisitCounters(const std::function<bool(std::string_view, Counter&)>&) const override {}
  Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(std::string_view) override;
  std::shared_ptr<OnlineMap> GetOnlineMap(std::string_view) const override { return nullptr; }
  Result<std::shared_ptr<Channel>> RegisterChannel(std::string_view) override;
  Result<void> UnregisterChannel(std::string_view) override { return {}; }
  std::shared_ptr<Channel> GetChannel(std::string_view) const override { return nullptr; }
};

}  // namespace stats
}  // namespace kh::core
