// Settings of the direct outbound ("freedom" / "direct"): the internal Config the handler is built
// from, and the JSON record that decodes the outbound's "settings".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/geodata/rules.h"
#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/transport/internet/sockopt.h"

namespace kh::freedom {

inline constexpr std::string_view kComponent = "proxy/freedom";

// A closed range of whole numbers, stored smallest first.
struct Range {
  uint64_t Min = 0;
  uint64_t Max = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Where every connection is sent instead of its own target. An absent address keeps the
// target's; port 0 keeps the target's port.
struct DestinationOverride {
  std::optional<net::Address> Address;
  net::Port Port = 0;
};

// Write fragmentation of TCP connections. PacketsFrom 0 with PacketsTo 1 is the TLS-hello mode;
// 0 and 0 cuts every write; otherwise writes number PacketsFrom..PacketsTo (counted from 1).
struct Fragment {
  uint64_t PacketsFrom = 0, PacketsTo = 0;
  uint64_t LengthMin = 0, LengthMax = 0;      // bytes per piece
  uint64_t IntervalMin = 0, IntervalMax = 0;  // milliseconds between pieces
  uint64_t MaxSplitMin = 0, MaxSplitMax = 0;  // pieces; 0 = unlimited
};

enum class ApplyTo : uint8_t { IP, IPv4, IPv6 };

// One datagram sent ahead of the first UDP datagram of a flow.
struct Noise {
  uint64_t LengthMin = 0, LengthMax = 0;  // random length when Packet is empty
  uint64_t DelayMin = 0, DelayMax = 0;    // milliseconds after sending
  std::vector<uint8_t> Packet;            // empty: random bytes
  freedom::ApplyTo ApplyTo = freedom::ApplyTo::IP;
};

enum class RuleAction : uint8_t { Allow = 0, Block = 1 };

struct FinalRuleConfig {
  RuleAction Action = RuleAction::Allow;
  std::vector<net::Network> Networks;  // empty: every network
  net::PortList PortList;              // empty: every port
  std::vector<geodata::IPRule> Ip;     // empty: every address
  std::optional<Range> BlockDelay;     // seconds
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.freedom.Config");
  transport::internet::DomainStrategy DomainStrategy = transport::internet::DomainStrategy::AS_IS;
  std::optional<freedom::DestinationOverride> DestinationOverride;
  uint32_t UserLevel = 0;
  std::optional<freedom::Fragment> Fragment;
  uint32_t ProxyProtocol = 0;  // 1 or 2: PROXY protocol version; anything else: none
  std::vector<Noise> Noises;
  std::vector<FinalRuleConfig> FinalRules;
};

// A range written as a JSON integer n (n-n) or a text "a-b" / "a" (a text starting with "-" is
// split at its second dash). The ends are ordered.
Result<Range> ParseRange(const boost::json::value& v);

// Decodes a "freedom" settings object into a Config (the registered record does the same).
Result<std::shared_ptr<const Config>> ParseConfig(const boost::json::value& v);

// Registers the settings record under "freedom"/"direct" (RegisterFreedom in handler.h also
// registers the handler's creator).
Result<void> RegisterConfigRecord();

}  // namespace kh::freedom
