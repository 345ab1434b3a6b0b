// The routing features: the router that picks an outbound for a flow, and the dispatcher that
// carries a flow from an inbound to the chosen outbound.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core/config.h"
#include "core/core/feature.h"

namespace kh::core::routing {

// The routing view of one flow (source, target, protocol, user, ...); the router defines what it
// reads from it.
class Context {
 public:
  virtual ~Context() = default;
};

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
  // default outbound).
  virtual Result<RoutePtr> PickRoute(const Context& ctx) = 0;
  virtual Result<void> AddRule(const TypedMessage& config, bool shouldAppend) = 0;
  virtual Result<void> RemoveRule(std::string_view tag) = 0;
  virtual std::vector<RoutePtr> ListRule() const = 0;
};

// Carries flows from inbounds to outbounds; its operations come with its implementation.
class Dispatcher : public Feature {
 public:
  KH_FEATURE_TYPE("routing.Dispatcher");
};

}  // namespace kh::core::routing
