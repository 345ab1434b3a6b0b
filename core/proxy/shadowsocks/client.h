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

}  // namespace kh::shadowsocks

namespace kh::shadowsocks_2022 {

// The Shadowsocks outbound for the 2022 methods.
class Outbound final : public core::outbound::Proxy {
 public:
  // "unknown method " + method, "missing psk" (empty key), "create method" wrapping a key that
  // does not decode.
  static Result<std::shared_ptr<Outbound>> New(const shadowsocks::ClientConfig& config);
  void SetPolicyManager(std::shared_ptr<core::policy::Manager> pm) { policy_ = std::move(pm); }

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Outbound() = default;
  shadowsocks::ClientConfig config_;
  uint8_t method_ = 0;
  std::vector<uint8_t> key_;
  std::shared_ptr<core::policy::Manager> policy_;
};

}  // namespace kh::shadowsocks_2022

namespace kh::shadowsocks {

// Registers the "shadowsocks" settings record and the creators of the classic and 2022 clients.
Result<void> RegisterShadowsocks();

}  // namespace kh::shadowsocks
