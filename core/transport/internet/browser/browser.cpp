/*
 * Builds browser and curl identification strings whose version numbers advance with the date, and
 * fills request headers from them. Browser() computes one Identity per process: the CPU's
 * properties are hashed into a seed, the seed drives a generator, and each draw sets how far one
 * product's version lags behind its release schedule. TryDefaultHeadersWith reads the User-Agent
 * already in a header set as a selector and replaces it with the matching identity. H2Base62Pad
 * stands apart and produces random padding text.
 */
#include "core/transport/internet/browser/browser.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kh::utils {

namespace {

constexpr std::array<std::string_view, 11> kClientHintGreaseNA = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kClientHintVersionNA = {"8", "99", "24"};
// Indexed by the number of 15-day periods since the yearly release. The 25 entries span 375 days,
// slightly more than the longest gap between two releases.
constexpr std::array<int, 25> kSafariMinorMap = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
constexpr std::string_view kBase62Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr double kH2packCorrectionFactor = 1.2493702770780857;

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;
namespace cr = std::chrono;

// Whole days since 1970-01-01 UTC.
int64_t DaysOf(TimePoint t) { return cr::floor<days>(t).time_since_epoch().count(); }
int64_t DaysOf(cr::year y, unsigned m, unsigned d) {
  return sys_days(year_month_day(y, cr::month(m), cr::day(d))).time_since_epoch().count();
}

// The permutations of 0..n-1 in lexicographic order.
template <size_t N>
std::vector<std::array<int, N>> Permutations() {
  std::vector<std::array<int, N>> out;
  std::array<int, N> p;
  // Must start in ascending order: next_permutation only moves forward and returns false after the
  // last arrangement.
  for (size_t i = 0; i < N; ++i) p[i] = static_cast<int>(i);
  do out.push_back(p);
  while (std::next_permutation(p.begin(), p.end()));
  return out;
}

uint64_t SplitMix64(uint64_t& x) {
  // Advances the caller's variable, so repeated calls on one seed give successive words.
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must be from 1 to 63; a k of 0 would shift by 64, which is undefined.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// Fields keep their defaults on other architectures and when CPUID offers no leaf 1. The seed is
// then still computed, but from those defaults.
CpuIdentity ReadCpuIdentity() {
  CpuIdentity id;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) return id;
  __cpuid(1, a, b, c, d);
  int base_family = static_cast<int>((a >> 8) & 0xF);
  int base_model = static_cast<int>((a >> 4) & 0xF);
  // The extended family counts only when the base family is 15, while the extended model also
  // counts for family 6, as the upper four bits. For a = 0x906EA the family is 6 and the model 14
  // + (9 << 4) = 158.
  id.family = base_family == 0xF ? base_family + static_cast<int>((a >> 20) & 0xFF) : base_family;
  id.model = (base_family == 0x6 || base_family == 0xF) ? base_model + static_cast<int>(((a >> 16) & 0xF) << 4) : base_model;
  // CPUID reports this size in units of 8 bytes, so 8 means 64.
  id.cache_line = static_cast<int>(((b >> 8) & 0xFF) * 8);
  id.logical_cores = static_cast<int>((b >> 16) & 0xFF);
  id.threads_per_core = 1;
  // Leaf 0xB gives threads per core at level 0 and logical processors at level 1. A zero count
  // means the level is not reported, and the earlier value stays.
  if (max_leaf >= 0xB) {
    __cpuid_count(0xB, 0, a, b, c, d);
    if ((b & 0xFFFF) != 0) id.threads_per_core = static_cast<int>(b & 0xFFFF);
    __cpuid_count(0xB, 1, a, b, c, d);
    if ((b & 0xFFFF) != 0) id.logical_cores = static_cast<int>(b & 0xFFFF);
  }
  // 16 logical processors at 2 threads per core give 8.
  id.physical_cores = id.threads_per_core > 0 ? id.logical_cores / id.threads_per_core : id.logical_cores;
#endif
  return id;
}

// FNV-1 multiplies before it XORs; the reverse order is FNV-1a and would change every seed. The
// unsigned char keeps bytes above 127 from being sign-extended, and the product wraps modulo 2^64
// by design.
uint64_t Fnv1_64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h *= 1099511628211ull;
    h ^= c;
  }
  return h;
}

