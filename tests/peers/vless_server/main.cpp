// keelhaven_test_server: see server.h. Runs until SIGTERM or SIGINT, then prints its counters.
#include <signal.h>

#include <cstdio>

#include <fmt/format.h>

#include "tests/peers/vless_server/server.h"

// The exit status tells the stages apart: 2 for arguments or a configuration that do not parse, 1
// for a server that cannot start, 0 after a signalled stop.
int main(int argc, char** argv) {
  using namespace kh::peers::vless_server;
  auto options = ParseArgs(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.error().String().c_str(), Usage().c_str());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the threads start, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto server = Server::Start(std::move(*options));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().String().c_str());
    return 1;
  }
  std::printf("listening on port %u\n", (*server)->port());
  // A stdout that is a pipe is fully buffered, so without the flush a parent process waiting for
  // the port line would not see it while the server runs.
  std::fflush(stdout);
  int signo = 0;
  sigwait(&stop, &signo);
  (*server)->Stop();
  // Read after Stop() has joined the threads, so no connection changes the numbers while they are
  // printed.
  const Counters& c = (*server)->counters();
  std::printf("%s", fmt::format("accepted {} rejected {} forwarded {} tcp {} udp {} xudp {} vision {} "
                                "direct_uplink {} direct_downlink {} spliced_bytes {}\n",
                                c.accepted.load(), c.rejected.load(), c.forwarded.load(), c.tcp.load(), c.udp.load(),
                                c.xudp.load(), c.vision.load(), c.direct_uplink.load(), c.direct_downlink.load(),
                                c.spliced_bytes.load())
                        .c_str());
  return 0;
}
