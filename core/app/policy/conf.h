// The "policy" section of the configuration document.
#pragma once

#include "core/app/policy/config.h"
#include "core/infra/conf/registry.h"

namespace kh::app::policy {

// "levels": an object whose keys are user levels in decimal, each with "handshake", "connIdle",
// "uplinkOnly", "downlinkOnly" (seconds), "statsUserUplink", "statsUserDownlink",
// "statsUserOnline" and "bufferSize" (KiB); "system" with the four "stats..." switches.
struct PolicyJson {
  Config config;

  Result<void> Decode(conf::Decoder& d, const conf::json::value& v);
  // Nothing in the section can fail to build today; the result keeps the loader's wrapping
  // ("failed to build policy configuration") in place for checks to come.
  Result<Config> Build() const { return config; }
};

// The section record.
class PolicyRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override { return json_.Decode(d, v); }
  Result<core::TypedMessage> Build() const override;

 private:
  PolicyJson json_;
};

}  // namespace kh::app::policy