// Joins the numbers in decimal in a fixed order: 6, 158, 8, 16, 64, 2 become "6158816642".
// Reordering or adding a field changes the seed, and with it the versions a machine reports.
uint64_t MachineSeed(const CpuIdentity& cpu) {
  std::string text;
  for (int v : {cpu.family, cpu.model, cpu.physical_cores, cpu.logical_cores, cpu.cache_line, cpu.threads_per_core})
    text += std::to_string(v);
  return Fnv1_64(text);
}

// xoshiro256** seeded through SplitMix64.
MachineRandom::MachineRandom(uint64_t seed) {
  // The seed is a by-value parameter that SplitMix64 advances on each call, so the four words
  // differ. They can't all be zero, a state xoshiro would never leave.
  for (auto& s : state_) s = SplitMix64(seed);
}

// The result is taken from the state before it is advanced. Its top 53 bits, scaled by 2^-53, give
// a double in [0, 1), which the version functions rely on.
double MachineRandom::Next() {
  uint64_t result = Rotl(state_[1] * 5, 7) * 9;
  // Saved first because state_[1] changes before this value is used.
  uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = Rotl(state_[3], 45);
  return static_cast<double>(result >> 11) * 0x1.0p-53;
}

std::string CurlVersion(TimePoint now, double r) {
  // Squaring r favors small delays; since r < 1, the delay is 0 to 164 days.
  int64_t b = static_cast<int64_t>(std::floor(r * r * 165));
  // For 2026-01-13 and r = 0.5, 1030 days have passed since the base date and b is 41: (1030 - 41
  // - 60) / 57 = 16, giving "8.16.0".
  int64_t v = (DaysOf(now) - DaysOf(cr::year(2023), 3, 20) - b - 60) / 57;
  return "8." + std::to_string(v) + ".0";
}

int FirefoxVersion(TimePoint now, double r) {
  int64_t b = static_cast<int64_t>(std::floor(r * r * 50));
  // For 2026-01-13 and r = 0.5, b is 12 and 533 days have passed: (533 - 12 - 25) / 30 = 16, so
  // the version is 144.
  return static_cast<int>((DaysOf(now) - DaysOf(cr::year(2024), 7, 29) - b - 25) / 30 + 128);
}

int ChromeVersion(TimePoint now, double r) {
  int64_t b = static_cast<int64_t>(std::floor(r * r * 105));
  // For 2026-06-01 and r = 0.5, b is 26 and 139 days have passed: (139 - 26 - 35) / 35 = 2, so the
  // version is 146. Division truncates toward zero, so a numerator from -34 to 34 yields 144.
  return static_cast<int>((DaysOf(now) - DaysOf(cr::year(2026), 1, 13) - b - 35) / 35 + 144);
}

std::string SafariVersion(TimePoint now, double r) {
  // The cube leans further toward small values than the squares above; the range is 0 to 74 days.
  int64_t offset_days = static_cast<int64_t>(std::floor(r * r * r * 75));
  int y = static_cast<int>(year_month_day(cr::floor<days>(now)).year());
  auto release = [&](int year) {
    return TimePoint(sys_days(year_month_day(cr::year(year), cr::September, cr::day(23))) + days(offset_days));
  };
  TimePoint rel = release(y);
  // Before this year's release the previous year's is still current, so both the major version and
  // the start of the count move back a year.
  if (now < rel) {
    --y;
    rel = release(y);
  }
  // 1296000 seconds are 15 days. For 2026-01-13 and r = 0.5 the release falls on 2025-10-02, 103
  // days earlier: period 6, minor 2, and 2025 - 1999 = 26, giving "26.2".
  int64_t period = cr::duration_cast<cr::seconds>(now - rel).count() / 1296000;
  int minor = kSafariMinorMap[static_cast<size_t>(std::clamp<int64_t>(period, 0, kSafariMinorMap.size() - 1))];
  return std::to_string(y - 1999) + "." + std::to_string(minor);
}

