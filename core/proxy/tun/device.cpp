/*
 * Creates or adopts a Linux TUN device, routes traffic into it and keeps outbound sockets on
 * another interface. LinuxTun::New yields the device, Start brings it up and adds the routes, and
 * Close takes both back; link state and routes are touched only for a device created here. Route
 * and link events make the current InterfaceUpdater search for the egress interface again, and
 * BindToEgress applies its latest answer to outbound sockets. The updater has to be set before
 * Start, which otherwise starts no monitor.
 */
#include "core/proxy/tun/device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "core/common/log/log.h"
#include "core/common/platform/env.h"
#include "core/proxy/tun/vnet.h"
#include "core/transport/internet/dialer.h"

namespace kh::tun {

namespace asio = boost::asio;

namespace {

Error SysError(int err) { return FromSystem(std::error_code(err, std::system_category())); }
// Must be evaluated before any other call can change errno. In "return Errno()" that holds,
// because the result is built before local destructors close their sockets.
Error Errno() { return SysError(errno); }

void LogInfo(Error e) { log::LogError(Severity::Info, e); }

// An AF_INET datagram socket for the interface ioctls.
struct CtlSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~CtlSocket() {
    if (fd >= 0) ::close(fd);
  }
};

ifreq Request(std::string_view name) {
  ifreq r{};
  // At most 15 bytes are copied into the zeroed 16-byte field, so the name stays NUL-terminated. A
  // longer one is cut, which is why OpenTun checks the length first.
  std::memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof(r.ifr_name) - 1));
  return r;
}

Result<void> SetMTU(std::string_view name, uint32_t mtu) {
  CtlSocket s;
  if (s.fd < 0) return Errno();
  ifreq r = Request(name);
  r.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(s.fd, SIOCSIFMTU, &r) < 0) return Errno();
  return {};
}

Result<void> SetUp(std::string_view name, bool up) {
  CtlSocket s;
  if (s.fd < 0) return Errno();
  ifreq r = Request(name);
  // The flags are read first and written back with only IFF_UP changed, because SIOCSIFFLAGS sets
  // the whole word.
  if (::ioctl(s.fd, SIOCGIFFLAGS, &r) < 0) return Errno();
  if (up) r.ifr_flags |= IFF_UP;
  else r.ifr_flags &= ~IFF_UP;
  if (::ioctl(s.fd, SIOCSIFFLAGS, &r) < 0) return Errno();
  return {};
}

Result<int> LinkIndex(std::string_view name) {
  std::string n(name);
  unsigned idx = ::if_nametoindex(n.c_str());
  if (idx == 0) return Errno();
  return static_cast<int>(idx);
}

Result<void> SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Errno();
  return {};
}

// One request on a fresh routing socket; `onReply` sees every reply message before the ack.
Result<void> NetlinkTalk(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& onReply = {}) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return Errno();
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Errno();
  unsigned portid = mnl_socket_get_portid(nl);
  // The acknowledgement is what ends the loop below: requests that change something bring no other
  // reply. The fixed sequence number is enough because each call has its own socket and sends one
  // request.
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = 1;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Errno();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // libmnl takes a plain function pointer, so the lambda captures nothing and `onReply` travels
  // through the data pointer.
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* f = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
    if (*f) (*f)(m);
    return MNL_CB_OK;
  };
  while (true) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return Errno();
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), 1, portid, cb, const_cast<void*>(static_cast<const void*>(&onReply)));
    // A request the kernel refuses arrives as an error message, which mnl_cb_run turns into a
    // negative result with errno set. A successful acknowledgement gives MNL_CB_STOP, and any
    // other reply keeps the loop reading.
    if (ret < 0) return Errno();
    if (ret == MNL_CB_STOP) return {};
  }
}

