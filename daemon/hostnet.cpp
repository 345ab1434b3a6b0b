#include "daemon/hostnet.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <thread>

#include "core/infra/conf/json.h"

namespace kh::daemon {

namespace {

// An error whose text is `text` followed by ": " and the wrapped error's text, keeping the
// wrapped error's code so that callers can still test for an errno.
Error Wrapf(std::string text, const Error& inner) {
  text += ": ";
  text += inner.String();
  Error e = Error::New("", text);
  return inner.code() ? e.WithCode(inner.code()) : e;
}

bool HasErrno(const Error& e, int errnum) {
  return e.code() == std::error_code(errnum, std::system_category());
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0xC2 && c <= 0xF4) {
      // Keep a whole valid UTF-8 sequence as it is.
      size_t n = c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4);
      bool valid = i + n <= s.size();
      for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (valid) {
        out.append(s.substr(i, n));
        i += n - 1;
        continue;
      }
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += '"';
  return out;
}

namespace {

using boost::json::object;
using boost::json::value;

// The member the core's loader reads for `lower_name`: the last key that matches without regard
// to letter case (conf::KeyMatches), or null.
const value* Find(const object& obj, std::string_view lower_name) {
  const value* found = nullptr;
  for (const auto& kv : obj)
    if (conf::KeyMatches(kv.key(), lower_name)) found = &kv.value();
  return found;
}

// The member the loader reads for `lower_name`, or null. The other matching keys, which the loader
// ignores, are removed: the document is written back with its keys sorted, and a shadowed
// spelling could then come last and be read instead.
value* FindOnly(object& obj, std::string_view lower_name) {
  std::vector<std::string> matching;
  for (const auto& kv : obj)
    if (conf::KeyMatches(kv.key(), lower_name)) matching.emplace_back(kv.key());
  if (matching.empty()) return nullptr;
  for (size_t i = 0; i + 1 < matching.size(); ++i) obj.erase(matching[i]);
  return obj.if_contains(matching.back());
}

// FindOnly, creating the member under `name` when there is none.
value& Member(object& obj, std::string_view lower_name, std::string_view name) {
  if (value* v = FindOnly(obj, lower_name)) return *v;
  return obj[name];
}

object& ObjectMember(object& obj, std::string_view lower_name, std::string_view name) {
  value& v = Member(obj, lower_name, name);
  if (!v.is_object()) v = object();
  return v.get_object();
}

bool IsErrno(const Result<void>& r, std::initializer_list<int> accepted) {
  if (r.ok()) return true;
  for (int e : accepted)
    if (HasErrno(r.error(), e)) return true;
  return false;
}

// A kernel without IPv6 refuses IPv6 rules and routes: there is nothing to steer or block.
constexpr int kNoIPv6 = EAFNOSUPPORT;

netlink::Rule TunnelRule(int family) {
  netlink::Rule r;
  r.Family = family;
  r.Priority = kTunnelRulePriority;
  r.Table = kRouteTable;
  r.Mark = kCoreMark;
  r.Invert = true;
  return r;
}

netlink::Rule HostRoutesRule(int family) {
  netlink::Rule r;
  r.Family = family;
  r.Priority = kHostRoutesRulePriority;
  r.Table = RT_TABLE_MAIN;
  r.SuppressPrefixLength = 0;
  return r;
}

// Routes of kRouteTable, both families.
std::vector<netlink::Route> TableRoutes() {
  std::vector<netlink::Route> out;
  for (int family : {AF_INET, AF_INET6}) {
    auto routes = netlink::RouteList(family);
    if (!routes.ok()) continue;
    for (auto& r : *routes)
      if (r.Table == kRouteTable) out.push_back(std::move(r));
  }
  return out;
}

// Whether this process holds a TUN queue attached to `name`: a descriptor of /dev/net/tun whose
// fdinfo names the interface ("iff:\t<name>"). Only the core opens such descriptors, so this is
// the device its TUN inbound created or adopted.
bool HeldByThisProcess(std::string_view name) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool held = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string fd = e->d_name;
    char target[64] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n < 0 || std::string_view(target, static_cast<size_t>(n)) != "/dev/net/tun") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("iff:", 0) != 0) continue;
      std::string_view iface = std::string_view(line).substr(4);
      while (!iface.empty() && (iface.front() == '\t' || iface.front() == ' ')) iface.remove_prefix(1);
      held = held || iface == name;
    }
  }
  ::closedir(dir);
  return held;
}

