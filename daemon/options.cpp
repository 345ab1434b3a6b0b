/*
 * Walks the arguments from left to right, filling an Options that starts with the defaults. The
 * first help request or fault ends the walk with an OptionsExit, whatever was accepted before it.
 */
#include "daemon/options.h"

#include <fmt/format.h>

namespace kh::daemon {

std::string UsageText(std::string_view program) {
  // The defaults shown come from a fresh Options, so the text follows any change to the struct.
  Options defaults;
  return fmt::format(
      "Usage of {}:\n"
      "  -datDir string\n"
      "        dir containing geoip.dat/geosite.dat (default \"{}\")\n"
      "  -socket string\n"
      "        unix socket to listen on (default \"{}\")\n",
      program, defaults.datDir, defaults.socket);
}

std::variant<Options, OptionsExit> ParseOptions(std::string_view program,
                                                std::span<const std::string_view> args) {
  Options out;
  auto fail = [&](std::string complaint) {
    return OptionsExit{2, complaint + "\n" + UsageText(program)};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view body = arg.substr(dashes);
    // Catches a third dash ("---socket") and a missing name ("-=x").
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-socket=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") return OptionsExit{0, UsageText(program)};
    std::string* target = nullptr;
    if (name == "socket") target = &out.socket;
    if (name == "datDir") target = &out.datDir;
    if (!target) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as it is, even if it starts with a dash; the increment keeps it
      // from being read as an option.
      value = args[++i];
    }
    *target = std::string(value);
  }
  return out;
}

}  // namespace kh::daemon