Result<void> ChangeRoute(const SystemRoute& r, bool add) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // With NLM_F_EXCL, adding fails when the route exists already instead of replacing it, so a
  // later deletion cannot remove a route that was there before.
  nlh->nlmsg_flags = add ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = r.family;
  rtm->rtm_dst_len = r.prefixLen;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_BOOT;
  // For IPv4, RT_SCOPE_NOWHERE in a deletion matches any scope.
  rtm->rtm_scope = add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  if (r.family == AF_INET6 && add) rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put(nlh, RTA_DST, r.family == AF_INET ? 4 : 16, r.dst.data());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.ifindex));
  // A low metric is preferred over other routes to the same prefix with a higher one. Deletion
  // names the same metric and interface, so it finds the route that was added.
  mnl_attr_put_u32(nlh, RTA_PRIORITY, 1);
  return NetlinkTalk(nlh);
}

// The attributes of a message after its fixed header of `offset` bytes.
std::vector<const nlattr*> Attributes(const nlmsghdr* m, size_t offset) {
  // The pointers lead into the receive buffer and are valid only while it holds this message. Both
  // callers use them up inside their reply callback.
  std::vector<const nlattr*> out;
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    out.push_back(attr);
    attr = mnl_attr_next(attr);
  }
  return out;
}

// `oif` stays 0 when the reply names no interface; real indexes start at 1. An IPv4 source fills
// just the first four bytes of `prefsrc`.
struct RouteAnswer {
  int oif = 0;
  bool hasPrefsrc = false;
  std::array<uint8_t, 16> prefsrc{};
};

// Asks the kernel which route it would take to `dst`, without sending a packet there. The length
// of `dst` must suit the family, 4 or 16 bytes, and becomes a full prefix of 32 or 128 bits. A
// refused lookup is an error; an acknowledgement without a route gives an empty optional.
Result<std::optional<RouteAnswer>> RouteGet(uint8_t family, std::span<const uint8_t> dst) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = family;
  rtm->rtm_dst_len = static_cast<unsigned char>(dst.size() * 8);
  mnl_attr_put(nlh, RTA_DST, dst.size(), dst.data());
  std::optional<RouteAnswer> out;
  auto r = NetlinkTalk(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE || out) return;
    RouteAnswer a;
    const auto* rm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    for (const nlattr* attr : Attributes(m, sizeof(*rm))) {
      auto type = mnl_attr_get_type(attr);
      if (type == RTA_OIF && mnl_attr_get_payload_len(attr) >= 4) a.oif = static_cast<int>(mnl_attr_get_u32(attr));
      // The length must equal that of the queried address, which also keeps the copy within the
      // 16-byte array.
      if (type == RTA_PREFSRC && mnl_attr_get_payload_len(attr) == dst.size()) {
        a.hasPrefsrc = true;
        std::memcpy(a.prefsrc.data(), mnl_attr_get_payload(attr), dst.size());
      }
    }
    out = a;
  });
  if (!r) return r.error();
  return out;
}

struct LinkState {
  unsigned flags = 0;
  uint8_t operstate = 0;
  std::string name;
};

// Looks the link up by index and keeps the first matching reply. An acknowledgement without one is
// reported as an error, so a successful result always describes a link.
Result<LinkState> LinkGet(int index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  std::optional<LinkState> out;
  auto r = NetlinkTalk(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK || out) return;
    const auto* im = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    LinkState s;
    s.flags = im->ifi_flags;
    for (const nlattr* attr : Attributes(m, sizeof(*im))) {
      auto type = mnl_attr_get_type(attr);
      if (type == IFLA_OPERSTATE && mnl_attr_get_payload_len(attr) >= 1) s.operstate = mnl_attr_get_u8(attr);
      if (type == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) s.name = mnl_attr_get_str(attr);
    }
    out = s;
  });
  if (!r) return r.error();
  if (!out) return Error::New(kComponent, "link ", index, " not found");
  return *out;
}

}  // namespace

