// Host network work behind "connect", "disconnect" and "set_kill_switch": the physical egress
// interface, binding and marking every outbound of the configuration, the TUN link's state,
// addresses and default routes, the policy rules that steer traffic to them, and the kill switch.
//
// All kernel changes go through the routing socket (daemon/netlink.h). These operations run
// inside daemon commands, under the daemon lock, never concurrently with each other.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "daemon/netlink.h"

namespace kh::daemon {

inline constexpr std::string_view kTunIPv4Address = "198.18.0.1/15";
inline constexpr std::string_view kTunIPv4Gateway = "198.18.0.2";
inline constexpr std::string_view kTunIPv6Address = "fc00::1/64";
inline constexpr std::string_view kTunIPv6Gateway = "fc00::2";
inline constexpr std::string_view kEgressProbeFallback = "1.1.1.1";
inline constexpr uint32_t kTunRouteMetric = 1;
inline constexpr uint32_t kKillSwitchMetric = 2;
inline constexpr int kTunLookupAttempts = 20;
inline constexpr std::chrono::milliseconds kTunLookupPause{250};

// Policy routing. Every socket of the core carries the firewall mark kCoreMark and looks up the
// host's tables as if the daemon were not there. Every other lookup meets the rule
// "not fwmark kCoreMark lookup kRouteTable" first: the daemon's own table holds the TUN default
// routes while connected and the kill switch's blackhole defaults, so they win over any default
// route of the host whatever its metric, and the host's tables are never changed. While connected
// without the kill switch, the rule "lookup main suppress_prefixlength 0" in front of it keeps
// the host's routes that are more specific than a default (its LAN) in force; the kill switch
// drops that rule, so that nothing but the core's connections and the tunnel leaves the machine.
// Rules and table live in the kernel: the kill switch outlasts the daemon, and a restarted
// daemon finds it by its fixed table and priorities.
inline constexpr uint32_t kCoreMark = 0x4b48;
inline constexpr uint32_t kRouteTable = 0x4b48;
inline constexpr uint32_t kHostRoutesRulePriority = 5190;
inline constexpr uint32_t kTunnelRulePriority = 5191;

// Text with Go-style %q quoting: double quotes, backslash escapes for quotes, backslashes and
// control characters, \xNN for bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// The name of the interface the kernel would send the core's traffic to the first outbound's
// literal "settings"."address" (or to 1.1.1.1 when there is none or it is not an IP literal).
// Keys are found as the core's loader finds them (any letter case, the last match wins); the
// lookup carries the core's mark, so the daemon's own rules do not hide the host's routes.
Result<std::string> defaultInterface(const boost::json::value& tree);

// Sets "streamSettings"."sockopt"."interface" of every outbound object to `name` and its "mark"
// to kCoreMark. Keys are found as the loader finds them: the settings already written under
// "StreamSettings" or "Sockopt" are kept and merged into, and keys in another letter case that
// the loader would ignore are removed, so that exactly one spelling of each remains. An object
// that is missing, null or not an object is replaced by an empty one.
void injectSockoptInterface(boost::json::value& tree, std::string_view name);

// The dialer controller that gives every socket the core opens the mark kCoreMark.
Result<void> markCoreSocket(std::string_view network, std::string_view address, int fd);

// Waits for the TUN link `name` that this process's core holds open (20 lookups, 250 ms apart),
// sets it up, gives it 198.18.0.1/15 and fc00::1/64 and default routes through 198.18.0.2 and
// fc00::2 with metric 1 in kRouteTable. Any other link is refused: one that is not a TUN device at
// once, a TUN device that the core does not hold after the lookups. On a device with IPv6 switched
// off (or a kernel without it) the IPv6 address and route are left out. The first failure ends it
// and removes what it had added. Returns the link for removeTunnel.
Result<netlink::Link> setupRoute(std::string_view name);

Result<void> addTunAddress(const netlink::Link& link, std::string_view text);
Result<void> addTunDefaultRoute(const netlink::Link& link, std::string_view destination,
                                std::string_view gateway, int family);

// Removes what setupRoute configured: the TUN addresses (when the link is still there) and the
// TUN routes of kRouteTable. Failures are ignored: what cannot be removed is gone with the link.
void removeTunnel(const netlink::Link& link);

// Puts the rules in place for the state: the tunnel rule while the tunnel is up or the kill switch
// is on; the host-routes rule only while the tunnel is up without the kill switch. Rules already
// present or already absent count as success; all changes are tried, the first failure returned.
Result<void> steerTraffic(bool tunnelUp, bool killSwitch);

// The two blackhole default routes with metric 2 in kRouteTable, IPv4 first.
std::vector<netlink::Route> killSwitchRoutes();

// Enables the kill switch (the blackhole routes, EEXIST counting as success, the first other
// failure returned at once; then the rules) or disables it (the rules first, then both routes
// are always tried, ESRCH counting as success; the first failure is returned). `tunnelUp` tells
// which rules the state without the kill switch needs.
Result<void> setKillSwitchRoute(bool enable, bool tunnelUp);

// At start: whether an earlier run left the kill switch installed (a blackhole route in
// kRouteTable). A kill switch found is made whole again; everything else of an earlier run (TUN
// routes, rules that only a tunnel needs) is removed.
bool recoverHostNetwork();

}  // namespace kh::daemon
