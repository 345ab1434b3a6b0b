// The "json" configuration loader: reads the configuration document and builds the core's
// internal Config from it.
//
// Reading (lenient, the default): comments are stripped (line numbers kept), the first JSON value
// is decoded into the document record and whatever follows it is not read. A syntax error or a
// value of the wrong type is reported as "failed to read config file at line L char C" (C is the
// byte's column, from 1, in the stripped text, which has the lines of the original), any other
// decoding error as "failed to read config file". Strict reading (environment setting
// "vela.json.strict" exactly "true") allows no comments, requires exactly one JSON value and
// reports every reading error as "failed to parse remote JSON config". A build error is wrapped as
// "failed to parse json config".
//
// Building runs the FakeDNS post-processing stage, then puts the application features into App in
// their start order: fake DNS, logger, dispatcher, inbound handler manager, outbound handler
// manager, api, metrics, stats, router, DNS, policy, observatory, burst observatory, version,
// geodata (absent sections skipped), then builds the inbounds and the outbounds.
//
// Sections and protocols whose modules are not linked in are known by name: a document that uses
// one fails with "... is not implemented yet" (wrapped by the stage that needed it), except the
// sections "api", "stats", "metrics", "version", "observatory", "burstObservatory" and "geodata",
// which complete configurations exported by other tools often carry: without their module they
// are accepted and left out of App, with the warning `section "<name>" is not used by this
// client, ignoring it`. The
// dispatcher and the two handler managers are put into App only once their creators are
// registered with the core.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"
#include "core/core/config.h"
#include "core/infra/conf/detour.h"
#include "core/infra/conf/json.h"
#include "core/infra/conf/registry.h"

namespace kh::conf {

// The document record. Values it points to belong to the parsed tree, which must outlive it.
class Document {
 public:
  struct Section {
    std::string name;                  // as in SectionConfigs()
    const json::value* raw = nullptr;  // the section's JSON
    RecordPtr record;                  // decoded; null when its module is missing
  };

  Result<void> Decode(Decoder& d, const json::value& v);
  // Builds the Config; changes the document (post-processing, stream settings of chained
  // outbounds), so build once.
  Result<core::Config> Build();

  const std::vector<InboundDetourConfig>& inbounds() const { return inbounds_; }
  const std::vector<OutboundDetourConfig>& outbounds() const { return outbounds_; }
  const Section* FindSection(std::string_view name) const;

 private:
  Section* MutableSection(std::string_view name);
  // The FakeDNS post-processing stage.
  Result<void> FakeDnsStage();
  // The section's settings; none for a section that is accepted without being used.
  Result<std::optional<core::TypedMessage>> BuildSection(std::string_view name) const;

  std::vector<Section> sections_;
  bool reverse_ = false;
  size_t transport_keys_ = 0;
  std::vector<InboundDetourConfig> inbounds_;
  std::vector<OutboundDetourConfig> outbounds_;
  std::vector<std::unique_ptr<json::value>> added_;  // JSON made by post-processing
};

// The default fake-DNS pools for the "dns" section's query strategy: both families
// [{"ipPool":"198.18.0.0/15","poolSize":32768},{"ipPool":"fc00::/18","poolSize":32768}], IPv4
// only {"ipPool":"198.18.0.0/15","poolSize":65535}, IPv6 only {"ipPool":"fc00::/18","poolSize":65535}.
json::value DefaultFakeDnsPools(std::string_view query_strategy);

Result<core::Config> LoadJsonLenient(std::string_view input);
Result<core::Config> LoadJsonStrict(std::string_view input);
// Strict when "vela.json.strict" is exactly "true", else lenient.
Result<core::Config> LoadJson(std::string_view input);

// Registers the loader with the core: name "JSON", extension "json".
Result<void> RegisterJsonLoader();

}  // namespace kh::conf
