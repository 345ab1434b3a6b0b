// Environment settings of the core. Each setting has a dotted lower-case name ("vela.tun.fd")
// and a second name formed by trimming blanks, upper-casing and turning dots into underscores
// ("VELA_TUN_FD"). A read takes the first name if that variable is set (even to the empty text),
// else the second if set, else the default.
//
// Several core instances in one process (the latency probes of libVela.so) each need settings of
// their own, such as the asset directory; the process environment is shared and setenv is not
// safe while other threads read it. An instance therefore carries an Environment of its own,
// installed on the threads that work for it (ScopedEnvironment): its values come before the
// process environment's, by the same two-name rule.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kh::platform {

std::string NormalizeEnvName(std::string_view name);

// Settings given to one instance instead of the process environment. Keys are looked up as
// written and by their second name, like variables.
struct Environment {
  std::map<std::string, std::string, std::less<>> values;
};
using EnvironmentPtr = std::shared_ptr<const Environment>;

// Makes `env` the calling thread's environment overlay until the scope ends (null: none); scopes
// nest. Threads do not inherit it: an instance installs it on each of its own threads.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(EnvironmentPtr env);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  EnvironmentPtr previous_;
};
// The calling thread's overlay, or null.
EnvironmentPtr CurrentEnvironment();

struct EnvFlag {
  explicit EnvFlag(std::string name, std::string alt = {}) : Name(std::move(name)), AltName(std::move(alt)) {}
  std::string Name;
  std::string AltName;  // empty: derived from Name

  // The value by the two-name rule, or nullopt when neither name is set.
  std::optional<std::string> Lookup() const;
  std::string GetValue(std::string_view fallback) const;
  // A signed decimal that fits 32 bits; a value that does not parse counts as unset.
  int32_t GetValueAsInt(int32_t fallback) const;
};

// The number of CPUs the calling thread may run on: its affinity mask, capped by the CPU quota of
// its cgroup (cgroup v2 "cpu.max", rounded up); at least 1. A process pinned with taskset or
// limited by its service's CPUQuota thereby gets as many event-loop threads as it can use.
unsigned UsableCpus();

// Directory of the running executable ("" when it cannot be determined).
std::string ExecutableDir();

std::string GetAssetLocation();  // "vela.location.asset", default the executable's directory
std::string GetCertLocation();   // "vela.location.cert", default the executable's directory

}  // namespace kh::platform
