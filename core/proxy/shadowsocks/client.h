// The Shadowsocks outbound (classic AEAD methods and "none"): TCP in sealed chunks after a salt,
// UDP as one sealed datagram per datagram to the server.
#pragma once

#include <memory>
#include <vector>

#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
#include "core/proxy/shadowsocks/config.h"

namespace kh::shadowsocks {

class Client final : public core::outbound::Proxy {
 public:
  // "failed to get cipher" wrapping "Unsupported cipher." for a cipher this client lacks.
  static Result<std::shared_ptr<Client>> New(const ClientConfig& config);
  void SetPolicyManager(std::shared_ptr<core::policy::Manager> pm) { policy_ = std::move(pm); }

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Client() = default;
  ClientConfig config_;
  std::vector<uint8_t> key_;
  std::shared_ptr<core::policy::Manager> policy_;
};

// Registers the "shadowsocks" settings record and the creators of the classic and 2022 clients.
Result<void> RegisterShadowsocks();

}  // namespace kh::shadowsocks
