/*
 * Picks the outbound for a flow by testing an ordered list of rules, and lets the rules change
 * while picks are running. Rules and balancers sit together in a Snapshot that is swapped as a
 * whole: a pick loads one and keeps it to the end, while AddRule and RemoveRule build a new one
 * under mu_ and store it. With IpOnDemand the target domain is looked up once a rule asks for
 * addresses, with IpIfNonMatch only in a second pass after the first found nothing. Webhooks get
 * the Worker's executor, and both Close and the destructor close them before stopping that thread.
 */
#include "core/app/router/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

#include "core/app/router/conf.h"
#include "core/common/log/log.h"
#include "core/core/instance.h"
#include "core/infra/conf/registry.h"

namespace kh::app::router {

namespace asio = boost::asio;
using core::routing::RoutePtr;

namespace {

constexpr std::string_view kCaller = "app/router";

std::mutex builder_mu;
// Access only with builder_mu held; the function-local static exists from the first call on,
// whatever the order of static initialisation.
BalancerBuilder& InstalledBalancerBuilder() {
  static BalancerBuilder builder;
  return builder;
}

}  // namespace

void SetBalancerBuilder(BalancerBuilder builder) {
  std::lock_guard lock(builder_mu);
  InstalledBalancerBuilder() = std::move(builder);
}

// One thread serving webhook posts, so that a slow hook never holds the core's threads.
class Router::Worker {
 public:
  // The work guard keeps run() from returning while no post is pending. io_ is declared first
  // because the guard and the thread both use it as they are constructed.
  Worker() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Worker() { Stop(); }
  // Reached from Close, ~Router and ~Worker, hence the once flag: a second join would throw.
  // Handlers still queued are dropped, not waited for. It must not be called on the worker thread,
  // which cannot join itself.
  void Stop() {
    std::call_once(stopped_, [this] {
      guard_.reset();
      io_.stop();
      thread_.join();
    });
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::once_flag stopped_;
};

// The flow's context with target addresses resolved on first use and cached for the decision.
// Rule tests are synchronous and a lookup is not: the first request for the addresses of a domain
// target only notes that a lookup is wanted (and answers with nothing); the pick then runs
// Resolve and tests the rules again.
class Router::ResolvableContext final : public core::routing::Context {
 public:
  explicit ResolvableContext(const core::routing::Context& inner) : inner_(inner) {}

  // Answers from the cache once there is a result or a final failure. Before that, a domain target
  // sets `wanted_` and gets an empty list, which the caller must not take as a real answer; a
  // target without a domain goes straight to its own addresses.
  std::vector<net::Address> GetTargetIPs() const override {
    if (resolved_) return *resolved_;
    if (failed_) return {};
    if (!looked_up_ && !inner_.GetTargetDomain().empty()) {
      wanted_ = true;
      return {};
    }
    return Fallback();
  }
  // Whether a rule test asked for addresses that are not looked up yet.
  bool LookupWanted() const { return wanted_; }
  // Looks the target domain up once; a failure falls back to the target's own addresses.
  Task<void> Resolve(const Router& router) {
    // Both flags change before the suspension: `looked_up_` guarantees that a failed lookup is not
    // asked for again, which ends the loop in FirstMatch. An empty answer is treated like a
    // failure but not logged.
    wanted_ = false;
    looked_up_ = true;
    std::string domain = inner_.GetTargetDomain();
    auto ips = co_await router.Lookup(domain);
    if (ips && !ips->empty()) {
      resolved_ = std::move(*ips);
      co_return;
    }
    if (!ips) log::LogError(Severity::Info, Error::New(kCaller, "resolve ip for ", domain).Base(ips.error()));
    (void)Fallback();
  }
  // The addresses a lookup produced (empty when none was made or it failed).
  std::vector<net::Address> Resolved() const { return resolved_.value_or(std::vector<net::Address>{}); }

  std::string GetInboundTag() const override { return inner_.GetInboundTag(); }
  std::vector<net::Address> GetSourceIPs() const override { return inner_.GetSourceIPs(); }
  net::Port GetSourcePort() const override { return inner_.GetSourcePort(); }
  std::vector<net::Address> GetLocalIPs() const override { return inner_.GetLocalIPs(); }
  net::Port GetLocalPort() const override { return inner_.GetLocalPort(); }
  net::Port GetTargetPort() const override { return inner_.GetTargetPort(); }
  std::string GetTargetDomain() const override { return inner_.GetTargetDomain(); }
  net::Network GetNetwork() const override { return inner_.GetNetwork(); }
  std::string GetProtocol() const override { return inner_.GetProtocol(); }
  std::string GetUser() const override { return inner_.GetUser(); }
  uint16_t GetVlessRoute() const override { return inner_.GetVlessRoute(); }
  std::map<std::string, std::string> GetAttributes() const override { return inner_.GetAttributes(); }
  bool GetSkipDNSResolve() const override { return inner_.GetSkipDNSResolve(); }

