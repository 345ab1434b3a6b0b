// The "log" section of the configuration document.
#pragma once

#include <string>

#include "core/app/log/config.h"
#include "core/infra/conf/json.h"

namespace kh::conf {

struct LogJson {
  // "access": "" console, "none" off, else a file path, of which only the final file-name
  // component is kept: the file is placed in the log directory (platform/confine.h).
  std::string AccessLog;
  std::string ErrorLog;   // "error": the same
  std::string LogLevel;   // "loglevel"
  bool DNSLog = false;    // "dnsLog"
  std::string MaskAddress;

  Result<void> Decode(Decoder& d, const json::value& v);
  // "loglevel" (lower-cased): "debug" 4, "info" 3, "error" 1, "none" turns both logs off,
  // anything else 2.
  app::log::Config Build() const;
};

}  // namespace kh::conf
