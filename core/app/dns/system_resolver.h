// The system resolver the core uses while socket controllers are registered, that is while the
// tunnel is up: the hosts file, then the host's own name servers from resolv.conf, asked over
// sockets that the controllers bind to the physical interface. The operating system's resolver
// would send those queries by the default route, into the tunnel, where the port-53 rule hands
// them back to the core's DNS client, which asks the system resolver again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/task/task.h"

namespace kh::app::dns {

// What the stub takes from resolv.conf(5).
struct ResolvConf {
  std::vector<net::Address> servers;        // "nameserver" lines, at most 3; none: 127.0.0.1
  std::chrono::milliseconds timeout{5000};  // per query: "options timeout:N" (1 to 30 s)
  int attempts = 2;                         // rounds over the servers: "options attempts:N" (1 to 5)
};
ResolvConf ParseResolvConf(std::string_view text);

// The addresses a hosts(5) text gives `name` (every line that lists it, in order; names compare
// without regard to case, a trailing dot ignored).
std::vector<net::Address> FindInHosts(std::string_view text, std::string_view name);

struct StubOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
  net::Port port = 53;  // the name servers' port (resolv.conf cannot name one)
};

// Every address of `host`: an IP text gives itself; then the hosts file; then the servers in
// order, each asked for A and AAAA at once over UDP (a truncated answer again over TCP, dialled
// with the dialer's 16-second limit), IPv4 addresses first. A name error ends the lookup; other
// failures move on to the next server. Both files are read on every lookup, so a changed network
// is followed at once.
Task<Result<std::vector<net::Address>>> StubLookup(std::string host, StubOptions options);

// Installs the core's system resolver: StubLookup while the transport layer has socket
// controllers, the operating system's resolver otherwise.
void InstallSystemResolver();

}  // namespace kh::app::dns
