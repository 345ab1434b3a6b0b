// Host network work behind "connect", "disconnect" and "set_kill_switch": the physical egress
// interface, binding every outbound of the configuration to it, the TUN link's state, addresses
// and default routes, and the kill switch (blackhole default routes).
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

// Text with Go-style %q quoting: double quotes, backslash escapes for quotes, backslashes and
// control characters, \xNN for bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// The name of the interface the kernel would send to the first outbound's literal
// "settings"."address" (or to 1.1.1.1 when there is none or it is not an IP literal).
Result<std::string> defaultInterface(const boost::json::value& tree);

// Sets "streamSettings"."sockopt"."interface" of every outbound object to `name`, creating the
// two objects where they are missing or not objects.
void injectSockoptInterface(boost::json::value& tree, std::string_view name);

// Waits for the TUN link `name` (20 lookups, 250 ms apart), sets it up, gives it 198.18.0.1/15
// and fc00::1/64 and default routes through 198.18.0.2 and fc00::2 with metric 1. The first
// failure ends it; what was configured stays and disappears with the link.
Result<void> setupRoute(std::string_view name);

Result<void> addTunAddress(const netlink::Link& link, std::string_view text);
Result<void> addTunDefaultRoute(const netlink::Link& link, std::string_view destination,
                                std::string_view gateway, int family);

// The two blackhole default routes with metric 2, IPv4 first.
std::vector<netlink::Route> killSwitchRoutes();

// Adds (EEXIST counts as success; the first other failure is returned at once) or deletes (both
// are always tried; ESRCH counts as success; the first other failure is returned) the
// kill-switch routes.
Result<void> setKillSwitchRoute(bool enable);

}  // namespace kh::daemon
