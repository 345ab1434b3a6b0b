/*
 * Resolves named settings from a per-thread overlay and the process environment, derives the asset
 * and certificate directories from them, and works out how many CPUs the caller can use. Lookup is
 * the one place where a setting is searched for; the getters differ only in how they treat its
 * result. A ScopedEnvironment must end on the thread that made it, inner scopes before outer ones,
 * since each puts back the overlay it found.
 */
#include "core/common/platform/env.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kh::platform {

std::string NormalizeEnvName(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {
thread_local EnvironmentPtr t_environment;
}  // namespace

ScopedEnvironment::ScopedEnvironment(EnvironmentPtr env) : previous_(std::move(t_environment)) {
  t_environment = std::move(env);
}
ScopedEnvironment::~ScopedEnvironment() { t_environment = std::move(previous_); }

EnvironmentPtr CurrentEnvironment() { return t_environment; }

std::optional<std::string> EnvFlag::Lookup() const {
  std::string alt = AltName.empty() ? NormalizeEnvName(Name) : AltName;
  // Both names are tried in the overlay before either is tried in the process environment, so an
  // overlay's "VELA_LOCATION_LOG" wins over a process variable "vela.location.log".
  if (const Environment* env = t_environment.get()) {
    if (auto it = env->values.find(Name); it != env->values.end()) return it->second;
    if (auto it = env->values.find(alt); it != env->values.end()) return it->second;
  }
  if (const char* v = std::getenv(Name.c_str())) return std::string(v);
  if (const char* v = std::getenv(alt.c_str())) return std::string(v);
  return std::nullopt;
}

std::string EnvFlag::GetValue(std::string_view fallback) const {
  auto v = Lookup();
  return v ? *v : std::string(fallback);
}

int32_t EnvFlag::GetValueAsInt(int32_t fallback) const {
  auto v = Lookup();
  if (!v || v->empty()) return fallback;
  int32_t out = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  // from_chars takes no plus sign, so it is skipped here. The whole text must be used up: "+5"
  // gives 5, while "5 " and "2147483648" give the fallback.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || p != e) return fallback;
  return out;
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // An executable directly in the root directory gives "/" instead of an empty string.
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string GetAssetLocation() { return EnvFlag("vela.location.asset").GetValue(ExecutableDir()); }
std::string GetCertLocation() { return EnvFlag("vela.location.cert").GetValue(ExecutableDir()); }

namespace {

// The CPU quota of the process's cgroup (v2) as a whole number of CPUs, rounded up; 0 for none.
unsigned CgroupCpuQuota() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
  std::string quota;
  uint64_t period = 0;
  if (!(max >> quota >> period) || quota == "max" || period == 0) return 0;
  uint64_t q = 0;
  auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  if (ec != std::errc() || end != quota.data() + quota.size() || q == 0) return 0;
  // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2.
  return static_cast<unsigned>((q + period - 1) / period);
}

}  // namespace

unsigned UsableCpus() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // Used when the affinity call fails; a result of -1 from sysconf is raised to 1.
  if (n == 0) n = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  if (unsigned quota = CgroupCpuQuota(); quota != 0 && quota < n) n = quota;
  return std::max(1u, n);
}

}  // namespace kh::platform
