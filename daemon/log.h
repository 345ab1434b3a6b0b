// The daemon's own log lines: standard error, each line prefixed with the local date and time
// ("2026/06/27 14:03:09 "), written with one write so that lines from several threads never mix.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace kh::daemon {

// "YYYY/MM/DD HH:MM:SS " for `t` in local time.
std::string LogPrefix(std::time_t t);

// Writes the prefix, `text` and a line feed to standard error.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kh::daemon
