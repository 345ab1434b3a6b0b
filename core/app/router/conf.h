// The document's "routing" section: {"domainStrategy", "rules", "balancers"} and its rule objects.
#pragma once

#include <memory>
#include <string_view>

#include "core/app/router/config.h"
#include "core/infra/conf/registry.h"

namespace kh::app::router {

// One rule object of "rules" ("type" is ignored; every rule is a field rule). Errors: "invalid
// router rule" (the object or one of its target keys is malformed), "neither outboundTag nor
// balancerTag is specified in routing rule", "invalid field rule" wrapping any other failure.
Result<RoutingRule> ParseRule(const conf::json::value& v);

// One balancer object of "balancers": {"tag", "selector", "strategy": {"type", "settings"},
// "fallbackTag"}. Errors: "empty balancer tag", "empty selector list", "unknown balancing
// strategy: " + type, and "failed to parse to strategy config." wrapping a settings error. The
// strategy name is stored in lower case ("random" when none is given).
Result<BalancingRule> ParseBalancer(const conf::json::value& v);

// The "domainStrategy" text: "IpIfNonMatch" and "IpOnDemand" in any letter case; anything else
// is AsIs.
DomainStrategy ParseDomainStrategy(std::string_view text);

// The section record. Decode checks the JSON shapes; Build parses every rule (rule files are read
// then) into a Config.
class RouterRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  Result<core::TypedMessage> Build() const override;

 private:
  std::string domain_strategy_;
  conf::json::array rules_;
  conf::json::array balancers_;
};

// Reads a whole "routing" object into a Config (Decode, then Build): the form AddRule takes.
Result<std::shared_ptr<const Config>> ConfigFromJson(std::string_view text);

}  // namespace kh::app::router
