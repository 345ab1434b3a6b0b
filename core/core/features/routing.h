// The routing features: the router that picks an outbound for a flow, and the dispatcher that
// carries a flow from an inbound to the chosen outbound.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/pipe/pipe.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/core/config.h"
#include "core/core/feature.h"

namespace kh::core::routing {

// The routing view of one flow (source, target, protocol, user, ...), read by the rule
// conditions. Addresses are IPs only; an unset value is empty or 0.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::string GetInboundTag() const = 0;
  virtual std::vector<net::Address> GetSourceIPs() const = 0;
  virtual net::Port GetSourcePort() const = 0;
  virtual std::vector<net::Address> GetLocalIPs() const = 0;
  virtual net::Port GetLocalPort() const = 0;
  virtual std::vector<net::Address> GetTargetIPs() const = 0;
  virtual net::Port GetTargetPort() const = 0;
  // The route target when it is a domain, else the target when it is a domain, else empty.
  virtual std::string GetTargetDomain() const = 0;
  virtual net::Network GetNetwork() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual std::string GetUser() const = 0;
  virtual uint16_t GetVlessRoute() const = 0;
  virtual std::map<std::string, std::string> GetAttributes() const = 0;
  virtual bool GetSkipDNSResolve() const = 0;
};

// The routing view built from a flow's session records (inbound, current outbound, content).
std::unique_ptr<Context> ContextFromSession(const kh::Context& session);

// The router's answer for one flow.
class Route {
 public:
  virtual ~Route() = default;
  virtual std::string GetOutboundTag() const = 0;
  virtual std::string GetRuleTag() const = 0;
};
using RoutePtr = std::shared_ptr<const Route>;

class Router : public Feature {
 public:
  KH_FEATURE_TYPE("routing.Router");
  // The route for a flow; ErrNoClue when no rule matches (the dispatcher then takes the
  // default outbound). A pick that resolves the flow's domain waits for the DNS client without
  // holding its thread. `ctx` must outlive the pick.
  virtual Task<Result<RoutePtr>> PickRoute(const Context& ctx) = 0;
  virtual Result<void> AddRule(const TypedMessage& config, bool shouldAppend) = 0;
  virtual Result<void> RemoveRule(std::string_view tag) = 0;
  virtual std::vector<RoutePtr> ListRule() const = 0;
};

// Carries flows from inbounds to outbounds: sniffs, routes and hands each flow to an outbound
// handler through a link.
class Dispatcher : public Feature {
 public:
  KH_FEATURE_TYPE("routing.Dispatcher");
  // Makes a link pair for a flow to `dest`, starts sniffing, routing and the outbound in a new
  // task, and returns the inbound side at once.
  virtual Result<pipe::Link> Dispatch(kh::Context ctx, net::Destination dest) = 0;
  // The same for a link the caller already holds; runs sniffing and routing in the calling task
  // and returns once the flow has been handed to its outbound.
  virtual Task<Result<void>> DispatchLink(kh::Context ctx, net::Destination dest, pipe::Link link) = 0;
};

}  // namespace kh::core::routing
