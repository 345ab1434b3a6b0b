// Rule conditions: tests on one flow's routing context. A rule matches when all of its
// conditions hold; they are built and tested in a fixed order, cheap comparisons first.
#pragma once

#include <memory>
#include <vector>

#include "core/app/router/config.h"
#include "core/common/errors/result.h"
#include "core/core/features/routing.h"

namespace kh::app::router {

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const core::routing::Context& ctx) const = 0;
};
using ConditionPtr = std::unique_ptr<const Condition>;

// The conditions of `rule` in test order: inbound tags, networks, protocols, target ports,
// source ports, local ports, VLESS routes, users, attributes, target IPs, source IPs, local IPs,
// domains, processes. "this rule has no effective fields" (Warning) when there is none.
Result<std::vector<ConditionPtr>> BuildConditions(const RoutingRule& rule);

// True when every condition holds (the first failing one ends the test).
bool ApplyAll(const std::vector<ConditionPtr>& conditions, const core::routing::Context& ctx);

}  // namespace kh::app::router
