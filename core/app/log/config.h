// Settings of the logger feature (the "log" section of the configuration document).
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/core/config.h"

namespace kh::app::log {

enum class LogType : int { None = 0, Console = 1, File = 2, Event = 3 };
std::string_view LogTypeName(LogType t);  // "None", "Console", "File", "Event"

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("app.log.Config");
  // The defaults are those of a document without a "log" section: errors to the console at
  // Warning, no access log.
  LogType ErrorLogType = LogType::Console;
  Severity ErrorLogLevel = Severity::Warning;
  std::string ErrorLogPath;
  LogType AccessLogType = LogType::None;
  std::string AccessLogPath;
  bool EnableDnsLog = false;
  std::string MaskAddress;  // "", "quarter", "half", "full" or "A+B"
};

}  // namespace kh::app::log
