/*
 * Appends TLS secrets to a key log file. KeyLog::Open resolves the configured path, then returns
 * the live KeyLog for it or opens a new one. Write builds a line from its parts and WriteLine
 * takes one ready made; both write under the object's mutex and then wipe their copy.
 */
#include "core/transport/internet/tls/keylog.h"

#include <unistd.h>

#include <map>

#include "core/common/crypto/secret.h"
#include "core/common/platform/confine.h"

namespace kh::tls {

namespace {
constexpr std::string_view kComponent = "transport/internet/tls";
}

Result<std::string> ResolveKeyLogPath(std::string_view configured) {
  auto placed = platform::PlaceConfinedFile(configured);
  if (!placed) return placed.error();
  return placed->Path();
}

KeyLog::~KeyLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<KeyLog>> KeyLog::Open(std::string_view configured_path) {
  auto path = ResolveKeyLogPath(configured_path);
  if (!path) return path.error();
  static std::mutex mu;
  // Weak pointers let the file close with its last user; a later Open finds the entry expired and
  // replaces it.
  static std::map<std::string, std::weak_ptr<KeyLog>> open;
  // Held across lookup and open, so two threads cannot open the same path twice.
  std::lock_guard lock(mu);
  if (auto it = open.find(*path); it != open.end())
    if (auto p = it->second.lock()) return p;
  // The resolved path lies in the log directory already: opening it moves nothing again.
  auto f = platform::OpenConfinedFile(*path);
  if (!f) return Error::New(kComponent, "failed to open ", *path, " as master key log").Base(f.error()).AtError();
  std::shared_ptr<KeyLog> k(new KeyLog(f->release()));
  open[*path] = k;
  return k;
}

void KeyLog::WriteLine(std::string_view line) {
  // Copied so that the line feed goes out in the same write.
  std::string l(line);
  l += '\n';
  {
    std::lock_guard lock(mu_);
    ssize_t n = ::write(fd_, l.data(), l.size());
    (void)n;
  }
  crypto::SecureWipe(l.data(), l.size());
}

void KeyLog::Write(std::string_view label, ByteView client_random, ByteView secret) {
  static const char* hex = "0123456789abcdef";
  std::string line(label);
  line += ' ';
  for (uint8_t c : client_random) line += hex[c >> 4], line += hex[c & 15];
  line += ' ';
  for (uint8_t c : secret) line += hex[c >> 4], line += hex[c & 15];
  line += '\n';
  {
    std::lock_guard lock(mu_);
    // One write per line: O_APPEND keeps lines of concurrent writers whole.
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }
  crypto::SecureWipe(line.data(), line.size());
}

}  // namespace kh::tls
