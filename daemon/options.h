// Command-line options of keelhaven_daemon.
//
// Each option is written as one or two dashes and its name, with the value either in the next
// argument or joined by "=" ("-socket /x", "--socket=/x"). Parsing stops at the first argument
// that is not an option, or after "--"; what follows is ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kh::daemon {

struct Options {
  std::string socket = "/run/keelhaven/daemon.sock";
  std::string datDir = "/opt/keelhaven/share";
};

// The process should end: print `text` (to standard output for status 0, else standard error)
// and exit with `status`.
struct OptionsExit {
  int status = 2;
  std::string text;
};

std::string UsageText(std::string_view program);

// `args` excludes the program name. Unknown options and options without a value give status 2
// with the complaint and the usage text; "h" and "help" give status 0 with the usage text.
std::variant<Options, OptionsExit> ParseOptions(std::string_view program,
                                                std::span<const std::string_view> args);

}  // namespace kh::daemon
