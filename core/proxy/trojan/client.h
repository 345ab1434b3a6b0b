// The Trojan outbound: dials the server through the outbound's dialer (whose stream settings
// bring TLS or REALITY), sends the request header together with the first payload and copies
// both ways; UDP travels as address-tagged frames inside the same stream.
#pragma once

#include <memory>

#include "core/proxy/relay/outbound.h"
#include "core/proxy/trojan/config.h"

namespace kh::trojan {

class Client final : public relay::Outbound {
 public:
  // "no target server found" without a server address.
  static Result<std::shared_ptr<Client>> New(const ClientConfig& config);

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Client() = default;
  ClientConfig config_;
  std::string key_;  // the password's hexadecimal SHA-224 digest
};

// Registers the "trojan" settings record and the creator of Client.
Result<void> RegisterTrojan();

}  // namespace kh::trojan
