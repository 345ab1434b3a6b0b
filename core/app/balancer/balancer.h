// Balancers: a routing rule's "balancerTag" names one, and every decision of that rule asks it for
// an outbound among the handlers whose tags begin with one of its selectors.
//
// RegisterBalancers installs the router's balancer builder. A balancer whose strategy reads the
// observatory (least ping and least load always; random and round robin when a fallback tag is
// set, to skip dead outbounds) makes the core require an observatory: a document with such a
// balancer and neither "observatory" nor "burstObservatory" does not start.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/app/balancer/strategy.h"
#include "core/app/router/router.h"
#include "core/core/features/outbound.h"

namespace kh::app::balancer {

class Balancer final : public router::Balancer {
 public:
  Balancer(std::vector<std::string> selectors, StrategyPtr strategy, std::string fallback_tag);

  // Where the candidates come from: the core's handler manager, once it exists.
  void SetOutboundManager(std::shared_ptr<core::outbound::Manager> ohm) { ohm_.store(std::move(ohm)); }

  // router::Balancer
  Result<std::string> PickOutbound() override;
  Result<std::vector<std::string>> GetPrincipleTarget() override;
  void SetOverrideTarget(std::string target) override;
  std::string GetOverrideTarget() const override;

 private:
  Result<std::vector<std::string>> Candidates() const;

  const std::vector<std::string> selectors_;
  const StrategyPtr strategy_;
  const std::string fallback_tag_;
  std::atomic<std::shared_ptr<core::outbound::Manager>> ohm_;
  mutable std::shared_mutex override_mu_;
  std::string override_;
};

// The strategy of a definition. Errors: "unrecognized balancer type", "not a
// StrategyLeastLoadConfig".
Result<StrategyPtr> NewStrategy(const router::BalancingRule& rule, ObservatoryRefPtr observatory, RandomSource random);

// Builds the balancer of `rule` for the core of `ctx`: takes the handler manager and, where the
// strategy needs it, requires the observatory.
Result<router::BalancerPtr> Build(const router::BalancingRule& rule, const Context& ctx);

// Installs Build as the router's balancer builder.
Result<void> RegisterBalancers();

}  // namespace kh::app::balancer
