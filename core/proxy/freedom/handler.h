// The direct outbound: carries a flow to its destination without any proxy protocol.
//
// Process resolves the destination when asked (domain strategy, or before the final rules), dials
// it through the given dialer with up to five attempts, holds blocked flows open and discards
// their input, writes a PROXY protocol header when configured, and copies both directions with an
// activity timer. TCP writes may be fragmented; UDP is full-cone (datagrams go to the destination
// each one names, replies are accepted from any source) with optional noise datagrams first.
#pragma once

#include <memory>
#include <vector>

#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/proxy/freedom/config.h"
#include "core/proxy/freedom/final_rules.h"

namespace kh::freedom {

class Handler final : public core::outbound::Proxy {
 public:
  // Prepares the final rules ("failed to build final rule" when an IP matcher cannot be built).
  static Result<std::shared_ptr<Handler>> New(std::shared_ptr<const Config> config);

  // The policy manager gives the timeouts of the configured user level; set once, before the
  // first flow (the creator sets it when the instance's policy manager exists).
  void SetPolicyManager(std::shared_ptr<core::policy::Manager> pm) { policy_ = std::move(pm); }

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

  const Config& config() const { return *config_; }

  struct Flow;

 private:
  explicit Handler(std::shared_ptr<const Config> c) : config_(std::move(c)) {}

  std::shared_ptr<const Config> config_;
  std::vector<FinalRule> rules_;
  std::shared_ptr<core::policy::Manager> policy_;
};

// Registers the "freedom"/"direct" settings record and the creator of Handler (which waits for
// the instance's policy manager).
Result<void> RegisterFreedom();

}  // namespace kh::freedom
