// The policy feature: per-user-level session limits and system-wide statistics switches.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/core/feature.h"

namespace kh::core::policy {

struct SessionTimeouts {
  std::chrono::nanoseconds Handshake{0};
  std::chrono::nanoseconds ConnectionIdle{0};
  std::chrono::nanoseconds UplinkOnly{0};
  std::chrono::nanoseconds DownlinkOnly{0};
};

struct SessionStats {
  bool UserUplink = false;
  bool UserDownlink = false;
  bool UserOnline = false;
};

struct BufferPolicy {
  int32_t PerConnection = 0;  // bytes; negative: no limit
};

struct Session {
  SessionTimeouts Timeouts;
  SessionStats Stats;
  BufferPolicy Buffer;
};

struct SystemStats {
  bool InboundUplink = false;
  bool InboundDownlink = false;
  bool OutboundUplink = false;
  bool OutboundDownlink = false;
};

struct System {
  SystemStats Stats;
  BufferPolicy Buffer;
};

// The per-connection buffer size used when no policy gives one: 512 KiB, or N MiB when the
// environment setting "vela.ray.buffer.size" is a whole number N (0 or negative: no limit, -1;
// sizes beyond the 32-bit range are capped).
int32_t DefaultBufferSize();

class Manager : public Feature {
 public:
  KH_FEATURE_TYPE("policy.Manager");
  virtual Session ForLevel(uint32_t level) const = 0;
  virtual System ForSystem() const = 0;
};

}  // namespace kh::core::policy