// The version alone decides the filler brand's punctuation, its version and the order of the list,
// so equal inputs give equal text. For 144 and "chrome": "Not(A:Brand";v="8", "Chromium";v="144",
// "Google Chrome";v="144". Any brand other than "chrome" or "edge" leaves two entries.
std::string ClientHintText(int v, std::string_view brand) {
  // Adding m keeps the index non-negative even for a negative version, where % alone would not.
  auto mod = [](int a, int m) { return static_cast<size_t>(((a % m) + m) % m); };
  std::vector<std::pair<std::string, std::string>> items;
  items.emplace_back(std::string("Not") + std::string(kClientHintGreaseNA[mod(v, 11)]) + "A" +
                         std::string(kClientHintGreaseNA[mod(v + 1, 11)]) + "Brand",
                     std::string(kClientHintVersionNA[mod(v, 3)]));
  items.emplace_back("Chromium", std::to_string(v));
  if (brand == "chrome") items.emplace_back("Google Chrome", std::to_string(v));
  else if (brand == "edge") items.emplace_back("Microsoft Edge", std::to_string(v));

  std::vector<int> p;
  if (items.size() == 2) {
    p = {static_cast<int>(mod(v, 2)), static_cast<int>(mod(v + 1, 2))};
  } else if (items.size() == 3) {
    static const auto shuffle3 = Permutations<3>();
    const auto& s = shuffle3[mod(v, 6)];
    p.assign(s.begin(), s.end());
  } else {
    static const auto shuffle4 = Permutations<4>();
    const auto& s = shuffle4[mod(v, 24)];
    p.assign(s.begin(), s.end());
  }
  std::vector<std::string> placed(items.size());
  // p[i] is the place item i goes to, not the item found at place i. For 147, 147 % 6 = 3 selects
  // {1, 2, 0}, which puts the product brand first, then the filler, then Chromium.
  for (size_t i = 0; i < items.size(); ++i)
    placed[static_cast<size_t>(p[i])] = "\"" + items[i].first + "\";v=\"" + items[i].second + "\"";
  std::string out;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i) out += ", ";
    out += placed[i];
  }
  return out;
}

Identity ComputeIdentity(TimePoint now, uint64_t seed, bool gui) {
  MachineRandom rnd(seed);
  Identity id;
  // The order of the draws ties each number to a product; adding or moving one would change the
  // versions derived from the later draws.
  double r_curl = rnd.Next();
  double r_firefox = rnd.Next();
  double r_safari = rnd.Next();
  double r_chrome = rnd.Next();
  id.CurlUA = "curl/" + CurlVersion(now, r_curl);
  id.AnchoredFirefoxVersion = std::to_string(FirefoxVersion(now, r_firefox));
  const std::string& fv = id.AnchoredFirefoxVersion;
  id.FirefoxUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + fv + ".0) Gecko/20100101 Firefox/" + fv + ".0";
  id.SafariUA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
                SafariVersion(now, r_safari) + " Safari/605.1.15";
  id.AnchoredChromeVersion = ChromeVersion(now, r_chrome);
  std::string cv = std::to_string(id.AnchoredChromeVersion);
  id.ChromeUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + cv +
                ".0.0.0 Safari/537.36";
  id.ChromeUACH = ClientHintText(id.AnchoredChromeVersion, "chrome");
  // Extends ChromeUA, so that must be set first.
  id.MSEdgeUA = id.ChromeUA + " Edg/" + cv + ".0.0.0";
  id.MSEdgeUACH = ClientHintText(id.AnchoredChromeVersion, "edge");
  id.isGUIPlatform = gui;
  return id;
}

bool DetectGUIPlatform() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, which a string_view can't be built from; unset
    // and empty are treated alike.
    return v ? v : "";
  };
  std::string_view session = env("XDG_SESSION_TYPE");
  return session == "wayland" || session == "x11" || !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
}

const Identity& Browser() {
  // Computed on the first call and then kept, so a long-running process does not move to newer
  // versions until it restarts.
  static const Identity id = ComputeIdentity(std::chrono::system_clock::now(), MachineSeed(ReadCpuIdentity()), DetectGUIPlatform());
  return id;
}

// Headers -----------------------------------------------------------------------------------