Result<SystemRoute> ParseSystemRoute(std::string_view text, int ifindex) {
  auto fail = [&](std::string_view why) {
    return Error::New(kComponent, "invalid system route ", text).Base(Error::New(kComponent, why));
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("no prefix length");
  // inet_pton needs a NUL-terminated string, which a piece of a string_view does not provide.
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  SystemRoute r;
  r.ifindex = ifindex;
  size_t alen;
  if (::inet_pton(AF_INET, addr.c_str(), r.dst.data()) == 1) {
    r.family = AF_INET;
    alen = 4;
  } else if (::inet_pton(AF_INET6, addr.c_str(), r.dst.data()) == 1) {
    r.family = AF_INET6;
    alen = 16;
  } else {
    return fail("bad address");
  }
  unsigned n = 0;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The number has to use up the whole text, so "8x" and an empty length fail, and it may not
  // exceed 32 or 128. That also makes the cast to uint8_t lossless.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || n > alen * 8) return fail("bad prefix length");
  r.prefixLen = static_cast<uint8_t>(n);
  for (size_t i = 0; i < alen; ++i) {
    int keep = static_cast<int>(n) - static_cast<int>(i * 8);
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    r.dst[i] &= mask;
  }
  return r;
}

// --- Opening -----------------------------------------------------------------------------------

std::optional<Result<AdoptedTun>> OpenFromEnv(std::string_view expectedName) {
  auto value = platform::EnvFlag("vela.tun.fd").Lookup();
  // An empty optional means that no descriptor was offered and New may create a device. Once the
  // variable has a value, every problem with it is an error, so New fails instead of quietly
  // opening another device.
  if (!value || value->empty()) return std::nullopt;
  int fd = 0;
  auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), fd);
  if (ec != std::errc() || p != value->data() + value->size())
    return Result<AdoptedTun>(Error::New(kComponent, "invalid vela.tun.fd").Base(
        Error::New("strconv", "parsing ", *value, ": invalid syntax")));
  // Descriptors 0 to 2 are the standard streams.
  if (fd < 3) return Result<AdoptedTun>(Error::New(kComponent, "invalid vela.tun.fd: file descriptor must be >= 3"));
  std::array<char, 40> req{};  // struct ifreq as TUNGETIFF fills it
  if (::ioctl(fd, TUNGETIFF, req.data()) < 0) return Result<AdoptedTun>(Errno());
  uint16_t flags;
  std::memcpy(&flags, req.data() + IFNAMSIZ, sizeof(flags));
  if (!(flags & IFF_TUN))
    return Result<AdoptedTun>(Error::New(kComponent, "invalid vela.tun.fd: file descriptor is not a TUN device"));
  // Without IFF_NO_PI the kernel puts four bytes of packet information in front of each packet.
  if (!(flags & IFF_NO_PI))
    return Result<AdoptedTun>(Error::New(kComponent, "invalid vela.tun.fd: TUN device must use IFF_NO_PI"));
  // A device opened with virtio-net headers carries one in front of every packet, of the length
  // the device reports; its offloads are whatever its creator set, and stay so.
  int vnetHdrLen = 0;
  if (flags & IFF_VNET_HDR) {
    if (::ioctl(fd, TUNGETVNETHDRSZ, &vnetHdrLen) < 0) return Result<AdoptedTun>(Errno());
    if (vnetHdrLen < static_cast<int>(kVnetHdrLen))
      return Result<AdoptedTun>(Error::New(kComponent, "invalid vela.tun.fd: virtio-net header of ", vnetHdrLen,
                                           " bytes"));
  }
  std::string name(req.data(), strnlen(req.data(), IFNAMSIZ));
  // An empty configured name accepts whatever device was handed over.
  if (!expectedName.empty() && name != expectedName)
    return Result<AdoptedTun>(Error::New(kComponent, "invalid vela.tun.fd: TUN device name ", name,
                                         " does not match configured name ", expectedName));
  auto index = LinkIndex(name);
  if (!index) return Result<AdoptedTun>(index.error());
  if (auto r = SetNonBlocking(fd); !r) return Result<AdoptedTun>(r.error());
  return Result<AdoptedTun>(AdoptedTun{fd, name, *index, static_cast<size_t>(vnetHdrLen)});
}

