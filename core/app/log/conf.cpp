/*
 * Turns the log section of the JSON configuration into the logger's Config. Decode only copies the
 * keys, and Build gives them their meaning, so Decode has to run first for the settings to count.
 */
#include "core/app/log/conf.h"

#include "core/common/platform/confine.h"

namespace kh::app::log {

using conf::Decoder;
using conf::Object;
namespace json = conf::json;

Result<void> LogJson::Decode(Decoder& d, const json::value& v) {
  auto o = Object::Of(d, v, "log object");
  if (!o) return o.error();
  KH_TRY(o->Get("access", AccessLog));
  KH_TRY(o->Get("error", ErrorLog));
  KH_TRY(o->Get("loglevel", LogLevel));
  KH_TRY(o->Get("dnslog", DNSLog));
  KH_TRY(o->Get("maskaddress", MaskAddress));
  return {};
}

Config LogJson::Build() const {
  Config c;
  // Only the exact text "none" turns a log off; "None" would be taken as a file name, while the
  // level below is compared without regard to case.
  auto destination = [](const std::string& path, LogType& type, std::string& out_path) {
    if (path.empty()) {
      type = LogType::Console;
    } else if (path == "none") {
      type = LogType::None;
    } else {
      type = LogType::File;
      // The file goes to the log directory (a warning tells when the path was moved); a path
      // that names no file is kept, so that opening it fails with the refusal.
      auto placed = platform::PlaceConfinedFile(path);
      out_path = placed ? placed->Path() : path;
    }
  };
  destination(AccessLog, c.AccessLogType, c.AccessLogPath);
  destination(ErrorLog, c.ErrorLogType, c.ErrorLogPath);
  std::string level = conf::Lower(LogLevel);
  if (level == "debug") {
    c.ErrorLogLevel = Severity::Debug;
  } else if (level == "info") {
    c.ErrorLogLevel = Severity::Info;
  } else if (level == "error") {
    c.ErrorLogLevel = Severity::Error;
  } else if (level == "none") {
    // Overrides both destinations, so it must come after the two calls above.
    c.ErrorLogType = LogType::None;
    c.AccessLogType = LogType::None;
  } else {
    // An absent or unknown level ends up here as well and is not an error.
    c.ErrorLogLevel = Severity::Warning;
  }
  c.EnableDnsLog = DNSLog;
  c.MaskAddress = MaskAddress;
  return c;
}

Result<void> LogRecord::Decode(Decoder& d, const json::value& v) {
  decoded_ = true;
  return json_.Decode(d, v);
}

Result<core::TypedMessage> LogRecord::Build() const {
  // Without a decoded section the message carries Config's own defaults, not what Build makes of
  // empty fields.
  return core::TypedMessage(std::make_shared<Config>(decoded_ ? json_.Build() : Config()));
}

}  // namespace kh::app::log