// One lookup of the core's TUN link. `final` is set when waiting cannot help: the name belongs
// to a link that is not a TUN device.
Result<netlink::Link> OwnTunLink(std::string_view name, bool& final) {
  auto link = netlink::LinkByName(name);
  if (!link.ok()) return link.error();
  if (link->Kind != "tun") {
    final = true;
    return Error::New("", name, " is not a TUN device");
  }
  if (!HeldByThisProcess(name)) return Error::New("", name, " is not held by the core");
  return link;
}

}  // namespace

Result<std::string> defaultInterface(const boost::json::value& tree) {
  std::string_view target;
  if (const auto* root = tree.if_object()) {
    if (const auto* outbounds = Find(*root, "outbounds"); outbounds && outbounds->is_array()) {
      const auto& list = outbounds->get_array();
      if (!list.empty() && list[0].is_object()) {
        if (const auto* settings = Find(list[0].get_object(), "settings"); settings && settings->is_object()) {
          if (const auto* address = Find(settings->get_object(), "address"); address && address->is_string()) {
            target = address->get_string();
          }
        }
      }
    }
  }
  std::optional<netlink::IP> probe = netlink::ParseIP(target);
  if (!probe) probe = netlink::ParseIP(kEgressProbeFallback);
  auto routes = netlink::RouteGet(*probe, kCoreMark);
  if (!routes.ok()) return routes.error();
  if (routes->empty()) return Error::New("", "no route found for ", probe->String());
  auto link = netlink::LinkByIndex(routes->front().LinkIndex);
  if (!link.ok()) return link.error();
  return link->Name;
}

void injectSockoptInterface(boost::json::value& tree, std::string_view name) {
  auto* root = tree.if_object();
  if (!root) return;
  auto* outbounds = FindOnly(*root, "outbounds");
  if (!outbounds || !outbounds->is_array()) return;
  for (auto& element : outbounds->get_array()) {
    auto* outbound = element.if_object();
    if (!outbound) continue;
    auto& stream = ObjectMember(*outbound, "streamsettings", "streamSettings");
    auto& sockopt = ObjectMember(stream, "sockopt", "sockopt");
    Member(sockopt, "interface", "interface") = boost::json::string(name);
    Member(sockopt, "mark", "mark") = kCoreMark;
  }
}

Result<void> markCoreSocket(std::string_view, std::string_view, int fd) {
  int mark = static_cast<int>(kCoreMark);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Error(std::error_code(errno, std::system_category()));
  }
  return {};
}

Result<netlink::Link> setupRoute(std::string_view name) {
  Result<netlink::Link> link = Error::New("", "not looked up");
  for (int attempt = 0; attempt < kTunLookupAttempts; ++attempt) {
    bool final = false;
    link = OwnTunLink(name, final);
    if (link.ok() || final) break;
    std::this_thread::sleep_for(kTunLookupPause);
  }
  if (!link.ok()) return Wrapf(fmt::format("find tun device {}", name), link.error());
  if (auto r = netlink::LinkSetUp(*link); !r.ok()) return Wrapf(fmt::format("set {} up", name), r.error());

  // What was added, removed again when a later step fails.
  std::vector<netlink::Prefix> addresses;
  std::vector<netlink::Route> routes;
  auto undo = [&](Error e) -> Error {
    for (const auto& route : routes) (void)netlink::RouteDel(route);
    for (const auto& address : addresses) (void)netlink::AddrDel(*link, address);
    return e;
  };
  auto route = [&](std::string_view destination, std::string_view gateway, int family) -> Result<void> {
    KH_TRY(addTunDefaultRoute(*link, destination, gateway, family));
    netlink::Route added;
    added.Family = family;
    added.Dst = *netlink::ParsePrefix(destination);
    added.Priority = kTunRouteMetric;
    added.Table = kRouteTable;
    added.LinkIndex = link->Index;
    routes.push_back(added);
    return {};
  };
  if (auto r = addTunAddress(*link, kTunIPv4Address); !r.ok()) return undo(r.error());
  addresses.push_back(*netlink::ParsePrefix(kTunIPv4Address));
  if (auto r = route("0.0.0.0/0", kTunIPv4Gateway, AF_INET); !r.ok()) {
    return undo(Wrapf(fmt::format("add IPv4 default route via {}", name), r.error()));
  }
  if (auto r = addTunAddress(*link, kTunIPv6Address); !r.ok()) {
    // IPv6 switched off on the device (EACCES) or absent from the kernel: the host has no IPv6
    // traffic to carry, and the tunnel runs on IPv4 alone.
    if (HasErrno(r.error(), EACCES) || HasErrno(r.error(), kNoIPv6)) return link;
    return undo(r.error());
  }
  addresses.push_back(*netlink::ParsePrefix(kTunIPv6Address));
  if (auto r = route("::/0", kTunIPv6Gateway, AF_INET6); !r.ok()) {
    return undo(Wrapf(fmt::format("add IPv6 default route via {}", name), r.error()));
  }
  return link;
}

