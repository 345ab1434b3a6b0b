// The Shadowsocks outbound (classic AEAD methods and "none"): TCP in sealed chunks after a salt,
// UDP as one sealed datagram per datagram to the server.
#pragma once

#include <memory>
#include <vector>

#include "core/proxy/relay/outbound.h"
#include "core/proxy/shadowsocks/config.h"

namespace kh::shadowsocks {

// The server's endpoint for a flow of `network`.
net::Destination ServerFor(const ClientConfig& c, net::Network network);

class Client final : public relay::Outbound {
 public:
  // "failed to get cipher" wrapping "Unsupported cipher." for a cipher this client lacks.
  static Result<std::shared_ptr<Client>> New(const ClientConfig& config);

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Client() = default;
  ClientConfig config_;
  std::vector<uint8_t> key_;
};

}  // namespace kh::shadowsocks

namespace kh::shadowsocks_2022 {

// The Shadowsocks outbound for the 2022 methods.
class Outbound final : public relay::Outbound {
 public:
  // "unknown method " + method, "missing psk" (empty key), "create method" wrapping a key that
  // does not decode.
  static Result<std::shared_ptr<Outbound>> New(const shadowsocks::ClientConfig& config);

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Outbound() = default;
  shadowsocks::ClientConfig config_;
  uint8_t method_ = 0;
  std::vector<uint8_t> key_;
};

}  // namespace kh::shadowsocks_2022

namespace kh::shadowsocks {

// Registers the "shadowsocks" settings record and the creators of the classic and 2022 clients.
Result<void> RegisterShadowsocks();

}  // namespace kh::shadowsocks
