// The statistics feature: named traffic counters, online maps and channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/core/feature.h"

namespace kh::core::stats {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Value() const = 0;
  virtual int64_t Set(int64_t v) = 0;  // returns the previous value
  virtual int64_t Add(int64_t delta) = 0;  // returns the new value
};

// Per-user sets of online addresses and message channels; their operations come with the
// statistics implementation.
class OnlineMap {
 public:
  virtual ~OnlineMap() = default;
};
class Channel {
 public:
  virtual ~Channel() = default;
};

class Manager : public Feature {
 public:
  KH_FEATURE_TYPE("stats.Manager");
  virtual Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) = 0;
  virtual Result<void> UnregisterCounter(std::string_view name) = 0;
  virtual std::shared_ptr<Counter> GetCounter(std::string_view name) const = 0;
  // Calls `visitor` for every counter until it returns false.
  virtual void VisitCounters(const std::function<bool(std::string_view, Counter&)>& visitor) const = 0;
  virtual Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(std::string_view name) = 0;
  virtual std::shared_ptr<OnlineMap> GetOnlineMap(std::string_view name) const = 0;
  virtual Result<std::shared_ptr<Channel>> RegisterChannel(std::string_view name) = 0;
  virtual Result<void> UnregisterChannel(std::string_view name) = 0;
  virtual std::shared_ptr<Channel> GetChannel(std::string_view name) const = 0;
};

}  // namespace kh::core::stats