Result<int> OpenTun(std::string_view name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno();
  // Closes the descriptor on each failure after the open. The error is an argument, so errno is
  // read before close can change it.
  auto fail = [fd](Error e) {
    ::close(fd);
    return e;
  };
  // Request would cut such a name, and the device would be created under a different one.
  if (name.size() >= IFNAMSIZ) return fail(SysError(EINVAL));
  ifreq r = Request(name);
  // The virtio-net header describes checksums and segment sizes still to be completed, so the
  // offloads enabled below depend on it.
  r.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &r) < 0) return fail(Errno());
  int hdrLen = static_cast<int>(kVnetHdrLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) < 0) return fail(Errno());
  (void)EnableOffloads(fd);
  if (auto nb = SetNonBlocking(fd); !nb) return fail(nb.error());
  return fd;
}

// Tries the widest set first, because a kernel that does not know one of the flags refuses the
// whole call. The last attempt switches offloads off. The result is the set in force; OpenTun
// ignores it, as the device also works without offloads.
unsigned EnableOffloads(int fd) {
  // Checksums and TCP segmentation in both families (with ECN marks kept on the super-segment,
  // which the loop passes through untouched), and UDP segmentation where the kernel knows it.
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  for (unsigned offloads : {base | kTunUso4 | kTunUso6, base, 0u}) {
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) == 0) return offloads;
  }
  return 0;
}

// Held by shared_ptr from both LinuxTun and the monitoring coroutine, so it can outlive the device
// object. `strand` must stay declared before `desc`, which is constructed from it.
struct LinuxTun::Monitor {
  explicit Monitor(Executor ex) : strand(asio::make_strand(ex)), desc(strand) {}
  asio::strand<Executor> strand;
  asio::posix::stream_descriptor desc;
  std::once_flag once;
};

LinuxTun::LinuxTun(int fd, std::string name, int index, bool owns, Config config, Executor ex)
    : fd_(fd), name_(std::move(name)), index_(index), owns_(owns), options_(std::move(config)), ex_(std::move(ex)),
      mtu_(options_.MTU) {}

// Close resets what it releases, so an explicit Close followed by this one does no harm.
LinuxTun::~LinuxTun() { (void)Close(); }

Result<std::unique_ptr<LinuxTun>> LinuxTun::New(const Config& config, Executor ex) {
  if (auto adopted = OpenFromEnv(config.Name)) {
    if (!*adopted) return adopted->error();
    auto& a = **adopted;
    std::unique_ptr<LinuxTun> tun(new LinuxTun(a.fd, a.name, a.index, false, config, std::move(ex)));
    tun->vnetHdrLen_ = a.vnetHdrLen;
    return tun;
  }
  auto fd = OpenTun(config.Name);
  if (!fd) return fd.error();
  // The index exists only once OpenTun has created the interface. Until the LinuxTun below takes
  // over, the descriptor has to be closed by hand on each failure.
  auto index = LinkIndex(config.Name);
  if (!index) {
    ::close(*fd);
    return index.error();
  }
  if (auto r = SetMTU(config.Name, config.MTU); !r) {
    (void)SetUp(config.Name, false);
    ::close(*fd);
    return r.error();
  }
  std::unique_ptr<LinuxTun> tun(new LinuxTun(*fd, config.Name, *index, true, config, std::move(ex)));
  tun->vnetHdrLen_ = kVnetHdrLen;
  return tun;
}

Result<void> LinuxTun::Start() {
  // An adopted device keeps the link state and routes its creator gave it.
  if (!owns_) return {};
  // The link has to be up first, because the kernel refuses routes through an interface that is
  // down.
  KH_TRY(SetUp(name_, true));
  KH_TRY(AddSystemRoutes());
  if (InterfaceUpdater::GetCurrent()) StartRouteMonitor();
  return {};
}

// All or nothing: when one entry fails to parse or to install, the routes added before it are
// removed. A route is recorded only after the kernel took it, so the rollback never touches one
// that was not added here.
Result<void> LinuxTun::AddSystemRoutes() {
  for (const auto& text : options_.AutoSystemRoutingTable) {
    auto route = ParseSystemRoute(text, index_);
    if (!route) {
      (void)RemoveSystemRoutes();
      return route.error();
    }
    if (auto r = ChangeRoute(*route, true); !r) {
      (void)RemoveSystemRoutes();
      return Error::New(kComponent, "failed to add system route ", text).Base(r.error());
    }
    systemRoutes_.push_back(*route);
  }
  return {};
}

