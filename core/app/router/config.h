// The router's internal configuration: the domain strategy, the ordered routing rules and the
// balancer definitions, as built from the document's "routing" section (or handed to AddRule).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/geodata/rules.h"
#include "core/common/net/address.h"
#include "core/core/config.h"

namespace kh::app::router {

enum class DomainStrategy : int32_t { AsIs = 0, IpIfNonMatch = 2, IpOnDemand = 3 };

struct WebhookConfig {
  std::string url;
  uint32_t deduplication = 0;  // seconds; 0 sends every event
  std::map<std::string, std::string> headers;
};

// One routing rule. Exactly one of `tag` and `balancing_tag` names the target; `tag` wins when
// both are set. A port list that is present always becomes a condition, even without ranges
// (then it matches nothing); every other list adds a condition only when it is not empty.
struct RoutingRule {
  std::string tag;
  std::string balancing_tag;
  std::string rule_tag;
  std::vector<geodata::DomainRule> domain;
  std::vector<geodata::IPRule> ip;
  std::optional<net::PortList> port_list;
  std::optional<net::PortList> source_port_list;
  std::optional<net::PortList> local_port_list;
  std::optional<net::PortList> vless_route_list;
  std::vector<net::Network> networks;
  std::vector<geodata::IPRule> source_ip;
  std::vector<geodata::IPRule> local_ip;
  std::vector<std::string> user_email;
  std::vector<std::string> inbound_tag;
  std::vector<std::string> protocol;
  std::vector<std::string> process;
  std::map<std::string, std::string> attributes;
  std::optional<WebhookConfig> webhook;
};

// One cost entry of the least-load strategy: tags that `match` (a regular expression searched in
// the tag when `regexp`, else a substring of it) get the weight `value` (or, when that is not
// above 0, the first decimal number of the matched text).
struct StrategyWeight {
  bool regexp = false;
  std::string match;
  float value = 0;
};

// The settings of the least-load strategy, already normalised: no baseline at or below 0,
// `expected` and `max_rtt` not negative, `tolerance` within 0..1.
struct StrategyLeastLoadConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.router.StrategyLeastLoadConfig");
  std::vector<StrategyWeight> costs;
  std::vector<std::chrono::nanoseconds> baselines;
  int32_t expected = 0;
  std::chrono::nanoseconds max_rtt{0};
  float tolerance = 0;
};

// A balancer definition. Its strategy settings belong to the balancer module, which builds the
// balancer through the hook in router.h.
struct BalancingRule {
  std::string tag;
  std::vector<std::string> outbound_selector;
  std::string fallback_tag;
  std::string strategy;  // lower-case strategy name, "" for the default
  core::TypedMessage strategy_settings;
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.router.Config");
  DomainStrategy domain_strategy = DomainStrategy::AsIs;
  std::vector<RoutingRule> rule;
  std::vector<BalancingRule> balancing_rule;
};

}  // namespace kh::app::router
