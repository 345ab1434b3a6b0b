// The dialer: every socket an outbound opens goes through DialSystem, which applies the socket
// settings (domain strategy, Happy Eyeballs, binding to the physical interface, TCP options) and
// calls the system dialer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/stream/stream.h"
#include "core/transport/internet/sockopt.h"

namespace kh::core::dns {
class Client;
}
namespace kh::core::outbound {
class Manager;
}

namespace kh::transport::internet {

// An external socket controller: runs on every outbound socket before it connects.
using DialerController = std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;
Result<void> RegisterDialerController(DialerController controller);
// Whether any external socket controller is registered (the TUN inbound registers one that binds
// sockets to the physical interface).
bool HasDialerControllers();
// Runs the external controllers on a socket the caller opened itself, as the system dialer does
// on its own: a controller's failure is logged and the next one still runs.
void ApplyDialerControllers(std::string_view network, std::string_view address, int fd);

// The DNS client and outbound manager for dials on an event loop that no instance owns (tests).
// An instance's own loop carries its instance's features, handed over when the instance is made.
void SetTransportFeatures(std::shared_ptr<core::dns::Client> dns, std::shared_ptr<core::outbound::Manager> outbounds);

class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  // A connected TCP stream or a UDP packet stream to `dest`, from `source` when given.
  virtual Task<Result<stream::StreamPtr>> Dial(Context ctx, std::optional<net::Address> source,
                                               net::Destination dest, const SocketConfig* sockopt) = 0;
};

// The operating system's sockets: keep-alive (45 s defaults), a 16-second connect timeout,
// Multipath TCP when asked, and the control hook (external controllers, then the socket
// settings). A socket that was asked to bind to a device and could not fails the dial, so the
// core's traffic never follows the default route into its own tunnel.
class DefaultSystemDialer final : public SystemDialer {
 public:
  Task<Result<stream::StreamPtr>> Dial(Context ctx, std::optional<net::Address> source, net::Destination dest,
                                       const SocketConfig* sockopt) override;
};

SystemDialer& EffectiveSystemDialer();
// Replaces the system dialer (tests); nullptr restores the default.
void UseSystemDialer(std::shared_ptr<SystemDialer> dialer);

Task<Result<std::vector<net::Address>>> LookupForIP(std::string domain, DomainStrategy strategy,
                                                    std::optional<net::Address> local);

// Orders addresses for Happy Eyeballs: IPv4 and IPv6 lists taken `interleave` at a time,
// starting with IPv6 when prioritized.
std::vector<net::Address> SortIPs(const std::vector<net::Address>& ips, bool prioritize_ipv6, uint32_t interleave);

// Races TCP connects to `ips` (at least two): one attempt every `TryDelayMs`, at most
// `MaxConcurrentTry` in flight, the next at once after a failure; the first connection wins and
// every other is closed. `try_dial` makes one attempt.
using TryDial = std::function<Task<Result<stream::StreamPtr>>(Context, net::Address)>;
Task<Result<stream::StreamPtr>> TcpRaceDial(Context ctx, std::vector<net::Address> ips, std::string domain,
                                            HappyEyeballsConfig he, TryDial try_dial);

// Dials `dest` with the socket settings (may be null): source address from the outbound record,
// domain strategy, Happy Eyeballs, then the system dialer.
Task<Result<stream::StreamPtr>> DialSystem(Context ctx, net::Destination dest, const SocketConfig* sockopt);

}  // namespace kh::transport::internet

namespace kh::transport::internet {
// Registers the transport layer with the core (the hook that hands each instance's DNS client and
// outbound manager to the dialer). Called once at program start.
Result<void> RegisterTransport();
}  // namespace kh::transport::internet