// Deletes in reverse order and carries on past failures, collecting them into one error. The list
// is emptied in any case, so a second call has nothing to do.
Error LinuxTun::RemoveSystemRoutes() {
  std::vector<Error> errs;
  for (auto it = systemRoutes_.rbegin(); it != systemRoutes_.rend(); ++it) {
    if (auto r = ChangeRoute(*it, false); !r)
      errs.push_back(Error::New(kComponent, "failed to delete system route").Base(r.error()));
  }
  systemRoutes_.clear();
  return Combine(std::move(errs));
}

// Failing to subscribe is only logged: Start still succeeds, and the egress interface is then not
// refreshed on route changes.
void LinuxTun::StartRouteMonitor() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    Error e = Errno();
    if (fd >= 0) ::close(fd);
    LogInfo(Error::New(kComponent, "[tun] failed to subscribe route changes").Base(e));
    return;
  }
  auto m = std::make_shared<Monitor>(ex_);
  m->desc.assign(fd);
  monitor_ = m;
  asio::co_spawn(
      m->strand,
      [m]() -> Task<void> {
        std::vector<char> buf(16384);
        while (true) {
          auto [ec] = co_await m->desc.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
          if (ec || !m->desc.is_open()) co_return;
          // Every event triggers a full re-detection; drain what is queued first.
          bool closed = false;
          while (true) {
            ssize_t n = ::recv(m->desc.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) continue;
            // ENOBUFS means that the kernel dropped notifications. This does not matter here, as
            // the messages are never parsed and the update below looks at the current state.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) closed = true;
            break;
          }
          if (closed) co_return;
          if (auto u = InterfaceUpdater::GetCurrent()) u->Update();
        }
      },
      asio::detached);
}

Result<void> LinuxTun::Close() {
  if (monitor_) {
    auto m = monitor_;
    std::call_once(m->once, [m] {
      // The descriptor is in use by the coroutine on the strand, so closing it is posted there
      // too. That ends the pending wait with an error, and the coroutine returns and releases its
      // reference.
      asio::post(m->strand, [m] {
        boost::system::error_code ec;
        m->desc.close(ec);
      });
    });
    monitor_.reset();
  }
  // Routes go before the descriptor: the deletions name the interface, which disappears once the
  // last descriptor of a non-persistent device is closed.
  if (auto e = RemoveSystemRoutes(); e) LogInfo(e);
  if (fd_ >= 0) {
    if (owns_) (void)SetUp(name_, false);
    ::close(fd_);
    fd_ = -1;
  }
  return {};
}

// --- Egress interface --------------------------------------------------------------------------

