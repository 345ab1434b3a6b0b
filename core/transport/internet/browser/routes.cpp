/*
 * Finds out whether the host can reach IPv4 and IPv6 by connecting a UDP socket per family, which
 * makes the kernel choose a route without sending a packet. CheckRoutes keeps the pair of answers
 * in one process-wide cache. The GUI flag is fixed for the process, so a process uses either the
 * once-only path or the expiring one, and the two do not mix on the same answer.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/transport/internet/browser/browser.h"

namespace kh::utils {

namespace {

// Whether a UDP socket of `family` can be connected to `addr` port 53 (nothing is sent).
bool Probe(int family, const char* addr) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(53);
    inet_pton(AF_INET6, addr, &sa.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ::close(fd);
  return ok;
}

std::pair<bool, bool> ProbeRoutes() { return {Probe(AF_INET, "192.33.4.12"), Probe(AF_INET6, "2001:500:2::c")}; }

struct RouteCache {
  std::shared_mutex mu;
  std::pair<bool, bool> answer;
  std::chrono::steady_clock::time_point expiry;
  std::once_flag once;
};

RouteCache& Cache() {
  static RouteCache c;
  return c;
}

}  // namespace

std::pair<bool, bool> CheckRoutes() {
  RouteCache& c = Cache();
  if (!Browser().isGUIPlatform) {
    // Concurrent first callers wait here until the probe is done, which is why the answer can then
    // be read without the lock.
    std::call_once(c.once, [&] { c.answer = ProbeRoutes(); });
    return c.answer;
  }
  // A desktop's network changes often (Wi-Fi, VPNs): keep an answer for 100 ms only.
  {
    std::shared_lock lock(c.mu);
    if (std::chrono::steady_clock::now() < c.expiry) return c.answer;
  }
  std::unique_lock lock(c.mu);
  // Another thread may have refreshed the answer between the two locks; without this second look,
  // each waiting thread would probe again.
  if (std::chrono::steady_clock::now() < c.expiry) return c.answer;
  c.answer = ProbeRoutes();
  c.expiry = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  return c.answer;
}

}  // namespace kh::utils
