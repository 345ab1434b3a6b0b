// "grpcSettings" of the gRPC transport and the call path its service name gives.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/result.h"
#include "core/core/config.h"

namespace kh::grpc {

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("transport.internet.grpc.Config");
  std::string Authority;
  std::string ServiceName;
  bool MultiMode = false;
  int32_t IdleTimeout = 0;         // seconds; 0: no health check
  int32_t HealthCheckTimeout = 0;  // seconds; 0: the default
  bool PermitWithoutStream = false;
  int32_t InitialWindowsSize = 0;  // bytes; 0: the default
  std::string UserAgent;
};

// Parses "grpcSettings" (keys in any case); negative time-outs and window sizes become 0.
Result<Config> ParseGrpcSettings(const boost::json::value& v);

// The service and the two stream names of a service name: a name without a leading "/" is the
// service (escaped as a path segment) with "Tun" and "TunMulti"; "/a/b/up|down" is service
// "a/b" with "up" and "down" ("/a/b/only": "only" for both), every segment escaped.
struct CallNames {
  std::string service;
  std::string tun;
  std::string multi;
};
CallNames ServiceNames(std::string_view service_name);

// "/" + service + "/" + the stream name of the mode.
std::string CallPath(std::string_view service_name, bool multi);

// Escapes `s` for use as one URL path segment (space as "%20", "/" and "?" escaped).
std::string PathSegmentEscape(std::string_view s);

// The user agent sent: empty or "chrome" the Chrome text, "edge", "firefox" theirs, the bare-client
// keyword none (empty), anything else as given.
std::string UserAgentText(std::string_view configured);

}  // namespace kh::grpc
