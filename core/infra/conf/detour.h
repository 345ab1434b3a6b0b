// Inbound and outbound objects of the configuration document and their sub-objects (sniffing,
// multiplexing, proxy chaining). Decoding reads the object's own keys; "settings" is kept as JSON
// and decoded by its protocol's record when the object is built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/core/config.h"
#include "core/infra/conf/handler.h"
#include "core/infra/conf/json.h"
#include "core/infra/conf/registry.h"

namespace kh::conf {

struct SniffingJson {
  bool Enabled = false;
  std::vector<std::string> DestOverride;
  std::vector<std::string> DomainsExcluded;
  std::vector<std::string> IPsExcluded;
  bool MetadataOnly = false;
  bool RouteOnly = false;

  Result<void> Decode(Decoder& d, const json::value& v);
  // "unknown protocol: <name>" for a "destOverride" name outside http, tls/ssl/https, quic,
  // fakedns/fakedns+others; rule errors of the two exclusion lists.
  Result<SniffingConfig> Build() const;
};

struct MuxJson {
  bool Enabled = false;
  int16_t Concurrency = 0;
  int16_t XudpConcurrency = 0;
  std::string XudpProxyUDP443;

  Result<void> Decode(Decoder& d, const json::value& v);
  // "unknown "xudpProxyUDP443": <value>" unless "reject", "allow", "skip" or empty.
  Result<MultiplexingConfig> Build() const;
};

struct ProxySettingsJson {
  std::string Tag;
  bool TransportLayer = false;
  Result<void> Decode(Decoder& d, const json::value& v);
};

// Stream settings as given in an inbound or outbound object.
struct StreamSettingsJson {
  std::shared_ptr<const json::value> raw;        // as written
  std::unique_ptr<StreamSettingsRecord> record;  // decoded; null when its module is missing

  Result<void> Decode(Decoder& d, const json::value& v);
  // The record, or "streamSettings is not implemented yet".
  Result<StreamSettingsRecord*> Get() const;
};

struct InboundDetourConfig {
  std::string Protocol;
  std::optional<net::PortList> PortList;  // set when "port" is given
  std::optional<net::Address> ListenOn;
  const json::value* Settings = nullptr;  // into the document; null when absent
  std::string Tag;
  std::optional<StreamSettingsJson> StreamSettings;
  std::optional<SniffingJson> Sniffing;

  Result<void> Decode(Decoder& d, const json::value& v);
  Result<std::shared_ptr<const core::InboundHandlerConfig>> Build() const;
};

struct OutboundDetourConfig {
  std::string Protocol;
  std::string SendThrough;
  bool HasSendThrough = false;
  std::string Tag;
  const json::value* Settings = nullptr;
  std::optional<StreamSettingsJson> StreamSettings;
  std::optional<ProxySettingsJson> ProxySettings;
  std::optional<MuxJson> Mux;
  std::string TargetStrategy;

  Result<void> Decode(Decoder& d, const json::value& v);
  // Builds into the handler config. Moves the chaining tag into the stream settings' socket
  // options when "transportLayer" is set, so the stream settings record is changed: Build once.
  Result<std::shared_ptr<const core::OutboundHandlerConfig>> Build();
};

// "asis"/"" 0, "useip" 1, "useipv4" 2, "useipv6" 3, "useipv4v6" 4, "useipv6v4" 5, "forceip" 6,
// "forceipv4" 7, "forceipv6" 8, "forceipv4v6" 9, "forceipv6v4" 10 (without regard to case);
// "unsupported target domain strategy: <as written>" otherwise.
Result<net::DomainStrategy> ParseTargetStrategy(std::string_view text);

}  // namespace kh::conf