Result<Interface> FindOutboundInterface(int tunIndex, const std::string& fixedName) {
  // A configured name only has to exist and differ from the TUN device; its link state and
  // addresses are not examined.
  if (!fixedName.empty()) {
    auto idx = LinkIndex(fixedName);
    if (!idx) return idx.error();
    if (*idx == tunIndex) return Error::New(kComponent, "outbound interface cannot be the TUN interface");
    return Interface{*idx, fixedName};
  }
  const std::array<uint8_t, 4> v4{8, 8, 8, 8};
  const std::array<uint8_t, 16> v6{0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
  // IPv4 is asked first, and IPv6 counts only when IPv4 yields nothing usable. Each failed check
  // moves on to the next family instead of ending the search.
  for (auto [family, dst] : {std::pair<uint8_t, std::span<const uint8_t>>{AF_INET, v4}, {AF_INET6, v6}}) {
    auto route = RouteGet(family, dst);
    if (!route || !*route) continue;
    const RouteAnswer& a = **route;
    // A socket bound to the TUN device would send the proxy's own traffic back into it.
    if (a.oif == 0 || a.oif == tunIndex) continue;
    auto link = LinkGet(a.oif);
    if (!link) continue;
    // Unknown is accepted as well, since many virtual interfaces do not report an operational
    // state.
    if (!(link->flags & IFF_UP) || (link->operstate != IF_OPER_UP && link->operstate != IF_OPER_UNKNOWN)) continue;
    if (!a.hasPrefsrc) continue;
    if (family == AF_INET) {
      if (a.prefsrc[0] == 127 || (a.prefsrc[0] == 169 && a.prefsrc[1] == 254)) continue;
    } else {
      static const std::array<uint8_t, 16> loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      // The mask compares the top ten bits, fe80::/10: febf still matches, fec0 does not.
      if (a.prefsrc == loop6 || (a.prefsrc[0] == 0xfe && (a.prefsrc[1] & 0xc0) == 0x80)) continue;
    }
    if (link->name.empty()) continue;
    return Interface{a.oif, link->name};
  }
  return Error::New(kComponent, "no usable outbound interface found");
}

void InterfaceUpdater::Update() {
  std::lock_guard lock(mu_);
  auto got = FindOutboundInterface(tunIndex_, fixedName_);
  if (!got) {
    LogInfo(Error::New(kComponent, "[tun] failed to update interface").Base(got.error()));
    // The old interface is forgotten rather than kept, so BindToEgress leaves sockets unbound
    // until a later update succeeds.
    iface_.reset();
    return;
  }
  if (iface_ && *iface_ == *got) return;
  iface_ = *got;
  LogInfo(Error::New(kComponent, "[tun] update interface ", got->name, " ", got->index));
}

std::optional<Interface> InterfaceUpdater::Current() {
  std::lock_guard lock(mu_);
  return iface_;
}

namespace {
// Guards only the pointer; the interface inside the updater has its own mutex. GetCurrent returns
// a shared_ptr, so a caller can finish with an updater that SetCurrent has just replaced.
std::mutex g_updater_mu;
std::shared_ptr<InterfaceUpdater> g_updater;
}  // namespace

void InterfaceUpdater::SetCurrent(std::shared_ptr<InterfaceUpdater> u) {
  std::lock_guard lock(g_updater_mu);
  g_updater = std::move(u);
}

std::shared_ptr<InterfaceUpdater> InterfaceUpdater::GetCurrent() {
  std::lock_guard lock(g_updater_mu);
  return g_updater;
}

// Runs for outbound sockets once RegisterInterfaceBinding has registered it. With no updater, no
// known interface or a loopback target, it reports success and leaves the socket unbound. Only a
// failing setsockopt is returned as an error.
Result<void> BindToEgress(std::string_view network, std::string_view address, int fd) {
  auto tracker = InterfaceUpdater::GetCurrent();
  if (!tracker) return {};
  auto iface = tracker->Current();
  if (!iface) {
    LogInfo(Error::New(kComponent, "[tun] falied to set interface > iface == nil"));
    return {};
  }
  std::string lower;
  for (char c : address) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Loopback targets are reached through the loopback interface, so binding to the egress device
  // would cut them off. Names are matched with the colon before the port, so
  // "localhost.example:80" is not exempt.
  if (lower.starts_with("localhost:")) return {};
  if (auto dest = net::ParseDestination(address); dest && dest->address.IsIP()) {
    auto ip = dest->address.IP();
    bool loop4 = ip.size() == 4 && ip[0] == 127;
    bool loop6 = ip.size() == 16 && std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
    if (loop4 || loop6) return {};
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->name.c_str(), static_cast<socklen_t>(iface->name.size())) < 0) {
    Error e = Errno();
    LogInfo(Error::New(kComponent, "[tun] falied to set interface").Base(e));
    return e;
  }
  return {};
}

// The controller is registered once per process, and later calls return the outcome of that first
// attempt.
Result<void> RegisterInterfaceBinding() {
  static std::once_flag once;
  static Error outcome;
  std::call_once(once, [] {
    auto r = transport::internet::RegisterDialerController(BindToEgress);
    if (!r) outcome = r.error();
  });
  return outcome;
}

}  // namespace kh::tun
