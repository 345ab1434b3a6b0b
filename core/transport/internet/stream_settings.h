// The "streamSettings" object of inbounds and outbounds: the transport ("network") with its
// settings objects, the security layer with its settings and the socket options ("sockopt"),
// built into a StreamConfig holding the prepared MemoryStreamConfig.
//
// Transport and security settings objects are built by the builders their modules registered
// (RegisterTransportSettingsBuilder / RegisterSecuritySettingsBuilder); a known transport or
// security layer whose module is not linked in is reported as not implemented when selected.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/infra/conf/registry.h"

namespace kh::transport::internet {

// The transport protocol of a "network" value (any case; empty is "tcp"): "raw"/"tcp" "tcp",
// "xhttp"/"splithttp" "splithttp", "kcp"/"mkcp" "mkcp", "ws"/"websocket" "websocket", "grpc",
// "httpupgrade", "hysteria". The gRPC, WebSocket and HTTPUpgrade names log a deprecation
// warning; "h2", "h3", "http" and "quic" fail with the removal error; anything else with
// "Config: unknown transport protocol: " + value.
Result<std::string> TransportProtocol(std::string_view network);

class StreamSettingsConfig final : public conf::StreamSettingsRecord {
 public:
  // conf::Record
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  Result<core::TypedMessage> Build() const override;
  // conf::StreamSettingsRecord
  std::string SecurityName() const override;
  std::string DialerProxy() const override;
  void SetDialerProxy(std::string tag) override;

 private:
  std::string network_;
  std::string security_;
  std::map<std::string, conf::json::value> objects_;  // settings objects by key, lower case
  std::optional<std::string> address_;
  std::optional<uint16_t> port_;
  std::optional<std::string> dialer_proxy_;  // set by SetDialerProxy, wins over "sockopt"
};

// Registers StreamSettingsConfig as the loader's "streamSettings" record. Called once at start.
Result<void> RegisterStreamSettingsConfig();

}  // namespace kh::transport::internet
