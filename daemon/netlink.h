// The kernel's routing socket (rtnetlink) through libmnl: the few requests the daemon makes to
// find the egress interface, configure the TUN link and manage its routes.
//
// Every call opens its own socket, sends one request with an acknowledgement asked for, and
// returns the kernel's answer. A kernel refusal becomes an Error whose code is the errno
// (std::system_category) and whose text is the errno's description ("File exists").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::daemon::netlink {

// An IPv4 (AF_INET, 4 bytes used) or IPv6 (AF_INET6) address.
struct IP {
  int family = 0;
  std::array<uint8_t, 16> bytes{};

  size_t size() const;
  // Dotted decimal, or the RFC 5952 text form for IPv6 (no brackets).
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// A literal address without brackets, zones or a name. An IPv4-mapped IPv6 literal gives IPv4.
std::optional<IP> ParseIP(std::string_view text);

struct Prefix {
  IP ip;  // as written, not masked
  int bits = 0;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// "198.18.0.1/15", "::/0". Fails with "invalid CIDR address: " and the text.
Result<Prefix> ParsePrefix(std::string_view text);

struct Link {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;  // IFF_*
  std::string Kind;    // IFLA_INFO_KIND ("tun", "veth", ...); empty for links without one (lo)
};

struct Route {
  int Family = 0;                 // AF_INET or AF_INET6
  std::optional<Prefix> Dst;      // absent: the default route of the family
  std::optional<IP> Gw;
  int LinkIndex = 0;              // output interface; 0 for none
  uint32_t Priority = 0;          // the metric
  uint32_t Table = 254;           // main
  uint8_t Protocol = 3;           // "boot"
  uint8_t Scope = 0;              // universe
  uint8_t Type = 1;               // RTN_UNICAST; RTN_BLACKHOLE is 6

  int DstBits() const { return Dst ? Dst->bits : 0; }
};

// A routing policy rule that sends lookups to a table (FR_ACT_TO_TBL).
struct Rule {
  int Family = 0;                                  // AF_INET or AF_INET6
  uint32_t Priority = 0;
  uint32_t Table = 0;
  std::optional<uint32_t> Mark;                    // fwmark, compared in full (mask 0xffffffff)
  bool Invert = false;                             // "not": for lookups that do not match
  std::optional<uint32_t> SuppressPrefixLength;    // ignore answers with this prefix length or less
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The routes the kernel would use to reach `dst` from a socket carrying the firewall mark `mark`
// (RTM_GETROUTE for one address; 0 is an unmarked socket).
Result<std::vector<Route>> RouteGet(const IP& dst, uint32_t mark = 0);
// Every route of `family` in every table (a dump).
Result<std::vector<Route>> RouteList(int family);
Result<Link> LinkByIndex(int index);
Result<Link> LinkByName(std::string_view name);
Result<void> LinkSetUp(const Link& link);
// Adds `addr` to the link (create + exclusive: an address already present fails with EEXIST).
Result<void> AddrAdd(const Link& link, const Prefix& addr);
// Removes `addr` from the link; EADDRNOTAVAIL when the link does not have it.
Result<void> AddrDel(const Link& link, const Prefix& addr);
// Adds a route with the create and exclusive flags: an identical route fails with EEXIST.
Result<void> RouteAdd(const Route& route);
// Deletes the route matching destination, metric, table, protocol and type; none gives ESRCH.
Result<void> RouteDel(const Route& route);
// Every rule of `family` (a dump); rules of other actions than "lookup table" are left out.
Result<std::vector<Rule>> RuleList(int family);
// Adds a rule with the create and exclusive flags: an identical rule fails with EEXIST.
Result<void> RuleAdd(const Rule& rule);
// Deletes the rule with the same selectors, priority and table; none gives ENOENT.
Result<void> RuleDel(const Rule& rule);

}  // namespace kh::daemon::netlink
