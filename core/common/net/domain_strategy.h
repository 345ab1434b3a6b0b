// How a domain destination is resolved before a dial: the strategy named in documents ("useipv4",
// "forceip", ...), the resolution it asks for, and the rule by which UDP follows the family of
// the address the flow was first sent to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/net/address.h"

namespace kh::net {

enum class DomainStrategy : uint8_t {
  AS_IS = 0, USE_IP, USE_IP4, USE_IP6, USE_IP46, USE_IP64,
  FORCE_IP, FORCE_IP4, FORCE_IP6, FORCE_IP46, FORCE_IP64,
};

// What a strategy asks of the resolver.
struct StrategyRow {
  enum Resolve : uint8_t { kNone = 0, kOrKeepName = 1, kOrFail = 2 };
  Resolve resolve = kNone;  // none / resolve, keeping the name on failure / resolve or fail
  uint8_t first = 0;        // family asked first: 4, 6, or 0 for both
  uint8_t fallback = 0;     // family asked when the first gives nothing: 4, 6, or 0 for none
  bool operator==(const StrategyRow&) const = default;
};
StrategyRow RowOf(DomainStrategy s);

// Whether a failed resolution ends the flow (the FORCE kinds) rather than dialing the name.
inline bool IsForceStrategy(DomainStrategy s) { return RowOf(s).resolve == StrategyRow::kOrFail; }

// The strategy of a lower-cased name ("" and "asis" are AS_IS); none for a name outside the
// table. Callers lower-case the way their documents are read and name the failure themselves.
std::optional<DomainStrategy> DomainStrategyByName(std::string_view lowered);

// UDP follows the original family: for a UDP destination whose flow was first sent to the IP
// address `original`, "useip"/"forceip" ask for that family first (v4 then v6 for IPv4, v6 then
// v4 for IPv6). Any other strategy, network or original is returned unchanged.
DomainStrategy FollowOriginalFamily(DomainStrategy s, Network network, const std::optional<Address>& original);

}  // namespace kh::net
