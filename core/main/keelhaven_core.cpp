// keelhaven_core: runs the proxy core on its own, from a configuration document in a file or on
// standard input, until SIGINT or SIGTERM.
//
//   keelhaven_core [-config FILE] [-assets DIR] [-test]
//
// -config FILE  the document ("-" or no option: standard input)
// -assets DIR   the directory of the rule files and certificates ("vela.location.asset" and
//               "vela.location.cert"); by default the settings as the environment gives them
// -test         only load and build the document: print the error, if any, and exit
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/platform/filesystem.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/main/register.h"

namespace {

constexpr size_t kMaxDocument = 64u << 20;

constexpr std::string_view kUsage =
    "usage: keelhaven_core [-config FILE] [-assets DIR] [-test]\n"
    "  -config FILE  configuration document (\"-\" or absent: standard input)\n"
    "  -assets DIR   directory of rule files and certificates\n"
    "  -test         load and build the document only, print the error if any\n";

struct Options {
  std::string config = "-";
  std::string assets;
  bool test = false;
};

// Accepts "-name value", "-name=value", and the same with two dashes.
bool Parse(const std::vector<std::string_view>& args, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with('-') || a == "-") {
      error = "unexpected argument: " + std::string(a);
      return false;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    if (a == "test") {
      if (has_value) {
        error = "-test takes no value";
        return false;
      }
      o.test = true;
      continue;
    }
    if (a == "h" || a == "help") {
      error.clear();
      return false;
    }
    if (a != "config" && a != "c" && a != "assets") {
      error = "unknown option: -" + std::string(a);
      return false;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error = "option -" + std::string(a) + " needs a value";
        return false;
      }
      value = args[++i];
    }
    (a == "assets" ? o.assets : o.config) = std::string(value);
  }
  return true;
}

kh::Result<std::string> ReadStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kh::Error::New("main", "read standard input: ", std::strerror(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxDocument)
      return kh::Error::New("main", "configuration document larger than ", kMaxDocument, " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Options opt;
  std::string error;
  if (!Parse(args, opt, error)) {
    if (error.empty()) {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    std::fprintf(stderr, "keelhaven_core: %s\n%s", error.c_str(), kUsage.data());
    return 2;
  }
  // The asset directory is the instance's own setting, not a change of the process environment.
  auto env = std::make_shared<kh::platform::Environment>();
  if (!opt.assets.empty()) {
    env->values["vela.location.asset"] = opt.assets;
    env->values["vela.location.cert"] = opt.assets;
  }
  kh::platform::ScopedEnvironment scope(env);
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (auto r = kh::RegisterCoreModules(); !r.ok()) {
    std::fprintf(stderr, "keelhaven_core: %s\n", r.error().String().c_str());
    return 1;
  }
  auto doc = opt.config == "-" ? ReadStdin() : kh::platform::ReadFile(opt.config, kMaxDocument);
  if (!doc) {
    std::fprintf(stderr, "keelhaven_core: %s\n", doc.error().String().c_str());
    return 1;
  }

  if (opt.test) {
    auto config = kh::core::LoadConfig("json", *doc);
    if (!config) {
      std::printf("%s\n", config.error().String().c_str());
      return 1;
    }
    return 0;
  }

  auto instance = kh::core::StartInstance("json", *doc, env);
  if (!instance) {
    std::fprintf(stderr, "keelhaven_core: %s\n", instance.error().String().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  if (auto r = (*instance)->Close(); !r.ok()) {
    std::fprintf(stderr, "keelhaven_core: %s\n", r.error().String().c_str());
    return 1;
  }
  return 0;
}
