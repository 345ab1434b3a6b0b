// The Linux TUN device of the inbound: created with TUNSETIFF (or adopted from the descriptor in
// "vela.tun.fd"), its MTU, link state and the system routes the inbound adds through it, and the
// tracker of the physical egress interface that outbound sockets are bound to.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/task/task.h"
#include "core/proxy/tun/config.h"

namespace kh::tun {

inline constexpr std::string_view kComponent = "proxy/tun";

// A route this inbound added: destination prefix through the device, metric 1.
struct SystemRoute {
  uint8_t family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> dst{};
  uint8_t prefixLen = 0;
  int ifindex = 0;
};
// Parses a CIDR text and masks it to its network address ("10.1.2.3/8" -> 10.0.0.0/8).
Result<SystemRoute> ParseSystemRoute(std::string_view text, int ifindex);

class LinuxTun {
 public:
  // NewTun: adopts the descriptor of "vela.tun.fd" when that setting is present (its outcome is
  // final), otherwise creates the device `config.Name` and sets its MTU.
  static Result<std::unique_ptr<LinuxTun>> New(const Config& config, Executor ex);
  ~LinuxTun();

  // Owned devices only: link up, system routes, and the route monitor when a tracker exists.
  Result<void> Start();
  // Stops the monitor, removes the routes, sets an owned link down, closes the descriptor.
  Result<void> Close();

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  bool OwnsTun() const { return owns_; }
  uint32_t MTU() const { return mtu_; }
  // Bytes of virtio-net header in front of every packet on the descriptor; 0 for none.
  size_t VnetHdrLen() const { return vnetHdrLen_; }

 private:
  LinuxTun(int fd, std::string name, int index, bool owns, Config config, Executor ex);
  Result<void> AddSystemRoutes();
  Error RemoveSystemRoutes();
  void StartRouteMonitor();

  int fd_;
  std::string name_;
  int index_;
  bool owns_;
  Config options_;
  Executor ex_;
  uint32_t mtu_;
  size_t vnetHdrLen_ = 0;
  std::vector<SystemRoute> systemRoutes_;
  struct Monitor;
  std::shared_ptr<Monitor> monitor_;
};

// Opens the adopted descriptor named by "vela.tun.fd", or nullopt when the setting is absent.
// `expectedName` (when not empty) must be the device's name.
struct AdoptedTun {
  int fd;
  std::string name;
  int index;
  size_t vnetHdrLen = 0;  // the device's virtio-net header length when it has IFF_VNET_HDR
};
std::optional<Result<AdoptedTun>> OpenFromEnv(std::string_view expectedName);
// Creates a non-persistent TUN device (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, headers of kVnetHdrLen
// bytes) named `name`, with the offloads of EnableOffloads; non-blocking.
Result<int> OpenTun(std::string_view name);

// UDP segmentation offload flags, newer than the kernel headers of the build machine.
inline constexpr unsigned kTunUso4 = 0x20;
inline constexpr unsigned kTunUso6 = 0x40;
// Turns on checksum and segmentation offload on a device with virtio-net headers: TCP in both
// families, and UDP when the running kernel accepts it; a refused set is retried without UDP, then
// left off (packets then come whole and checksummed). Gives the flags in force.
unsigned EnableOffloads(int fd);

// The physical interface outbound sockets are bound to.
struct Interface {
  int index = 0;
  std::string name;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// Finds the egress interface: `fixedName` when given (it must not be the TUN device), else the
// interface of the kernel's route to 8.8.8.8, then to 2001:4860:4860::8888, skipping routes
// through the TUN device, links that are down, and routes without a usable preferred source.
Result<Interface> FindOutboundInterface(int tunIndex, const std::string& fixedName);

// Tracks the egress interface; one per process, the last one made current wins.
class InterfaceUpdater {
 public:
  InterfaceUpdater(int tunIndex, std::string fixedName) : tunIndex_(tunIndex), fixedName_(std::move(fixedName)) {}
  void Update();
  std::optional<Interface> Current();

  static void SetCurrent(std::shared_ptr<InterfaceUpdater> u);
  static std::shared_ptr<InterfaceUpdater> GetCurrent();

 private:
  std::mutex mu_;
  int tunIndex_;
  std::string fixedName_;
  std::optional<Interface> iface_;
};

// Installs (once per process) the dialer hook that binds every outbound socket to the current
// tracker's interface, except sockets to loopback addresses or "localhost:" destinations.
Result<void> RegisterInterfaceBinding();
// The hook itself (exposed for tests).
Result<void> BindToEgress(std::string_view network, std::string_view address, int fd);

}  // namespace kh::tun
