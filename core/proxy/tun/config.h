// Settings of the "tun" inbound: the device to create (or expect), its MTU, the routes the
// inbound adds through it and the interface outbound sockets are bound to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/core/config.h"

namespace kh::tun {

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.tun.Config");
  std::string Name = "vela0";
  uint32_t MTU = 1500;
  std::vector<std::string> Gateway;  // carried, not used on Linux
  std::vector<std::string> DNS;      // carried, not used on Linux
  uint32_t UserLevel = 0;
  std::vector<std::string> AutoSystemRoutingTable;
  // Absent: no binding. "auto" (or empty once started): detect the egress interface.
  std::optional<std::string> AutoOutboundsInterface;
};

// The binary form: a Protocol Buffers message with the fields 1 name, 2 MTU, 3 gateway (repeated),
// 4 DNS (repeated), 5 user_level, 6 auto_system_routing_table (repeated), 7
// auto_outbounds_interface; empty scalars are omitted.
std::string Marshal(const Config& c);

// Registers the JSON record of "tun" settings with the inbound protocols of the configuration
// loader (the handler's creator is registered by RegisterTun, handler.h).
Result<void> RegisterTunRecord();

}  // namespace kh::tun
