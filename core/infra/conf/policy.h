// The "policy" section of the configuration document.
#pragma once

#include "core/app/policy/config.h"
#include "core/infra/conf/json.h"

namespace kh::conf {

// "levels": an object whose keys are user levels in decimal, each with "handshake", "connIdle",
// "uplinkOnly", "downlinkOnly" (seconds), "statsUserUplink", "statsUserDownlink",
// "statsUserOnline" and "bufferSize" (KiB); "system" with the four "stats..." switches.
struct PolicyJson {
  app::policy::Config config;

  Result<void> Decode(Decoder& d, const json::value& v);
  // Nothing in the section can fail to build today; the result keeps the loader's wrapping
  // ("failed to build policy configuration") in place for checks to come.
  Result<app::policy::Config> Build() const { return config; }
};

}  // namespace kh::conf
