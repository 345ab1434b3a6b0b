// Openings in the host firewall for the TUN stack's TCP listeners.
//
// The TUN stack rewrites every TCP connection the host opens into the device towards a listener
// of the core on the host itself, so the kernel sees each rewritten SYN as a new connection coming
// in on the TUN device. A host firewall that drops new inbound connections (ufw, firewalld, a
// hand-written nftables or iptables policy) drops it, and no TCP through the tunnel completes
// while UDP and ping still work. While the tunnel is up the daemon therefore puts one accept rule
// for exactly those packets (input device = the TUN device, TCP, destination port = the
// listener's port of that family) at the head of every input chain that could drop them:
//   - every nftables base chain of type filter on the input hook in the families inet, ip and
//     ip6: an accept ends only the chain it is in, every other base chain on the hook still sees
//     the packet, so a table of the daemon's own would not help;
//   - the INPUT chains of iptables' filter, mangle and security tables, through iptables-nft
//     (which ufw and firewalld's iptables backend use) and through iptables-legacy, for IPv4 and
//     IPv6.
// Tables of iptables-nft are changed through iptables-nft itself, so that they stay readable by
// iptables (ufw reads and rewrites them). Nothing is created: a table or chain that does not exist
// stays absent. nft, iptables and their save programs are run by absolute path with an argument
// vector, never through a shell; nft takes JSON commands, so names read from the ruleset are never
// spliced into command text.
// Every rule carries the comment kMarker, by which Close finds them, also those that a daemon which
// died left behind.
//
// These operations run inside daemon commands, under the daemon lock, or at start-up before the
// control socket exists; never concurrently with each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::daemon::firewall {

inline constexpr std::string_view kMarker = "keelhaven-tunnel";

// A TCP listener of the TUN stack: the device its connections come in on and its port per
// family (0: no listener of that family).
struct TunListener {
  std::string device;
  uint16_t port4 = 0;
  uint16_t port6 = 0;
};

// Inserts the accept rules for `listeners` into every input chain described above. All native
// nftables rules go in as one transaction; on any failure everything carrying the marker is
// removed again and the first error is returned. No listener, or no firewall, changes nothing.
Result<void> Open(const std::vector<TunListener>& listeners);

// Removes every rule carrying the marker from nftables, iptables-nft and iptables-legacy. Every
// place is tried; the first failure is returned.
Result<void> Close();

// The arguments that delete the rule of one `iptables -S` line ("-D INPUT ..."), when the line is
// a rule carrying the marker; nullopt for any other line.
std::optional<std::vector<std::string>> DeletionOf(std::string_view ruleLine);

// True for a name the kernel accepts for an interface and that is safe as one argument of
// iptables: 1 to 15 bytes of letters, digits, '.', '_' and '-', not beginning with '-'.
bool IsPlainDeviceName(std::string_view name);

}  // namespace kh::daemon::firewall
