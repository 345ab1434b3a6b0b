#include "daemon/hostnet.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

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

Result<std::string> defaultInterface(const boost::json::value& tree) {
  std::string_view target;
  if (const auto* root = tree.if_object()) {
    if (const auto* outbounds = root->if_contains("outbounds"); outbounds && outbounds->is_array()) {
      const auto& list = outbounds->get_array();
      if (!list.empty() && list[0].is_object()) {
        if (const auto* settings = list[0].get_object().if_contains("settings");
            settings && settings->is_object()) {
          if (const auto* address = settings->get_object().if_contains("address");
              address && address->is_string()) {
            target = address->get_string();
          }
        }
      }
    }
  }
  std::optional<netlink::IP> probe = netlink::ParseIP(target);
  if (!probe) probe = netlink::ParseIP(kEgressProbeFallback);
  auto routes = netlink::RouteGet(*probe);
  if (!routes.ok()) return routes.error();
  if (routes->empty()) return Error::New("", "no route found for ", probe->String());
  auto link = netlink::LinkByIndex(routes->front().LinkIndex);
  if (!link.ok()) return link.error();
  return link->Name;
}

void injectSockoptInterface(boost::json::value& tree, std::string_view name) {
  auto* root = tree.if_object();
  if (!root) return;
  auto* outbounds = root->if_contains("outbounds");
  if (!outbounds || !outbounds->is_array()) return;
  for (auto& element : outbounds->get_array()) {
    auto* outbound = element.if_object();
    if (!outbound) continue;
    auto& stream = (*outbound)["streamSettings"];
    if (!stream.is_object()) stream = boost::json::object();
    auto& sockopt = stream.get_object()["sockopt"];
    if (!sockopt.is_object()) sockopt = boost::json::object();
    sockopt.get_object()["interface"] = boost::json::string(name);
  }
}

Result<void> setupRoute(std::string_view name) {
  Result<netlink::Link> link = Error::New("", "not looked up");
  for (int attempt = 0; attempt < kTunLookupAttempts; ++attempt) {
    link = netlink::LinkByName(name);
    if (link.ok()) break;
    std::this_thread::sleep_for(kTunLookupPause);
  }
  if (!link.ok()) return Wrapf(fmt::format("find tun device {}", name), link.error());
  if (auto r = netlink::LinkSetUp(*link); !r.ok()) return Wrapf(fmt::format("set {} up", name), r.error());
  KH_TRY(addTunAddress(*link, kTunIPv4Address));
  if (auto r = addTunDefaultRoute(*link, "0.0.0.0/0", kTunIPv4Gateway, AF_INET); !r.ok()) {
    return Wrapf(fmt::format("add IPv4 default route via {}", name), r.error());
  }
  KH_TRY(addTunAddress(*link, kTunIPv6Address));
  if (auto r = addTunDefaultRoute(*link, "::/0", kTunIPv6Gateway, AF_INET6); !r.ok()) {
    return Wrapf(fmt::format("add IPv6 default route via {}", name), r.error());
  }
  return {};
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
  route.Table = RT_TABLE_MAIN;
  route.Scope = RT_SCOPE_UNIVERSE;
  route.Protocol = RTPROT_BOOT;
  route.Type = RTN_UNICAST;
  return netlink::RouteAdd(route);
}

std::vector<netlink::Route> killSwitchRoutes() {
  std::vector<netlink::Route> routes;
  for (auto [family, dst] : {std::pair{AF_INET, "0.0.0.0/0"}, std::pair{AF_INET6, "::/0"}}) {
    netlink::Route r;
    r.Family = family;
    r.Dst = *netlink::ParsePrefix(dst);
    r.Priority = kKillSwitchMetric;
    r.Table = RT_TABLE_MAIN;
    r.Scope = RT_SCOPE_UNIVERSE;
    r.Protocol = RTPROT_BOOT;
    r.Type = RTN_BLACKHOLE;
    routes.push_back(std::move(r));
  }
  return routes;
}

Result<void> setKillSwitchRoute(bool enable) {
  if (enable) {
    for (const auto& route : killSwitchRoutes()) {
      auto r = netlink::RouteAdd(route);
      if (!r.ok() && !HasErrno(r.error(), EEXIST)) return r.error();
    }
    return {};
  }
  Error first;
  for (const auto& route : killSwitchRoutes()) {
    auto r = netlink::RouteDel(route);
    if (!r.ok() && !HasErrno(r.error(), ESRCH) && !first) first = r.error();
  }
  return first;
}

}  // namespace kh::daemon
