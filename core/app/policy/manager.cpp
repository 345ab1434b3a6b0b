/*
 * Turns the policy settings into finished session policies once, in the constructor, so that
 * asking for a level later costs one map lookup with a fallback to the defaults. Nothing changes
 * the stored values after construction, so the lookups take no lock. RegisterPolicy ties in both
 * ends: the record for the configuration section and the creator that builds the manager from its
 * settings.
 */
#include "core/app/policy/manager.h"

#include <limits>

#include "core/app/policy/conf.h"
#include "core/core/registry.h"

namespace kh::app::policy {

core::policy::Session DefaultSession() {
  using std::chrono::seconds;
  core::policy::Session s;
  s.Timeouts.Handshake = seconds(60);
  s.Timeouts.ConnectionIdle = seconds(300);
  s.Timeouts.UplinkOnly = seconds(1);
  s.Timeouts.DownlinkOnly = seconds(1);
  s.Buffer.PerConnection = core::policy::DefaultBufferSize();
  return s;
}

Manager::Manager(const Config& config) {
  using std::chrono::seconds;
  for (const auto& [level, c] : config.Level) {
    core::policy::Session s = DefaultSession();
    // Presence is tested, not the value: a configured 0 replaces the default, while an absent
    // field keeps it.
    if (c.Handshake) s.Timeouts.Handshake = seconds(*c.Handshake);
    if (c.ConnectionIdle) s.Timeouts.ConnectionIdle = seconds(*c.ConnectionIdle);
    if (c.UplinkOnly) s.Timeouts.UplinkOnly = seconds(*c.UplinkOnly);
    if (c.DownlinkOnly) s.Timeouts.DownlinkOnly = seconds(*c.DownlinkOnly);
    s.Stats.UserUplink = c.StatsUserUplink;
    s.Stats.UserDownlink = c.StatsUserDownlink;
    s.Stats.UserOnline = c.StatsUserOnline;
    if (c.BufferSizeKiB) {
      // Widened to 64 bits before multiplying: 3000000 KiB is 3072000000 bytes, beyond the 32-bit
      // range, and ends at 2147483647. -7 gives -7168, which becomes -1.
      int64_t bytes = static_cast<int64_t>(*c.BufferSizeKiB) * 1024;
      if (bytes < 0) bytes = -1;
      s.Buffer.PerConnection = static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max()));
    }
    levels_.emplace(level, s);
  }
  if (config.System) {
    system_.Stats.InboundUplink = config.System->StatsInboundUplink;
    system_.Stats.InboundDownlink = config.System->StatsInboundDownlink;
    system_.Stats.OutboundUplink = config.System->StatsOutboundUplink;
    system_.Stats.OutboundDownlink = config.System->StatsOutboundDownlink;
  }
}

core::policy::Session Manager::ForLevel(uint32_t level) const {
  auto it = levels_.find(level);
  return it != levels_.end() ? it->second : DefaultSession();
}

Result<void> RegisterPolicy() {
  KH_TRY(conf::SectionConfigs().Register("policy", [] { return std::make_unique<PolicyRecord>(); }));
  return core::RegisterConfig<Config>([](const Context&, const Config& c) -> Result<core::ObjectPtr> {
    return core::ObjectPtr(std::make_shared<Manager>(c));
  });
}

}  // namespace kh::app::policy
