// DnsHealthResult: the outcome of the DNS probe that follows a connect.
#pragma once

#include <chrono>

#include "client/models/enums.h"

namespace kh::client {

struct DnsHealthResult {
  DnsHealthStatus status = DnsHealthStatus::failed;
  // How long the lookup took, to the microsecond.
  std::chrono::microseconds elapsed{0};

  bool operator==(const DnsHealthResult&) const = default;
};

}  // namespace kh::client
