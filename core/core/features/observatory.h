// The observatory feature: background health of selected outbounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/core/feature.h"
#include "core/common/session/context.h"

namespace kh::core::observatory {

struct HealthPingMeasurementResult {
  int64_t all = 0;
  int64_t fail = 0;
  int64_t deviation = 0;  // nanoseconds, like the three below
  int64_t average = 0;
  int64_t max = 0;
  int64_t min = 0;
};

// One observed outbound.
struct OutboundStatus {
  bool alive = false;
  int64_t delay = 0;  // milliseconds
  std::string last_error_reason;
  std::string outbound_tag;
  int64_t last_seen_time = 0;  // Unix seconds of the last successful probe, 0 if none
  int64_t last_try_time = 0;   // Unix seconds of the last probe
  std::optional<HealthPingMeasurementResult> health_ping;
};

struct ObservationResult {
  std::vector<OutboundStatus> status;
};

class Observatory : public Feature {
 public:
  KH_FEATURE_TYPE("extension.Observatory");
  // A snapshot of the current records.
  virtual Result<ObservationResult> GetObservation(const Context& ctx) = 0;
};

}  // namespace kh::core::observatory
