// Browser identity of the HTTP requests the core makes itself (WebSocket handshakes, DNS over
// HTTPS, health probes, downloads, the fake HTTP header of raw TCP): user-agent texts of current
// desktop browsers whose versions follow the calendar, Chrome's client hints, and the headers a
// browser sends with a page navigation, a script request or a WebSocket handshake.
//
// Versions rise by one every few weeks after fixed anchor dates; each machine is a few days
// behind by an offset drawn from a generator seeded with its processor's identification, so that
// all installations do not announce the same version on the same day. The process-wide values
// are computed once, at first use, and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kh::utils {

using TimePoint = std::chrono::system_clock::time_point;

// Processor identification as CPUID reports it (zeros where the machine has no CPUID).
struct CpuIdentity {
  int family = 0;
  int model = 0;
  int physical_cores = 0;
  int logical_cores = 0;
  int cache_line = 0;
  int threads_per_core = 0;
};
CpuIdentity ReadCpuIdentity();

// 64-bit FNV-1 (multiply, then XOR each byte).
uint64_t Fnv1_64(std::string_view data);
// FNV-1 of the six values' decimal texts, concatenated in the order above.
uint64_t MachineSeed(const CpuIdentity& cpu);

// The machine randomizer: uniform reals in [0, 1) from a generator seeded with MachineSeed.
class MachineRandom {
 public:
  explicit MachineRandom(uint64_t seed);
  double Next();

 private:
  uint64_t state_[4];
};

// Versions on day `now` for a draw `r` in [0, 1).
std::string CurlVersion(TimePoint now, double r);    // "8.N.0"
int FirefoxVersion(TimePoint now, double r);         // 128 + months since mid 2024
int ChromeVersion(TimePoint now, double r);          // 144 + five-week steps since 2026-01-13
std::string SafariVersion(TimePoint now, double r);  // "(year - 1999).minor"

// Chrome's "Sec-CH-UA" text for version `v` and brand "chrome" or "edge": the GREASE brand,
// "Chromium" and "Google Chrome" / "Microsoft Edge", shuffled by the version.
std::string ClientHintText(int v, std::string_view brand);

struct Identity {
  std::string CurlUA;
  std::string AnchoredFirefoxVersion;
  std::string FirefoxUA;
  std::string SafariUA;
  int AnchoredChromeVersion = 0;
  std::string ChromeUA;
  std::string ChromeUACH;
  std::string MSEdgeUA;
  std::string MSEdgeUACH;
  bool isGUIPlatform = false;
};

// The values for day `now`, draws from `seed` in the order curl, Firefox, Safari, Chrome.
Identity ComputeIdentity(TimePoint now, uint64_t seed, bool gui);
// The process's values (this machine, the day of first use).
const Identity& Browser();
// Whether the environment is a graphical session: "XDG_SESSION_TYPE" is "wayland" or "x11", or
// "DISPLAY" or "WAYLAND_DISPLAY" is not empty.
bool DetectGUIPlatform();

// A request's header set. Names are compared without regard to letter case.
class HeaderSet {
 public:
  virtual ~HeaderSet() = default;
  virtual std::optional<std::string> Get(std::string_view name) const = 0;
  // Replaces every value of `name`.
  virtual void Set(std::string_view name, std::string_view value) = 0;
  virtual void Del(std::string_view name) = 0;
};

// A plain ordered header list.
class Headers final : public HeaderSet {
 public:
  std::optional<std::string> Get(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;
  void Del(std::string_view name) override;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The "User-Agent" keyword of a plain library client: the user agent is removed.
inline constexpr std::string_view kBareClient = "bare";

// Dresses `h` as a browser request of `variant` ("nav", "fetch" or "ws"). Without a
// "User-Agent" the browser is Chrome; a "User-Agent" that is exactly "chrome", "firefox",
// "safari", "edge", "curl" or kBareClient selects that one; any other "User-Agent" leaves the set
// unchanged.
void TryDefaultHeadersWith(HeaderSet& h, std::string_view variant);
void TryDefaultHeadersWith(HeaderSet& h, std::string_view variant, const Identity& id);

// A text of floor(n * 1.2493702770780857) characters drawn uniformly from 0-9, A-Z, a-z.
std::string H2Base62Pad(int n);

// Whether the host has a route for IPv4 and for IPv6: a UDP socket can be connected to
// 192.33.4.12:53 / [2001:500:2::c]:53 (nothing is sent). On a graphical desktop the answer is
// kept for 100 ms; elsewhere the routes are probed once per process.
std::pair<bool, bool> CheckRoutes();

}  // namespace kh::utils
