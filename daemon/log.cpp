/*
 * Assembles the whole line in memory before the first write, so prefix, text and line feed leave
 * together.
 */
#include "daemon/log.h"

#include <unistd.h>

#include <cerrno>

namespace kh::daemon {

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 5 print as 2026/06.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view text) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // After a short write, the next pass sends the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kh::daemon
