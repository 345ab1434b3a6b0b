// The settings records the loader builds for the handler managers and the dispatcher: receiver
// settings of an inbound, sender settings of an outbound, and the (empty) settings of the
// dispatcher and of the two handler managers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/geodata/rules.h"
#include "core/common/net/address.h"
#include "core/common/net/domain_strategy.h"
#include "core/core/config.h"

namespace boost::json {
class value;
}

namespace kh::conf {

// What an inbound's sniffing does (the dispatcher reads it).
struct SniffingConfig {
  bool Enabled = false;
  std::vector<std::string> DestinationOverride;  // "http", "tls", "quic", "fakedns"
  std::vector<geodata::DomainRule> DomainsExcluded;
  std::vector<geodata::IPRule> IPsExcluded;
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

struct ReceiverConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.proxyman.ReceiverConfig");
  net::PortList PortList;
  std::optional<net::Address> Listen;  // an IP, "localhost" or a socket path; none for TUN
  // Built stream settings (see conf::StreamSettingsRecord), and their JSON as written.
  core::TypedMessage StreamSettings;
  std::shared_ptr<const boost::json::value> StreamSettingsJson;
  bool ReceiveOriginalDestination = false;
  std::optional<SniffingConfig> SniffingSettings;
};

// Chaining through another outbound.
struct ProxyConfig {
  std::string Tag;
  bool TransportLayer = false;
};

struct MultiplexingConfig {
  bool Enabled = false;
  int32_t Concurrency = 0;
  int32_t XudpConcurrency = 0;
  std::string XudpProxyUDP443;  // "reject", "allow" or "skip"
};

struct SenderConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.proxyman.SenderConfig");
  std::optional<net::Address> Via;  // local address to send from; "origin"/"srcip" as names
  std::string ViaCidr;              // prefix length after "/" in "sendThrough"
  core::TypedMessage StreamSettings;
  std::shared_ptr<const boost::json::value> StreamSettingsJson;
  std::optional<ProxyConfig> ProxySettings;
  std::optional<MultiplexingConfig> MultiplexSettings;
  net::DomainStrategy Strategy = net::DomainStrategy::AS_IS;  // how a domain target is resolved ("targetStrategy")
};

// Settings of the dispatcher and the handler managers; they carry nothing from the document.
struct DispatcherConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.dispatcher.Config");
};
struct InboundManagerConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.proxyman.InboundConfig");
};
struct OutboundManagerConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.proxyman.OutboundConfig");
};

}  // namespace kh::conf