 private:
  // The target's own addresses (a target that is itself an IP), remembered for the decision.
  std::vector<net::Address> Fallback() const {
    if (auto own = inner_.GetTargetIPs(); !own.empty()) {
      resolved_ = std::move(own);
      return *resolved_;
    }
    // Remembers that there is nothing to find, so later rules get the empty list at once.
    failed_ = true;
    return {};
  }

  // Held by reference, so the flow's context has to outlive the whole pick.
  const core::routing::Context& inner_;
  mutable std::optional<std::vector<net::Address>> resolved_;
  mutable bool failed_ = false;
  mutable bool wanted_ = false;
  bool looked_up_ = false;
};

Router::Router(DomainStrategy strategy, const Context& ctx)
    : strategy_(strategy), ctx_(ctx), worker_(std::make_unique<Worker>()) {
  // Stores an empty snapshot so that load() never gives null; the other methods dereference it
  // unchecked.
  snapshot_.store(std::make_shared<const Snapshot>());
}

Router::~Router() {
  CloseWebhooks(snapshot_.load()->rules);
  worker_->Stop();
}

Result<std::shared_ptr<Router>> Router::New(const Config& config, const Context& ctx) {
  auto router = std::shared_ptr<Router>(new Router(config.domain_strategy, ctx));
  auto s = std::make_shared<Snapshot>();
  for (const auto& b : config.balancing_rule) {
    auto balancer = router->BuildBalancer(b);
    if (!balancer) return balancer.error();
    s->balancers[b.tag] = std::move(*balancer);  // a later definition replaces an earlier one
  }
  for (const auto& r : config.rule) {
    auto rule = router->BuildRule(r, *s);
    if (!rule) {
      // The router still holds its empty first snapshot here, so its destructor would not reach
      // the webhooks built so far. Balancers come before rules in this method because BuildRule
      // resolves balancing tags against `s`.
      CloseWebhooks(s->rules);
      return rule.error();
    }
    s->rules.push_back(std::move(*rule));
  }
  router->snapshot_.store(std::move(s));
  return router;
}

Result<BalancerPtr> Router::BuildBalancer(const BalancingRule& b) const {
  BalancerBuilder builder;
  {
    std::lock_guard lock(builder_mu);
    // Copies the builder so that it runs without the lock; otherwise a builder that called
    // SetBalancerBuilder would deadlock.
    builder = InstalledBalancerBuilder();
  }
  if (!builder)
    return Error::New(kCaller, "balancer strategy \"", b.strategy.empty() ? "random" : b.strategy,
                      "\" is not implemented yet")
        .AtError();
  return builder(b, ctx_);
}

Result<Router::RulePtr> Router::BuildRule(const RoutingRule& r, const Snapshot& s) const {
  auto conditions = BuildConditions(r);
  if (!conditions) return conditions.error();
  auto rule = std::make_shared<Rule>();
  rule->conditions = std::move(*conditions);
  rule->rule_tag = r.rule_tag;
  if (!r.tag.empty()) {
    rule->tag = r.tag;
  } else {
    auto it = s.balancers.find(r.balancing_tag);
    if (it == s.balancers.end()) return Error::New(kCaller, "balancer ", r.balancing_tag, " not found");
    rule->balancer = it->second;
  }
  // Made last, so that no error return above leaves an open webhook behind.
  if (r.webhook) rule->webhook = WebhookNotifier::Make(*r.webhook, worker_->executor());
  return RulePtr(std::move(rule));
}

void Router::CloseWebhooks(const std::vector<RulePtr>& rules) {
  for (const auto& r : rules)
    if (r->webhook) r->webhook->Close();
}

Task<Result<std::vector<net::Address>>> Router::Lookup(std::string domain) const {
  // The local pointer keeps this client alive across the await, even if another one is set
  // meanwhile.
  auto dns = dns_.load();
  if (!dns) co_return Error::New(kCaller, "no DNS client");
  core::dns::IPOption option{.IPv4Enable = true, .IPv6Enable = true, .FakeEnable = false};
  auto r = co_await dns->LookupIP(std::move(domain), option);
  if (!r) co_return r.error();
  co_return std::move(r->IPs);
}

Task<const Router::Rule*> Router::FirstMatch(const Snapshot& snapshot, const core::routing::Context& ctx,
                                             ResolvableContext* resolvable) const {
  // Runs at most twice. Suppose rule 0 asks for the addresses of a domain target and rule 1 would
  // match by domain: the first pass stops at rule 0, since its result rests on an empty list and
  // rule 1 must not overtake it. After Resolve, the second pass tests rule 0 with the real
  // addresses and goes on to rule 1 only if it fails.
  for (;;) {
    const Rule* match = nullptr;
    for (const auto& r : snapshot.rules) {
      bool applies = ApplyAll(r->conditions, ctx);
      if (resolvable && resolvable->LookupWanted()) break;
      if (applies) {
        match = r.get();
        break;
      }
    }
    if (!resolvable || !resolvable->LookupWanted()) co_return match;
    co_await resolvable->Resolve(*this);
  }
}

Task<Result<RoutePtr>> Router::PickRoute(const core::routing::Context& ctx) {
  // Held in the coroutine frame for the whole pick: `rule` is a raw pointer into this snapshot,
  // and AddRule may replace the current one during an await.
  auto snapshot = snapshot_.load();
  bool skip = ctx.GetSkipDNSResolve();
  std::optional<ResolvableContext> resolvable;
  const core::routing::Context* used = &ctx;
  if (strategy_ == DomainStrategy::IpOnDemand && !skip) used = &resolvable.emplace(ctx);

  const Rule* rule = co_await FirstMatch(*snapshot, *used, resolvable ? &*resolvable : nullptr);
  if (!rule) {
    // Reached when the first pass matched nothing. Only IpIfNonMatch tries again, and only for a
    // domain target whose flow allows lookups; if no rule asks for addresses, the second pass
    // makes none.
    if (strategy_ != DomainStrategy::IpIfNonMatch || skip || ctx.GetTargetDomain().empty()) co_return ErrNoClue();
    used = &resolvable.emplace(ctx);
    rule = co_await FirstMatch(*snapshot, *used, &*resolvable);
    if (!rule) co_return ErrNoClue();
  }

  std::string tag = rule->tag;
  if (rule->balancer) {
    // A balancer that cannot pick fails the whole decision; later rules are not tried.
    auto picked = rule->balancer->PickOutbound();
    if (!picked) co_return picked.error();
    tag = std::move(*picked);
  }
  if (rule->webhook) rule->webhook->Fire(*used, tag);
  std::vector<net::Address> resolved = resolvable ? resolvable->Resolved() : std::vector<net::Address>{};
  co_return RoutePtr(std::make_shared<PickedRoute>(std::move(tag), rule->rule_tag, std::move(resolved)));
}

Result<void> Router::AddRule(const core::TypedMessage& message, bool shouldAppend) {
  // The cast gives null for a null message as well as for one of another type.
  auto config = std::dynamic_pointer_cast<const Config>(message);
  if (!config) return Error::New(kCaller, "AddRule: config type error");
  std::lock_guard lock(mu_);
  if (closed_) return Error::New(kCaller, "router is closed");
  auto current = snapshot_.load();
  auto next = std::make_shared<Snapshot>();
  // Without append the new snapshot starts empty, so the old balancers go too, and a balancing tag
  // must be defined in the same message. Any error below drops `next` and leaves the current rules
  // in force.
  if (shouldAppend) *next = *current;
  for (const auto& b : config->balancing_rule) {
    if (next->balancers.count(b.tag)) return Error::New(kCaller, "duplicate balancer tag");
    auto balancer = BuildBalancer(b);
    if (!balancer) return balancer.error();
    next->balancers[b.tag] = std::move(*balancer);
  }
  std::vector<RulePtr> added;
  for (const auto& r : config->rule) {
    auto build = [&]() -> Result<RulePtr> {
      // Looks in `next`, so it catches clashes with kept rules and within the message: of two new
      // rules tagged "b", the second fails. Rules without a tag may repeat.
      bool taken = std::any_of(next->rules.begin(), next->rules.end(),
                               [&](const RulePtr& x) { return x->rule_tag == r.rule_tag; });
      if (!r.rule_tag.empty() && taken) return Error::New(kCaller, "duplicate ruleTag ", r.rule_tag);
      return BuildRule(r, *next);
    };
    auto rule = build();
    if (!rule) {
      // Closes the new rules only; when appending, `next` also holds rules that are still live in
      // the current snapshot.
      CloseWebhooks(added);
      return rule.error();
    }
    added.push_back(*rule);
    next->rules.push_back(std::move(*rule));
  }
  snapshot_.store(std::move(next));
  // After the swap, so that new picks no longer find the rules whose webhooks are closed.
  if (!shouldAppend) CloseWebhooks(current->rules);
  return {};
}

Result<void> Router::RemoveRule(std::string_view tag) {
  // Untagged rules have an empty rule_tag, so an empty tag would remove all of them.
  if (tag.empty()) return Error::New(kCaller, "empty tag name!");
  std::lock_guard lock(mu_);
  auto current = snapshot_.load();
  auto next = std::make_shared<Snapshot>();
  next->balancers = current->balancers;
  std::vector<RulePtr> removed;
  for (const auto& r : current->rules) (r->rule_tag == tag ? removed : next->rules).push_back(r);
  // An unknown tag is a success and leaves the snapshot as it is; a known one removes every rule
  // that carries it.
  if (removed.empty()) return {};
  snapshot_.store(std::move(next));
  CloseWebhooks(removed);
  return {};
}

// A rule that goes to a balancer is listed with an empty outbound tag, because no balancer is
// asked here.
std::vector<RoutePtr> Router::ListRule() const {
  std::vector<RoutePtr> out;
  for (const auto& r : snapshot_.load()->rules)
    out.push_back(std::make_shared<PickedRoute>(r->tag, r->rule_tag, std::vector<net::Address>{}));
  return out;
}

Result<void> Router::Close() {
  {
    std::lock_guard lock(mu_);
    // Taking mu_ waits for an AddRule in progress, and later ones are refused. The snapshot loaded
    // below therefore includes the last rules added, and no webhook is created on a stopped
    // worker.
    closed_ = true;
  }
  CloseWebhooks(snapshot_.load()->rules);
  worker_->Stop();
  return {};
}

namespace {
// The balancer `tag` of the current rules, or null.
BalancerPtr FindBalancer(const std::map<std::string, BalancerPtr, std::less<>>& balancers, std::string_view tag) {
  auto it = balancers.find(tag);
  return it == balancers.end() ? nullptr : it->second;
}
}  // namespace

Result<std::vector<std::string>> Router::GetPrincipleTarget(std::string_view balancer) const {
  auto b = FindBalancer(snapshot_.load()->balancers, balancer);
  if (!b) return Error::New(kCaller, "cannot find tag");
  auto targets = b->GetPrincipleTarget();
  if (!targets) return targets.error();
  return std::move(*targets);
}

// The override is set on the balancer object, which later snapshots share, so it carries over
// RemoveRule and an appending AddRule. A replacing AddRule builds its balancers anew.
Result<void> Router::SetOverrideTarget(std::string_view balancer, std::string target) {
  auto b = FindBalancer(snapshot_.load()->balancers, balancer);
  if (!b) return Error::New(kCaller, "cannot find tag");
  b->SetOverrideTarget(std::move(target));
  return {};
}

Result<void> Router::OverrideBalancer(std::string_view balancer, std::string target) {
  auto b = FindBalancer(snapshot_.load()->balancers, balancer);
  if (!b) return Error::New(kCaller, "balancer '", balancer, "' not found");
  b->SetOverrideTarget(std::move(target));
  return {};
}

Result<std::string> Router::GetOverrideTarget(std::string_view balancer) const {
  auto b = FindBalancer(snapshot_.load()->balancers, balancer);
  if (!b) return Error::New(kCaller, "cannot find tag");
  return b->GetOverrideTarget();
}

Result<void> RegisterRouter() {
  KH_TRY(conf::SectionConfigs().Register("routing", [] { return std::make_unique<RouterRecord>(); }));
  return core::RegisterConfig<Config>([](const Context& ctx, const Config& config) -> Result<core::ObjectPtr> {
    auto router = Router::New(config, ctx);
    if (!router) return router.error();
    // The callbacks hold the router weakly, so they do not keep it alive, and one that runs after
    // its end does nothing.
    std::weak_ptr<Router> weak = *router;
    // Domains are resolved through the core's DNS client, which every instance has (its own or
    // the system one). The handler manager and the dispatcher are taken when present.
    KH_TRY(core::RequireFeatures(ctx, [weak](std::shared_ptr<core::dns::Client> dns) {
      if (auto r = weak.lock()) r->SetDnsClient(std::move(dns));
    }));
    KH_TRY(core::OptionalFeatures(ctx, [weak](std::shared_ptr<core::outbound::Manager> ohm) {
      if (auto r = weak.lock()) r->SetOutboundManager(std::move(ohm));
    }));
    return core::ObjectPtr(std::move(*router));
  });
}

}  // namespace kh::app::router
