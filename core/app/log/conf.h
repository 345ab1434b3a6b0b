// The "log" section of the configuration document.
#pragma once

#include <string>

#include "core/app/log/config.h"
#include "core/infra/conf/registry.h"

namespace kh::app::log {

struct LogJson {
  // "access": "" console, "none" off, else a file path, of which only the final file-name
  // component is kept: the file is placed in the log directory (platform/confine.h).
  std::string AccessLog;
  std::string ErrorLog;   // "error": the same
  std::string LogLevel;   // "loglevel"
  bool DNSLog = false;    // "dnsLog"
  std::string MaskAddress;

  Result<void> Decode(conf::Decoder& d, const conf::json::value& v);
  // "loglevel" (lower-cased): "debug" 4, "info" 3, "error" 1, "none" turns both logs off,
  // anything else 2.
  Config Build() const;
};

// The section record. The logger runs whether or not the document has a "log" section: the
// loader builds a record that has decoded nothing for a document without one, and that gives
// the defaults (errors to the console at Warning, no access log), which differ from those of an
// empty section.
class LogRecord final : public conf::Record {
 public:
  Result<void> Decode(conf::Decoder& d, const conf::json::value& v) override;
  Result<core::TypedMessage> Build() const override;

 private:
  bool decoded_ = false;
  LogJson json_;
};

}  // namespace kh::app::log
