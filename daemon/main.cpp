// keelhaven_daemon: the privileged half of Keelhaven. Serves the control socket; see
// daemon/server.h.
#include <cstdio>
#include <string_view>
#include <vector>

#include "daemon/firewall.h"
#include "daemon/log.h"
#include "daemon/options.h"
#include "daemon/register.h"
#include "daemon/server.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = kh::daemon::ParseOptions("keelhaven_daemon", args);
  if (auto* exit = std::get_if<kh::daemon::OptionsExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    return exit->status;
  }
  if (auto r = kh::daemon::RegisterCore(); !r.ok()) {
    kh::daemon::Logf("register core components: {}", r.error().String());
    return 1;
  }
  // Rules that a daemon which died while connected left in the host firewall.
  if (auto r = kh::daemon::firewall::Close(); !r.ok())
    kh::daemon::Logf("warning: failed to remove firewall rules: {}", r.error().String());
  return kh::daemon::Run(std::get<kh::daemon::Options>(parsed));
}
