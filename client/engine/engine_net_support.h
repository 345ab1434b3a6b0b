// The network of the engine's namespace tests: three namespaces (client, a router that owns
// none of the service addresses, the remote network), a desktop firewall in the client that
// drops new incoming connections, and in the remote network the daemon tests' HTTP service on
// 10.202.0.10:8080 and the project's VLESS test server on 10.202.0.10:443 without a security
// layer. Runs as root.
#pragma once

#include <optional>
#include <string>

#include "daemon/test_support.h"

namespace kh::client::testing {

using daemon::test::Background;
using daemon::test::DaemonProcess;
using daemon::test::TempDir;
using daemon::test::ThreeHosts;

inline constexpr char kVlessUser[] = "5a0e6c2e-3f57-4c0b-9d1c-2b7f4e8a9c31";

class EngineNetwork {
 public:
  // The client's default route at `default_metric`. Fails the calling test when a service does
  // not come up.
  explicit EngineNetwork(int default_metric);

  // Starts keelhaven_daemon in the client namespace; false when it did not come up.
  bool StartDaemon();

  // The VLESS server's document as the client sends it, with keys in mixed case as hand-written
  // documents have them (the core reads them in any case); `port` 443 is the server, another
  // port has nothing listening.
  static std::string VlessDocument(int port = 443);
  // The same server as a share link.
  static std::string VlessLink(int port = 443);

  std::string ServerLog() const;
  std::string DaemonLog() const;

  TempDir dir;
  ThreeHosts net;
  std::optional<Background> services, server;
  std::optional<DaemonProcess> daemon;  // stopped before the namespaces go
};

// Polls a shell condition for up to 10 s.
bool WaitFor(const std::string& condition);

}  // namespace kh::client::testing
