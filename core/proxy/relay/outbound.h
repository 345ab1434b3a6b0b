// The steps every one of the Trojan, SOCKS and Shadowsocks outbounds takes around its protocol:
// finding the flow's target, the policy of its user's level, and registering its creator.
#pragma once

#include <memory>
#include <string_view>

#include "core/app/policy/manager.h"
#include "core/common/session/session.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/core/instance.h"
#include "core/core/registry.h"

namespace kh::relay {

// The innermost outbound record of the flow, named `name` and given the splice state `splice`;
// "target not specified" (Error, under `component`) without one or when its target has no
// network.
Result<std::shared_ptr<session::Outbound>> TakeTarget(const Context& ctx, std::string_view name,
                                                      session::SpliceState splice, std::string_view component);

// An outbound protocol handler that takes its timeouts from the policy of its user's level.
class Outbound : public core::outbound::Proxy {
 public:
  // Set once, before the first flow.
  void SetPolicyManager(std::shared_ptr<core::policy::Manager> pm) { policy_ = std::move(pm); }

 protected:
  // The session policy of `level`, the default one without a manager.
  core::policy::Session PolicyFor(uint32_t level) const {
    return policy_ ? policy_->ForLevel(level) : app::policy::DefaultSession();
  }

 private:
  std::shared_ptr<core::policy::Manager> policy_;
};
using OutboundPtr = std::shared_ptr<Outbound>;

// Registers the creator of the outbound for settings `Config`: `make` gives the handler
// (Result<std::shared_ptr<H>> for an Outbound H), which gets the instance's policy manager once
// it exists.
template <typename Config, typename Make>
Result<void> RegisterOutbound(Make make) {
  return core::RegisterConfig<Config>([make](const Context& ctx, const Config& c) -> Result<core::ObjectPtr> {
    auto made = make(c);
    if (!made) return made.error();
    OutboundPtr h = *made;
    KH_TRY(core::RequireFeatures(ctx, [h](std::shared_ptr<core::policy::Manager> pm) { h->SetPolicyManager(std::move(pm)); }));
    return core::ObjectPtr(std::static_pointer_cast<core::outbound::Proxy>(h));
  });
}

}  // namespace kh::relay
