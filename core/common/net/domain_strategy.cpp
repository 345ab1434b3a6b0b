/*
 * Maps a strategy name to its enum value, an enum value to the lookups it asks for, and a
 * family-neutral strategy to one that prefers the family of the flow's original address. The
 * functions read constant tables or their arguments and share no changing state.
 */
#include "core/common/net/domain_strategy.h"

#include <utility>

namespace kh::net {

StrategyRow RowOf(DomainStrategy s) {
  using R = StrategyRow;
  // Indexed by the enumerator's value, so the rows must keep the order of DomainStrategy: USE_IP46
  // is 4 and picks {kOrKeepName, 4, 6}.
  static constexpr StrategyRow kRows[] = {
      {R::kNone, 0, 0},      {R::kOrKeepName, 0, 0}, {R::kOrKeepName, 4, 0}, {R::kOrKeepName, 6, 0},
      {R::kOrKeepName, 4, 6}, {R::kOrKeepName, 6, 4}, {R::kOrFail, 0, 0},     {R::kOrFail, 4, 0},
      {R::kOrFail, 6, 0},     {R::kOrFail, 4, 6},     {R::kOrFail, 6, 4},
  };
  return kRows[static_cast<size_t>(s)];
}

std::optional<DomainStrategy> DomainStrategyByName(std::string_view lowered) {
  static constexpr std::pair<std::string_view, DomainStrategy> kNames[] = {
      {"asis", DomainStrategy::AS_IS},        {"", DomainStrategy::AS_IS},
      {"useip", DomainStrategy::USE_IP},      {"useipv4", DomainStrategy::USE_IP4},
      {"useipv6", DomainStrategy::USE_IP6},   {"useipv4v6", DomainStrategy::USE_IP46},
      {"useipv6v4", DomainStrategy::USE_IP64}, {"forceip", DomainStrategy::FORCE_IP},
      {"forceipv4", DomainStrategy::FORCE_IP4}, {"forceipv6", DomainStrategy::FORCE_IP6},
      {"forceipv4v6", DomainStrategy::FORCE_IP46}, {"forceipv6v4", DomainStrategy::FORCE_IP64},
  };
  for (const auto& [name, s] : kNames)
    if (lowered == name) return s;
  return std::nullopt;
}

DomainStrategy FollowOriginalFamily(DomainStrategy s, Network network, const std::optional<Address>& original) {
  if (network != Network::UDP || !original || !original->IsIP()) return s;
  const bool v4 = original->IsIPv4();
  // Only the two strategies that name no family change; USE_IP46 stays as it is even for an IPv6
  // original.
  if (s == DomainStrategy::USE_IP) return v4 ? DomainStrategy::USE_IP46 : DomainStrategy::USE_IP64;
  if (s == DomainStrategy::FORCE_IP) return v4 ? DomainStrategy::FORCE_IP46 : DomainStrategy::FORCE_IP64;
  return s;
}

}  // namespace kh::net
