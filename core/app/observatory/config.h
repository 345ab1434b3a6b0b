// The "observatory" and "burstObservatory" sections: which outbounds to probe, where and how often.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/core/config.h"
#include "core/infra/conf/registry.h"

namespace kh::app::observatory {

// Public endpoints that answer 204; documents and tests name their own.
inline constexpr std::string_view kDefaultProbeURL = "https://www.google.com/generate_204";
inline constexpr std::string_view kDefaultBurstDestination = "https://connectivitycheck.gstatic.com/generate_204";

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.observatory.Config");
  std::vector<std::string> subject_selector;
  std::string probe_url = std::string(kDefaultProbeURL);
  std::chrono::nanoseconds probe_interval = std::chrono::seconds(10);
  bool enable_concurrency = false;
};

struct HealthPingConfig {
  std::string destination = std::string(kDefaultBurstDestination);
  std::string connectivity;  // empty: no connectivity check
  std::chrono::nanoseconds interval = std::chrono::minutes(1);
  int32_t sampling_count = 10;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::string http_method = "HEAD";
};

struct BurstConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.observatory.burst.Config");
  std::vector<std::string> subject_selector;
  HealthPingConfig ping_config;
};

// The records of the two sections. Errors: "invalid duration: " + value, "BurstObservatory
// requires a valid pingConfig"; an interval below 10 seconds becomes 10 seconds with the warning
// "health check interval is too small, 10s is applied".
class ObservatoryRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  Result<core::TypedMessage> Build() const override { return core::TypedMessage(config_); }

 private:
  std::shared_ptr<Config> config_ = std::make_shared<Config>();
};

class BurstObservatoryRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  Result<core::TypedMessage> Build() const override { return core::TypedMessage(config_); }

 private:
  std::shared_ptr<BurstConfig> config_ = std::make_shared<BurstConfig>();
};

}  // namespace kh::app::observatory
