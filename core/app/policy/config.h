// Settings of the policy manager (the "policy" section of the configuration document).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/core/config.h"

namespace kh::app::policy {

// One user level. Unset values keep the defaults of the level policy.
struct LevelConfig {
  std::optional<uint32_t> Handshake;       // seconds
  std::optional<uint32_t> ConnectionIdle;  // seconds
  std::optional<uint32_t> UplinkOnly;      // seconds
  std::optional<uint32_t> DownlinkOnly;    // seconds
  bool StatsUserUplink = false;
  bool StatsUserDownlink = false;
  bool StatsUserOnline = false;
  std::optional<int32_t> BufferSizeKiB;  // negative: no limit
};

struct SystemConfig {
  bool StatsInboundUplink = false;
  bool StatsInboundDownlink = false;
  bool StatsOutboundUplink = false;
  bool StatsOutboundDownlink = false;
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.policy.Config");
  std::map<uint32_t, LevelConfig> Level;
  std::optional<SystemConfig> System;
};

}  // namespace kh::app::policy
