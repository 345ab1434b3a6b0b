// The logger feature: receives every log message of the core (general messages of all
// severities, access records, DNS records), filters them, optionally masks client addresses and
// hands them to the error and access handlers (buffered handlers writing to the console or to
// files; see core/common/log/writer.h).
//
// It becomes the process-wide log handler when created and stops being it when closed or
// destroyed, so that messages of a later configuration load are not lost between two cores.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/app/log/config.h"
#include "core/common/errors/result.h"
#include "core/common/log/log.h"
#include "core/common/log/writer.h"
#include "core/core/feature.h"

namespace kh::app::log {

// The IPv4 and IPv6 bits kept by a "maskAddress" value: "quarter" 8/16, "half" 16/32, "full"
// 0/0, "A+B" A/B (B missing: 0). "" keeps everything (32/128). A must be a multiple of 8 and at
// most 32 ("Log Mask: ipv4 mask must be divisible by 8 and between 0-32"), B at most 128.
struct MaskWidths {
  int mask4 = 32;
  int mask6 = 128;
};
Result<MaskWidths> ParseMaskAddress(std::string_view mask);

// Masks the addresses in `text`: each IPv4 address keeps its first mask4/8 numbers, the others
// become "*" ("[Masked IPv4]" for 0 bits); each run of two to seven hex groups joined by colons
// that parses as IPv6 becomes its network for mask6 bits, "/" and mask6 ("Masked IPv6" for every
// run when mask6 is 0).
std::string MaskText(std::string_view text, MaskWidths widths);

// A handler for the log type (None gives null; Event is not available: "unable to create log
// handler for Event"). A file is opened (and created 0600) once to check it.
Result<std::shared_ptr<kh::log::BufferedHandler>> NewLogHandler(LogType type, const std::string& path);

class Instance final : public core::Feature, public std::enable_shared_from_this<Instance> {
 public:
  KH_FEATURE_TYPE("log.Instance");

  // Parses the mask, becomes the process-wide log handler, creates the access and then the error
  // handler ("failed to initialize access logger" / "failed to initialize error logger", severity
  // warning), and logs "Logger started" at debug.
  static Result<std::shared_ptr<Instance>> New(const Config& config);
  ~Instance() override;

  Result<void> Start() override { return {}; }
  // Logs "Logger closing" at debug, stops handling, closes both handlers and gives the process
  // back its default handler.
  Result<void> Close() override;

  // While active: masks, then a general message goes to the error handler when its severity is
  // at most the configured level, an access record to the access handler, a DNS record to the
  // access handler when DNS logging is on. Never waits.
  void Handle(std::unique_ptr<kh::log::Message> msg);

 private:
  Instance() = default;
  class Forwarder;

  mutable std::shared_mutex mu_;
  Config config_;
  std::shared_ptr<kh::log::BufferedHandler> access_;
  std::shared_ptr<kh::log::BufferedHandler> error_;
  bool active_ = false;
  bool dns_ = false;
  bool mask_ = false;
  MaskWidths widths_;
  std::shared_ptr<kh::log::Handler> forwarder_;
};

// Registers the "log" section record and the creator of Config with the core.
Result<void> RegisterLogger();

}  // namespace kh::app::log
