// The router: picks the outbound for a flow by the first rule whose conditions all hold.
//
// Rules and balancers form one immutable snapshot, read without a lock by every pick and replaced
// whole by AddRule and RemoveRule (which serialise on a mutex): a pick works on the list as it was
// when it began, and a change that fails part-way leaves the previous list in force.
//
// Domain strategies: AsIs never resolves; IpIfNonMatch, when no rule matched a flow to a domain,
// resolves the domain and tests all rules again; IpOnDemand resolves as soon as an IP condition
// is tested. A decision looks a name up at most once, and never for a flow that asks to skip
// resolution. A pick that needs the addresses suspends while the core's DNS client looks the name
// up and then tests the rules again with them; it never holds its thread, which the DNS client's
// own queries may need.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/router/condition.h"
#include "core/app/router/config.h"
#include "core/app/router/webhook.h"
#include "core/core/features/dns.h"
#include "core/core/features/outbound.h"
#include "core/core/features/routing.h"

namespace kh::app::router {

// A balancer: picks one outbound tag among its candidates.
class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual Result<std::string> PickOutbound() = 0;
  // The tags the strategy currently prefers among the candidates.
  virtual Result<std::vector<std::string>> GetPrincipleTarget() {
    return Error::New("app/router", "unsupported GetPrincipleTarget");
  }
  // A target that every pick returns while it is set ("" clears it).
  virtual void SetOverrideTarget(std::string target) {}
  virtual std::string GetOverrideTarget() const { return {}; }
};
using BalancerPtr = std::shared_ptr<Balancer>;

// Builds the balancer of a definition; installed by the balancer module. Without one, a
// definition fails with "balancer strategy "<name>" is not implemented yet".
using BalancerBuilder = std::function<Result<BalancerPtr>(const BalancingRule& rule, const Context& ctx)>;
void SetBalancerBuilder(BalancerBuilder builder);

// The answer of one pick: the tags, and the addresses resolved for the decision (empty when
// nothing was resolved).
class PickedRoute final : public core::routing::Route {
 public:
  PickedRoute(std::string outbound, std::string rule, std::vector<net::Address> resolved)
      : outbound_(std::move(outbound)), rule_(std::move(rule)), resolved_(std::move(resolved)) {}
  std::string GetOutboundTag() const override { return outbound_; }
  std::string GetRuleTag() const override { return rule_; }
  const std::vector<net::Address>& ResolvedIPs() const { return resolved_; }

 private:
  std::string outbound_;
  std::string rule_;
  std::vector<net::Address> resolved_;
};

class Router final : public core::routing::Router {
 public:
  // Builds the balancers, then the rules in order. Failures: the balancer's error, "balancer
  // <tag> not found", a rule's condition errors ("this rule has no effective fields", matcher
  // errors); webhook notifiers made so far are closed again.
  static Result<std::shared_ptr<Router>> New(const Config& config, const Context& ctx);
  ~Router() override;

  // The DNS client that resolves domains for IP conditions (set once the feature exists).
  void SetDnsClient(std::shared_ptr<core::dns::Client> dns) { dns_.store(std::move(dns)); }
  void SetOutboundManager(std::shared_ptr<core::outbound::Manager> ohm) { ohm_.store(std::move(ohm)); }
  DomainStrategy domain_strategy() const { return strategy_; }

  // Feature
  Result<void> Start() override { return {}; }
  // Closes every rule's webhook notifier (waiting for their posts) and stops the worker.
  Result<void> Close() override;

  // routing::Router
  Task<Result<core::routing::RoutePtr>> PickRoute(const core::routing::Context& ctx) override;
  // `config` must be a Config ("AddRule: config type error"). Without `shouldAppend` the new
  // rules and balancers replace the current ones. Errors: "duplicate balancer tag", "duplicate
  // ruleTag <tag>", "router is closed", and every build error; nothing changes on failure.
  Result<void> AddRule(const core::TypedMessage& config, bool shouldAppend) override;
  // Removes every rule tagged `tag` ("empty tag name!" for ""); removing nothing is no error.
  Result<void> RemoveRule(std::string_view tag) override;
  std::vector<core::routing::RoutePtr> ListRule() const override;

  // Control of the balancers by tag. Errors: "cannot find tag" for an unknown balancer, "unable
  // to select outbounds" and "unsupported GetPrincipleTarget" from the balancer;
  // OverrideBalancer fails with "balancer '<tag>' not found".
  Result<std::vector<std::string>> GetPrincipleTarget(std::string_view balancer) const;
  Result<void> SetOverrideTarget(std::string_view balancer, std::string target);
  Result<void> OverrideBalancer(std::string_view balancer, std::string target);
  Result<std::string> GetOverrideTarget(std::string_view balancer) const;

 private:
  struct Rule {
    std::string tag;
    std::string rule_tag;
    BalancerPtr balancer;
    std::vector<ConditionPtr> conditions;
    WebhookNotifierPtr webhook;
  };
  using RulePtr = std::shared_ptr<const Rule>;
  struct Snapshot {
    std::vector<RulePtr> rules;
    std::map<std::string, BalancerPtr, std::less<>> balancers;
  };
  class Worker;
  class ResolvableContext;

  Router(DomainStrategy strategy, const Context& ctx);
  Result<RulePtr> BuildRule(const RoutingRule& r, const Snapshot& s) const;
  Result<BalancerPtr> BuildBalancer(const BalancingRule& b) const;
  // Looks `domain` up with the DNS client, IPv4 and IPv6 together, no fake addresses.
  Task<Result<std::vector<net::Address>>> Lookup(std::string domain) const;
  // The first rule that `ctx` matches. With a resolvable context, a rule test that asked for the
  // addresses before they were looked up is not trusted: the lookup runs and the rules are tested
  // again from the first.
  Task<const Rule*> FirstMatch(const Snapshot& snapshot, const core::routing::Context& ctx,
                               ResolvableContext* resolvable) const;
  static void CloseWebhooks(const std::vector<RulePtr>& rules);

  const DomainStrategy strategy_;
  Context ctx_;
  std::unique_ptr<Worker> worker_;
  std::atomic<std::shared_ptr<core::dns::Client>> dns_;
  std::atomic<std::shared_ptr<core::outbound::Manager>> ohm_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::mutex mu_;  // serialises rule changes
  bool closed_ = false;  // under mu_: no notifiers are made once the worker is stopped
};

// Registers the "routing" section record and the creator of Config with the core: a document
// with a "routing" section gets this router as its routing feature.
Result<void> RegisterRouter();

}  // namespace kh::app::router
