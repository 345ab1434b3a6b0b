/*
 * Builds the network that the engine's tests run in. Constructing an EngineNetwork loads the
 * client's firewall, starts the HTTP service and the VLESS server in the remote namespace, and
 * polls their output until both report ready. The daemon starts separately, through StartDaemon,
 * and the files written here share the fixture's one temporary directory.
 */
#include "client/engine/engine_net_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace kh::client::testing {

using daemon::test::InNs;
using daemon::test::Sh;

// Reruns the command until it exits with 0: 200 tries with 50 ms pauses make 10 s, and the
// commands' own run time comes on top.
bool WaitFor(const std::string& condition) {
  for (int i = 0; i < 200; ++i) {
    if (Sh(condition).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

EngineNetwork::EngineNetwork(int default_metric) : net(default_metric) {
  const std::string d = dir.path();
  {
    // The inner block closes the stream, so the rules are on disk before nft reads them; the
    // server's configuration below is scoped for the same reason.
    std::ofstream rules(d + "/desktop.nft");
    rules << "table inet desktop {\n  chain input {\n"
             "    type filter hook input priority 0; policy drop;\n"
             "    ct state established,related accept\n    iif lo accept\n  }\n}\n";
  }
  auto firewall = Sh(InNs(net.client, "nft -f " + d + "/desktop.nft"));
  EXPECT_EQ(firewall.status, 0) << firewall.out;
  services.emplace(net.remote, "exec python3 " KH_DAEMON_TESTDATA "/remote_services.py > " + d +
                                   "/services.log 2>&1");
  {
    std::ofstream config(d + "/server.json");
    config << R"({"listen": "0.0.0.0", "port": 443, "threads": 1, "verbose": true, "users": [")"
           << kVlessUser << R"("], "security": "none"})";
  }
  // Standard output goes to server.out, which the readiness check greps, and standard error to
  // server.log, which ServerLog returns.
  server.emplace(net.remote, "exec " KH_TEST_SERVER_BINARY " --config " + d + "/server.json > " +
                                 d + "/server.out 2> " + d + "/server.log");
  EXPECT_TRUE(WaitFor("grep -q ready " + d + "/services.log"));
  EXPECT_TRUE(WaitFor("grep -q listening " + d + "/server.out")) << ServerLog();
}

bool EngineNetwork::StartDaemon() {
  // Calling this again destroys the earlier daemon object before the new one is built.
  daemon.emplace(net.client, dir);
  return daemon->WaitReady();
}

std::string EngineNetwork::VlessDocument(int port) {
  return R"({
    "log": {"loglevel": "warning"},
    "Inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
    "OutBounds": [
      {"protocol": "vless", "tag": "proxy",
       "settings": {"vnext": [{"address": "10.202.0.10", "port": )" +
         std::to_string(port) + R"(,
                               "users": [{"id": ")" + kVlessUser + R"(", "encryption": "none"}]}]},
       "StreamSettings": {"network": "tcp", "security": "none"}},
      {"protocol": "freedom", "tag": "direct"}]
  })";
}

std::string EngineNetwork::VlessLink(int port) {
  return std::string("vless://") + kVlessUser + "@10.202.0.10:" + std::to_string(port) +
         "?type=tcp&security=none&encryption=none#probe";
}

std::string EngineNetwork::ServerLog() const { return Sh("cat " + dir.path() + "/server.log").out; }

std::string EngineNetwork::DaemonLog() const { return daemon ? daemon->Log() : std::string(); }

}  // namespace kh::client::testing
