/*
 * Chooses an outbound tag for a routing rule. Each pick resolves the selectors to candidate tags
 * through the handler manager, then takes the override if one is set, else the strategy's answer;
 * the fallback tag stands in for a failed lookup or an empty answer. Build creates the balancer
 * before its manager and observatory are known and lets the core deliver them through callbacks.
 * Only the manager pointer and the override change after construction, and each has its own
 * synchronisation.
 */
#include "core/app/balancer/balancer.h"

#include <mutex>

#include "core/common/log/log.h"
#include "core/core/instance.h"

namespace kh::app::balancer {

namespace {
constexpr std::string_view kCaller = "app/router";
}  // namespace

Balancer::Balancer(std::vector<std::string> selectors, StrategyPtr strategy, std::string fallback_tag)
    : selectors_(std::move(selectors)), strategy_(std::move(strategy)), fallback_tag_(std::move(fallback_tag)) {}

Result<std::vector<std::string>> Balancer::Candidates() const {
  // The local shared_ptr keeps the manager alive during Select even if another is set meanwhile.
  // Before one is set the cast of null gives null, which ends in the same error.
  auto ohm = ohm_.load();
  auto* selector = dynamic_cast<core::outbound::HandlerSelector*>(ohm.get());
  if (!selector) return Error::New(kCaller, "outbound.Manager is not a HandlerSelector");
  return selector->Select(selectors_);
}

Result<std::string> Balancer::PickOutbound() {
  auto candidates = Candidates();
  if (!candidates) {
    if (fallback_tag_.empty()) return candidates.error();
    log::LogInfo(Context(), kCaller, "fallback to [", fallback_tag_, "], due to error: ", candidates.error().String());
    return fallback_tag_;
  }
  // Checked after the candidates, so a failed lookup leads to the fallback even with an override
  // set. The override itself need not be among the candidates.
  if (std::string target = GetOverrideTarget(); !target.empty()) return target;
  std::string tag = strategy_->PickOutbound(*candidates);
  if (!tag.empty()) return tag;
  if (fallback_tag_.empty()) return Error::New(kCaller, "balancing strategy returns empty tag");
  log::LogInfo(Context(), kCaller, "fallback to [", fallback_tag_, "], due to empty tag returned");
  return fallback_tag_;
}

// Asks the strategy alone: neither the override nor the fallback tag shows in the result.
Result<std::vector<std::string>> Balancer::GetPrincipleTarget() {
  auto candidates = Candidates();
  if (!candidates) return Error::New(kCaller, "unable to select outbounds").Base(candidates.error());
  return strategy_->GetPrincipleTarget(*candidates);
}

// An empty target clears the override.
void Balancer::SetOverrideTarget(std::string target) {
  std::unique_lock lock(override_mu_);
  override_ = std::move(target);
}

std::string Balancer::GetOverrideTarget() const {
  std::shared_lock lock(override_mu_);
  return override_;
}

Result<StrategyPtr> NewStrategy(const router::BalancingRule& rule, ObservatoryRefPtr observatory, RandomSource random) {
  const std::string& s = rule.strategy;
  const bool guarded = !rule.fallback_tag.empty();  // dead outbounds are skipped only with a fallback
  // A null observatory makes the strategy choose among all candidates, dead or alive.
  if (s.empty() || s == "random")
    return StrategyPtr(std::make_shared<RandomStrategy>(guarded ? observatory : nullptr, std::move(random)));
  if (s == "roundrobin") return StrategyPtr(std::make_shared<RoundRobinStrategy>(guarded ? observatory : nullptr));
  if (s == "leastping") return StrategyPtr(std::make_shared<LeastPingStrategy>(observatory));
  if (s == "leastload") {
    std::shared_ptr<const router::StrategyLeastLoadConfig> settings;
    if (rule.strategy_settings) {
      settings = std::dynamic_pointer_cast<const router::StrategyLeastLoadConfig>(rule.strategy_settings);
      if (!settings) return Error::New(kCaller, "not a StrategyLeastLoadConfig");
    }
    return StrategyPtr(std::make_shared<LeastLoadStrategy>(std::move(settings), observatory, std::move(random)));
  }
  return Error::New(kCaller, "unrecognized balancer type");
}

Result<router::BalancerPtr> Build(const router::BalancingRule& rule, const Context& ctx) {
  auto observatory = std::make_shared<ObservatoryRef>();
  auto strategy = NewStrategy(rule, observatory, DefaultRandom());
  if (!strategy) return strategy.error();
  auto balancer = std::make_shared<Balancer>(rule.outbound_selector, std::move(*strategy), rule.fallback_tag);
  // The callback holds the balancer weakly, so the core's keeping it does not prolong the
  // balancer's life.
  std::weak_ptr<Balancer> weak = balancer;
  KH_TRY(core::RequireFeatures(ctx, [weak](std::shared_ptr<core::outbound::Manager> ohm) {
    if (auto b = weak.lock()) b->SetOutboundManager(std::move(ohm));
  }));
  // Must agree with NewStrategy on who gets the observatory: "roundrobin" with the fallback
  // "direct" requires one, without a fallback it does not.
  const bool reads_observatory =
      rule.strategy == "leastping" || rule.strategy == "leastload" || !rule.fallback_tag.empty();
  if (reads_observatory) {
    KH_TRY(core::RequireFeatures(
        ctx, [observatory](std::shared_ptr<core::observatory::Observatory> o) { observatory->Set(std::move(o)); }));
  }
  return router::BalancerPtr(std::move(balancer));
}

Result<void> RegisterBalancers() {
  router::SetBalancerBuilder(Build);
  return {};
}

}  // namespace kh::app::balancer
