/*
 * Converts between the control protocol's JSON text and its structs. DecodeCommand runs
 * Boost.JSON's push parser over one line; CommandHandler receives the events, follows the nesting
 * depth and the current key, and fills a command as values arrive. Syntax errors come from the
 * parser, while type errors are kept in the handler and looked at after the whole line has been
 * accepted. In the other direction, EncodeResponse builds the object by appending to a string, and
 * UnknownCommandMessage words the reply to an unrecognized command.
 */
#include "daemon/protocol.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/infra/conf/json.h"
#include "daemon/json_text.h"

namespace kh::daemon {

namespace {

using boost::json::string_view;
using boost::system::error_code;

enum class Field { None, Cmd, Config, TunName, KillSwitch, Enabled };

// Keys match field names as in the configuration document: without regard to letter case, with
// Unicode's simple folding of KELVIN SIGN and LONG S.
using conf::KeyMatches;

Field FieldOf(std::string_view key) {
  if (KeyMatches(key, "cmd")) return Field::Cmd;
  if (KeyMatches(key, "config")) return Field::Config;
  if (KeyMatches(key, "tunname")) return Field::TunName;
  if (KeyMatches(key, "killswitch")) return Field::KillSwitch;
  if (KeyMatches(key, "enabled")) return Field::Enabled;
  return Field::None;
}

// The spelling used in error messages, whatever letter case the sender wrote.
std::string_view JsonKeyOf(Field f) {
  switch (f) {
    case Field::Cmd: return "cmd";
    case Field::Config: return "config";
    case Field::TunName: return "tunName";
    case Field::KillSwitch: return "killSwitch";
    case Field::Enabled: return "enabled";
    case Field::None: break;
  }
  return "";
}

bool IsStringField(Field f) { return f == Field::Cmd || f == Field::Config || f == Field::TunName; }

// Event handler for Boost.JSON's push parser. Only the members of the top-level object are
// looked at; nested values of unknown keys are skipped without being stored.
class CommandHandler {
 public:
  // Boost.JSON requires a handler to declare these limits. The largest size_t lifts them, leaving
  // the length of the line as the bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  command cmd;
  std::string type_error;  // the first value of the wrong type

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // In {"config":{"a":1}} the second brace arrives at depth 1 and is recorded as an object where
    // a string belongs. The 1 then arrives at depth 2 and is ignored.
    if (depth_ == 1) Mismatch("object");
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    if (depth_ <= 1) Mismatch("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    // A long or escaped key can arrive in pieces, which are collected until on_key delivers the
    // last one.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = FieldOf(key_);
      key_.clear();
    }
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1 && IsStringField(field_)) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (depth_ > 1) return true;
    if (depth_ == 1 && IsStringField(field_)) {
      text_.append(s.data(), s.size());
      // Assigned on completion, so a repeated key replaces the earlier value instead of extending
      // it.
      StringTarget() = std::move(text_);
      // A moved-from string has an unspecified value, so it is cleared before the next one is
      // collected.
      text_.clear();
      return true;
    }
    Mismatch("string");
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return Number(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return Number(); }
  bool on_double(double, string_view, error_code&) { return Number(); }
  bool on_bool(bool b, error_code&) {
    if (depth_ > 1) return true;
    if (depth_ == 1 && field_ == Field::KillSwitch) {
      cmd.KillSwitch = b;
    } else if (depth_ == 1 && field_ == Field::Enabled) {
      cmd.Enabled = b;
    } else {
      Mismatch("bool");
    }
    return true;
  }
  bool on_null(error_code&) {
    if (depth_ == 0) Mismatch("null");
    return true;  // a null member leaves its field unchanged
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool Number() {
    // No field takes a number, so one at the top level or in a known member is a mismatch.
    if (depth_ <= 1) Mismatch("number");
    return true;
  }
  std::string& StringTarget() {
    switch (field_) {
      case Field::Config: return cmd.Config;
      case Field::TunName: return cmd.TunName;
      // Reached for Field::Cmd, as on_string calls this for string fields only.
      default: return cmd.Cmd;
    }
  }
  // Records a value of the wrong type: a top-level value that is not an object, or a member
  // value that does not fit its field. Decoding goes on so that a later syntax error wins.
  void Mismatch(std::string_view kind) {
    // Keeps the first mismatch: {"cmd":1,"enabled":"x"} reports the number for "cmd".
    if (!type_error.empty()) return;
    if (depth_ == 0) {
      type_error = fmt::format("cannot decode {} into a command object", kind);
    } else if (field_ != Field::None) {
      // Members with unknown keys have Field::None and record nothing, so a sender may add members
      // of any type.
      type_error = fmt::format("cannot decode {} into field \"{}\" of type {}", kind,
                               JsonKeyOf(field_), IsStringField(field_) ? "string" : "bool");
    }
  }

  // 0 outside the top-level value, 1 directly inside it, 2 or more within nested values.
  int depth_ = 0;
  // Needs no reset after a value, because the next member's key overwrites it before its value
  // arrives.
  Field field_ = Field::None;
  std::string key_;
  std::string text_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<command> DecodeCommand(std::string_view line) {
  // Also true for an empty line, so blank input gets this message without reaching the parser.
  if (std::all_of(line.begin(), line.end(), IsJsonSpace)) {
    return Error::New("", "unexpected end of JSON input");
  }
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<CommandHandler> parser(options);
  error_code ec;
  // The false says that no more input follows, so a value cut off at the end of the line is an
  // error.
  size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (ec) return Error::New("", ec.message(), " at offset ", used);
  // Whitespace may follow the value, but "{} x" fails at offset 3.
  for (size_t i = used; i < line.size(); ++i) {
    if (!IsJsonSpace(line[i])) return Error::New("", "invalid character after top-level value at offset ", i);
  }
  CommandHandler& h = parser.handler();
  // Must come after the syntax checks, so that a malformed line is reported as such even if a
  // wrong type came first.
  if (!h.type_error.empty()) return Error::New("", h.type_error);
  return std::move(h.cmd);
}

std::string UnknownCommandMessage(std::string_view cmd) {
  if (cmd.size() <= kMaxEchoedCommand) return fmt::format("unknown command: {}", cmd);
  // cmd[cut] is in range because cmd is longer than the limit here. Stepping back over
  // continuation bytes ends on a character's first byte, which is left out: with a limit of 3,
  // "ab" and a three-byte character are cut to "ab".
  size_t cut = kMaxEchoedCommand;
  while (cut > 0 && (static_cast<unsigned char>(cmd[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("unknown command: {}... ({} bytes)", cmd.substr(0, cut), cmd.size());
}

// Writes "status" in every case and leaves out other top-level members that are empty or false, so
// a reader must take a missing member as that default.
std::string EncodeResponse(const response& r) {
  std::string out = "{\"status\":";
  AppendJsonString(out, r.Status);
  if (!r.Message.empty()) {
    out += ",\"message\":";
    AppendJsonString(out, r.Message);
  }
  if (r.Connected) out += ",\"connected\":true";
  if (r.KillSwitchEnabled) out += ",\"killSwitchEnabled\":true";
  if (!r.ObservatoryStatus.empty()) {
    out += ",\"observatoryStatus\":[";
    bool first = true;
    for (const auto& s : r.ObservatoryStatus) {
      if (!first) out += ',';
      first = false;
      out += "{\"outboundTag\":";
      AppendJsonString(out, s.OutboundTag);
      // Unlike the optional members below, "alive" and "delayMs" are written even when false or 0.
      out += s.Alive ? ",\"alive\":true" : ",\"alive\":false";
      fmt::format_to(std::back_inserter(out), ",\"delayMs\":{}", s.DelayMs);
      if (!s.LastErrorReason.empty()) {
        out += ",\"lastErrorReason\":";
        AppendJsonString(out, s.LastErrorReason);
      }
      if (s.LastSeenTime != 0) fmt::format_to(std::back_inserter(out), ",\"lastSeenTime\":{}", s.LastSeenTime);
      if (s.LastTryTime != 0) fmt::format_to(std::back_inserter(out), ",\"lastTryTime\":{}", s.LastTryTime);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace kh::daemon
