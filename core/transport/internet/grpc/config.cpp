/*
 * Reads the gRPC settings and derives the request path and user agent from them. ServiceNames
 * alone interprets the configured service name, and CallPath joins its parts. Each part is escaped
 * separately, so only separators stay as slashes in the path.
 */
#include "core/transport/internet/grpc/config.h"

#include <boost/json.hpp>

#include "core/infra/conf/json.h"
#include "core/transport/internet/browser/browser.h"

namespace kh::grpc {

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 0x7f are valid for isalnum and as table indexes: 0xC3 becomes
  // "%C3".
  for (unsigned char c : s) {
    // Unreserved characters and the sub-delimiters a segment may hold as they are.
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

CallNames ServiceNames(std::string_view s) {
  // The whole name is one segment here, so "a/b" becomes "a%2Fb".
  if (s.empty() || s.front() != '/') return {PathSegmentEscape(s), "Tun", "TunMulti"};
  const size_t last = s.rfind('/');
  CallNames out;
  // For "/up" `last` is 0, and `last - 1` would wrap and take the rest of the text; the service is
  // empty instead.
  std::string_view service = last > 0 ? s.substr(1, last - 1) : std::string_view();
  // With `<=`, a service ending in a slash still gets its last, empty segment, so the slash is
  // kept.
  for (size_t pos = 0; pos <= service.size();) {
    size_t slash = service.find('/', pos);
    if (slash == std::string_view::npos) slash = service.size();
    if (pos > 0) out.service.push_back('/');
    out.service += PathSegmentEscape(service.substr(pos, slash - pos));
    pos = slash + 1;
    if (slash == service.size()) break;
  }
  std::string_view endpoint = s.substr(last + 1);
  size_t bar = endpoint.find('|');
  out.tun = PathSegmentEscape(endpoint.substr(0, bar));
  // Only the first bar separates the names; a later one is escaped into the second name.
  out.multi = bar == std::string_view::npos ? out.tun : PathSegmentEscape(endpoint.substr(bar + 1));
  return out;
}

std::string CallPath(std::string_view service_name, bool multi) {
  CallNames n = ServiceNames(service_name);
  return "/" + n.service + "/" + (multi ? n.multi : n.tun);
}

std::string UserAgentText(std::string_view configured) {
  const auto& id = utils::Browser();
  if (configured.empty() || configured == "chrome") return id.ChromeUA;
  if (configured == "edge") return id.MSEdgeUA;
  if (configured == "firefox") return id.FirefoxUA;
  if (configured == utils::kBareClient) return {};
  return std::string(configured);
}

Result<Config> ParseGrpcSettings(const boost::json::value& v) {
  Config c;
  if (v.is_null()) return c;
  conf::Decoder d;
  auto o = conf::Object::Of(d, v, "grpcSettings");
  if (!o) return o.error();
  KH_TRY(o->Get("authority", c.Authority));
  KH_TRY(o->Get("servicename", c.ServiceName));
  KH_TRY(o->Get("multimode", c.MultiMode));
  KH_TRY(o->Get("idle_timeout", c.IdleTimeout));
  KH_TRY(o->Get("health_check_timeout", c.HealthCheckTimeout));
  KH_TRY(o->Get("permit_without_stream", c.PermitWithoutStream));
  KH_TRY(o->Get("initial_windows_size", c.InitialWindowsSize));
  KH_TRY(o->Get("user_agent", c.UserAgent));
  c.IdleTimeout = std::max(c.IdleTimeout, 0);
  c.HealthCheckTimeout = std::max(c.HealthCheckTimeout, 0);
  // The dialer passes this value on without testing its sign, so a negative one has to be stopped
  // here.
  c.InitialWindowsSize = std::max(c.InitialWindowsSize, 0);
  return c;
}

}  // namespace kh::grpc
