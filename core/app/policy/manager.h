// The policy manager built from the "policy" section: per user level, the session policy
// (timeouts, statistics switches, per-connection buffer), and the system statistics switches.
#pragma once

#include <map>
#include <memory>

#include "core/app/policy/config.h"
#include "core/common/errors/result.h"
#include "core/core/features/policy.h"

namespace kh::app::policy {

// Handshake 60 s, connection idle 300 s, uplink-only 1 s, downlink-only 1 s, no statistics, the
// default buffer size (core::policy::DefaultBufferSize). Level 1 gets no special idle timeout.
core::policy::Session DefaultSession();

class Manager final : public core::policy::Manager {
 public:
  // Every configured level starts from DefaultSession() and takes the values it gives; a buffer
  // of N KiB becomes N * 1024 bytes (capped to the 32-bit range), a negative one no limit (-1).
  explicit Manager(const Config& config);

  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  // The configured level's policy, or DefaultSession() for a level not configured.
  core::policy::Session ForLevel(uint32_t level) const override;
  // The system statistics switches (all off without a "system" object).
  core::policy::System ForSystem() const override { return system_; }

 private:
  std::map<uint32_t, core::policy::Session> levels_;
  core::policy::System system_;
};

// Registers the "policy" section record and the creator of Config with the core.
Result<void> RegisterPolicy();

}  // namespace kh::app::policy
