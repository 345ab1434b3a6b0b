// The control socket's records and their JSON forms.
//
// A client sends one `command` as a JSON object on one line; the daemon answers with one
// `response` line. Keys of a command match their fields without regard to letter case, unknown
// keys are ignored, the last of several keys that match one field wins, and a value of the wrong
// JSON type is a decoding error (null leaves a field as it was, like an absent key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::daemon {

struct command {
  std::string Cmd;         // "cmd": command name, compared exactly
  std::string Config;      // "config": the core document's JSON text (a JSON string value)
  std::string TunName;     // "tunName": TUN interface the document's TUN inbound creates
  bool KillSwitch = false;  // "killSwitch": install the kill switch after connecting
  bool Enabled = false;     // "enabled": wanted kill-switch state for set_kill_switch
};

// One observed outbound in an "observatory_status" answer.
struct OutboundStatus {
  std::string OutboundTag;
  bool Alive = false;
  int64_t DelayMs = 0;
  std::string LastErrorReason;
  int64_t LastSeenTime = 0;
  int64_t LastTryTime = 0;
};

struct response {
  std::string Status;  // "ok", "connected", "disconnected" or "error"
  std::string Message;
  bool Connected = false;
  bool KillSwitchEnabled = false;
  std::vector<OutboundStatus> ObservatoryStatus;
};

// Nesting limit of JSON read from clients (command lines and configuration documents).
inline constexpr int kMaxJsonDepth = 1000;

// Decodes one command line (the trailing line feed may be included). The error text describes
// the fault: a syntax error with its byte offset, or a value of the wrong type.
Result<command> DecodeCommand(std::string_view line);

// The longest command name echoed back whole by "unknown command: ".
inline constexpr size_t kMaxEchoedCommand = 128;

// "unknown command: " and the name as received; a name longer than kMaxEchoedCommand bytes is cut
// there (at a character boundary) and followed by "..." and its length in bytes, so that a huge
// name costs neither a huge answer nor a copy of it.
std::string UnknownCommandMessage(std::string_view cmd);

// One compact JSON object: keys in the order "status", "message", "connected",
// "killSwitchEnabled", "observatoryStatus"; empty texts, false and empty lists are left out
// except "status" (and "alive" and "delayMs" of each outbound status). No trailing line feed.
std::string EncodeResponse(const response& r);

}  // namespace kh::daemon
