// Latency measurement: a short-lived core instance started from a document file, and one HTTP
// request through its SOCKS inbound, timed from the connection to the proxy to the end of the
// response headers.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/common/errors/result.h"

namespace kh::vela {

inline constexpr int kDefaultPingTimeoutSeconds = 5;
inline constexpr int kMaxPingTimeoutSeconds = 60;
inline constexpr size_t kMaxPingDocument = 16u << 20;

struct PingRequest {
  std::string datDir;      // asset directory of the instance; empty: the core's default
  std::string configPath;  // the core document
  std::chrono::milliseconds timeout{kDefaultPingTimeoutSeconds * 1000};
  std::string url;         // http:// or https://
  std::string proxyHost;   // the SOCKS inbound, an IP address
  uint16_t proxyPort = 0;
};

// The request object: "configPath", "url" and "proxy" ("socks5://IP:port") required; "timeout"
// in seconds (a number above 0, at most 60; default 5); "datDir" optional. Keys match without
// regard to case.
Result<PingRequest> ParsePingRequest(const boost::json::value& request);

// Milliseconds (at least 1) until the response headers of `url` arrived through the instance
// started from the document, or why there are none. The whole measurement, the instance's start
// included, ends within the request's timeout; the instance is closed before returning.
Result<int64_t> Ping(const PingRequest& request);

// Milliseconds (at least 1) from connecting to the SOCKS5 proxy until the response headers of
// `url` arrived, within `deadline`. Any HTTP status counts as an answer.
Result<int64_t> FetchThroughSocks(const std::string& proxyHost, uint16_t proxyPort, const std::string& url,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace kh::vela