Result<void> addTunAddress(const netlink::Link& link, std::string_view text) {
  auto prefix = netlink::ParsePrefix(text);
  if (!prefix.ok()) return Wrapf(fmt::format("invalid tun address {}", Quote(text)), prefix.error());
  if (auto r = netlink::AddrAdd(link, *prefix); !r.ok()) {
    return Wrapf(fmt::format("add address {} to {}", text, link.Name), r.error());
  }
  return {};
}

Result<void> addTunDefaultRoute(const netlink::Link& link, std::string_view destination,
                                std::string_view gateway, int family) {
  auto dst = netlink::ParsePrefix(destination);
  if (!dst.ok()) return dst.error();
  netlink::Route route;
  route.Family = family;
  route.Dst = *dst;
  route.Gw = netlink::ParseIP(gateway);
  route.LinkIndex = link.Index;
  route.Priority = kTunRouteMetric;
  route.Table = kRouteTable;
  route.Scope = RT_SCOPE_UNIVERSE;
  route.Protocol = RTPROT_BOOT;
  route.Type = RTN_UNICAST;
  return netlink::RouteAdd(route);
}

void removeTunnel(const netlink::Link& link) {
  if (auto now = netlink::LinkByIndex(link.Index); now.ok() && now->Name == link.Name) {
    for (std::string_view address : {kTunIPv4Address, kTunIPv6Address}) (void)netlink::AddrDel(link, *netlink::ParsePrefix(address));
  }
  for (const auto& route : TableRoutes())
    if (route.Type != RTN_BLACKHOLE) (void)netlink::RouteDel(route);
}

Result<void> steerTraffic(bool tunnelUp, bool killSwitch) {
  const bool tunnel = tunnelUp || killSwitch;
  const bool hostRoutes = tunnelUp && !killSwitch;
  Error first;
  auto note = [&](const Result<void>& r, std::initializer_list<int> accepted) {
    if (!IsErrno(r, accepted) && !first) first = r.error();
  };
  // Additions before removals: the state in between never lets more through than either end.
  for (int family : {AF_INET, AF_INET6}) {
    if (tunnel) note(netlink::RuleAdd(TunnelRule(family)), {EEXIST, kNoIPv6});
    if (hostRoutes) note(netlink::RuleAdd(HostRoutesRule(family)), {EEXIST, kNoIPv6});
  }
  for (int family : {AF_INET, AF_INET6}) {
    if (!hostRoutes) note(netlink::RuleDel(HostRoutesRule(family)), {ENOENT, kNoIPv6});
    if (!tunnel) note(netlink::RuleDel(TunnelRule(family)), {ENOENT, kNoIPv6});
  }
  return first;
}

std::vector<netlink::Route> killSwitchRoutes() {
  std::vector<netlink::Route> routes;
  for (auto [family, dst] : {std::pair{AF_INET, "0.0.0.0/0"}, std::pair{AF_INET6, "::/0"}}) {
    netlink::Route r;
    r.Family = family;
    r.Dst = *netlink::ParsePrefix(dst);
    r.Priority = kKillSwitchMetric;
    r.Table = kRouteTable;
    r.Scope = RT_SCOPE_UNIVERSE;
    r.Protocol = RTPROT_BOOT;
    r.Type = RTN_BLACKHOLE;
    routes.push_back(std::move(r));
  }
  return routes;
}

Result<void> setKillSwitchRoute(bool enable, bool tunnelUp) {
  if (enable) {
    for (const auto& route : killSwitchRoutes()) {
      auto r = netlink::RouteAdd(route);
      if (!IsErrno(r, {EEXIST, kNoIPv6})) return r.error();
    }
    return steerTraffic(tunnelUp, true);
  }
  Error first;
  if (auto r = steerTraffic(tunnelUp, false); !r.ok()) first = r.error();
  for (const auto& route : killSwitchRoutes()) {
    auto r = netlink::RouteDel(route);
    if (!IsErrno(r, {ESRCH, kNoIPv6}) && !first) first = r.error();
  }
  return first;
}

bool recoverHostNetwork() {
  bool killSwitch = false;
  for (const auto& route : TableRoutes()) {
    if (route.Type == RTN_BLACKHOLE) {
      killSwitch = true;
    } else {
      (void)netlink::RouteDel(route);
    }
  }
  if (killSwitch) {
    (void)setKillSwitchRoute(true, false);
  } else {
    (void)steerTraffic(false, false);
  }
  return killSwitch;
}

}  // namespace kh::daemon