namespace {
bool SameName(std::string_view a, std::string_view b) {
  // The length test must come first, because std::equal is given no end for b. The casts are
  // needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Returns a copy, so the result survives later changes to the headers. An empty optional means
// absent, which differs from present with an empty value.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) return v;
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first keeps one field per name whatever its case, and moves the field to the end.
  // Both views are read after the removal, so they must not point into the field being replaced.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

void TryDefaultHeadersWith(HeaderSet& h, std::string_view variant) { TryDefaultHeadersWith(h, variant, Browser()); }

void TryDefaultHeadersWith(HeaderSet& h, std::string_view variant, const Identity& id) {
  enum class B { Chrome, Edge, Firefox, Safari, Curl, Bare };
  B b;
  // The value is a selector such as "firefox", not yet a real user agent. A missing or empty one
  // means Chrome; any text not listed here leaves the headers untouched.
  auto ua = h.Get("User-Agent");
  if (!ua || ua->empty()) b = B::Chrome;
  else if (*ua == "chrome") b = B::Chrome;
  else if (*ua == "firefox") b = B::Firefox;
  else if (*ua == "safari") b = B::Safari;
  else if (*ua == "edge") b = B::Edge;
  else if (*ua == "curl") b = B::Curl;
  else if (*ua == kBareClient) b = B::Bare;
  else return;  // a user agent of the caller's own

  switch (b) {
    case B::Chrome:
    case B::Edge:
      // Set overrides what the caller supplied, so these fields always agree with the user agent
      // written below.
      h.Set("Sec-CH-UA", b == B::Chrome ? id.ChromeUACH : id.MSEdgeUACH);
      h.Set("Sec-CH-UA-Mobile", "?0");
      h.Set("Sec-CH-UA-Platform", "\"Windows\"");
      h.Set("DNT", "1");
      h.Set("User-Agent", b == B::Chrome ? id.ChromeUA : id.MSEdgeUA);
      h.Set("Accept-Language", "en-US,en;q=0.9");
      break;
    case B::Firefox:
      h.Set("User-Agent", id.FirefoxUA);
      h.Set("DNT", "1");
      h.Set("Accept-Language", "en-US,en;q=0.5");
      break;
    case B::Safari:
      h.Set("User-Agent", id.SafariUA);
      h.Set("Accept-Language", "en-US,en;q=0.9");
      break;
    case B::Curl:
      h.Set("User-Agent", id.CurlUA);
      // Returns before the variant step, so curl gets no Sec-Fetch or Accept fields; the bare
      // client below does the same.
      return;
    case B::Bare:
      h.Del("User-Agent");
      return;
  }

  bool chromium = b == B::Chrome || b == B::Edge;
  // For fields where the caller's value wins, unlike the plain Set calls around it.
  auto add = [&](std::string_view name, std::string_view value) {
    if (!h.Get(name)) h.Set(name, value);
  };
  // The variant is the kind of request: page navigation, fetch or WebSocket. Any other name adds
  // nothing beyond the fields already set.
  if (variant == "nav") {
    if (chromium) add("Cache-Control", "max-age=0");
    h.Set("Upgrade-Insecure-Requests", "1");
    add("Accept", chromium ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,"
                             "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
                           : "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    h.Set("Sec-Fetch-Site", "none");
    h.Set("Sec-Fetch-Mode", "navigate");
    if (b != B::Safari) h.Set("Sec-Fetch-User", "?1");
    h.Set("Sec-Fetch-Dest", "document");
    h.Set("Priority", "u=0, i");
  } else if (variant == "fetch") {
    h.Set("Sec-Fetch-Mode", "cors");
    h.Set("Sec-Fetch-Dest", "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    add("Priority", b == B::Firefox ? "u=4" : b == B::Safari ? "u=3, i" : "u=1, i");
    add("Cache-Control", "no-cache");
    add("Pragma", "no-cache");
    add("Accept", "*/*");
  } else if (variant == "ws") {
    h.Set("Sec-Fetch-Mode", "websocket");
    h.Set("Sec-Fetch-Dest", b == B::Safari ? "websocket" : "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    add("Cache-Control", "no-cache");
    add("Pragma", "no-cache");
    add("Accept", "*/*");
  }
}

std::string H2Base62Pad(int n) {
  if (n <= 0) return {};
  // The length is n scaled and rounded down: 100 gives 124 characters.
  size_t len = static_cast<size_t>(std::floor(n * kH2packCorrectionFactor));
  std::string out;
  out.reserve(len);
  unsigned char buf[256];
  // One buffer may not be enough, either because len exceeds 256 or because some bytes are
  // rejected, so it is refilled until the length is reached.
  while (out.size() < len) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      std::random_device rd;  // OpenSSL's generator failed: the system's source instead
      for (auto& c : buf) c = static_cast<unsigned char>(rd());
    }
    for (unsigned char c : buf) {
      if (c >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
      out.push_back(kBase62Chars[c % 62]);
      // Stops in mid-buffer so that the text never grows past len.
      if (out.size() == len) break;
    }
  }
  return out;
}

}  // namespace kh::utils
