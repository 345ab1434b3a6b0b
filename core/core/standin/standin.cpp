/*
 * Writes an error as one "[severity] text" line to standard error, dropping Severity::Unknown and
 * severities numbered above Warning.
 */
#include "core/core/standin/standin.h"

#include <unistd.h>

namespace kh::log {

void LogError(Severity s, const Error& e) {
  if (s == Severity::Unknown || static_cast<int>(s) > static_cast<int>(Severity::Warning)) return;
  std::string line = "[" + std::string(SeverityName(s)) + "] " + e.String() + "\n";
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace kh::log
