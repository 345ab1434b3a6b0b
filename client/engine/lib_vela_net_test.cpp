// Latency measurements through the real libVela.so, made from the client namespace of the
// engine's test network (engine_net_support.h) by kh_engine_probe, as the client makes them:
// the document with a local SOCKS inbound in a private 0600 file, the library's short-lived core
// fetching the probe URL through the server. Runs as root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "client/engine/engine_net_support.h"
#include "daemon/test_support.h"

namespace kh::client {
namespace {

using daemon::test::InNs;
using daemon::test::Sh;
using daemon::test::TempDir;
using testing::EngineNetwork;

// The probe URL: the HTTP service behind the VLESS server.
constexpr char kProbeUrl[] = "http://10.202.0.10:8080/";

class LibVelaMeasurementTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    net.emplace(GetParam());
  }

  // kh_engine_probe's answer for `config` (a document or a share link), with the runtime
  // directory `runtime`.
  std::string Measure(const std::string& config) {
    const std::string file = net->dir.path() + "/config.txt";
    {
      std::ofstream out(file);
      out << config;
    }
    auto r = Sh(InNs(net->net.client, "env XDG_RUNTIME_DIR=" + runtime.path() + " " KH_ENGINE_PROBE
                                      " " KH_LIBVELA " " + std::string(kProbeUrl) + " " + file));
    EXPECT_EQ(r.status, 0) << r.out;
    while (!r.out.empty() && (r.out.back() == '\n')) r.out.pop_back();
    const size_t last = r.out.rfind('\n');  // the core may log lines before the answer
    return last == std::string::npos ? r.out : r.out.substr(last + 1);
  }

  static bool IsLatency(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  }
  std::string RuntimeEntries() const { return Sh("ls -A " + runtime.path()).out; }

  TempDir runtime;
  std::optional<EngineNetwork> net;
};

TEST_P(LibVelaMeasurementTest, MeasuresTheServerFromADocumentAndFromAShareLink) {
  std::string ms = Measure(EngineNetwork::VlessDocument());
  EXPECT_TRUE(IsLatency(ms)) << ms << net->ServerLog();
  ms = Measure(EngineNetwork::VlessLink());
  EXPECT_TRUE(IsLatency(ms)) << ms << net->ServerLog();
  // The server carried the probes to the HTTP service.
  EXPECT_NE(net->ServerLog().find("10.202.0.10:8080"), std::string::npos) << net->ServerLog();
  EXPECT_EQ(RuntimeEntries(), "");
}

TEST_P(LibVelaMeasurementTest, ServerWithoutListenerFailsAndLeavesNoFile) {
  const std::string got = Measure(EngineNetwork::VlessDocument(444));
  EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  EXPECT_EQ(RuntimeEntries(), "");
}

// With the tunnel up the probe is bound to the physical interface and still reaches the server.
TEST_P(LibVelaMeasurementTest, MeasuresWhileTheTunnelIsUp) {
  ASSERT_TRUE(net->StartDaemon()) << net->DaemonLog();
  ASSERT_EQ(daemon::test::Ask(net->daemon->socket(),
                              daemon::test::ConnectLine(EngineNetwork::VlessDocument())),
            R"({"status":"connected","connected":true})")
      << net->DaemonLog();
  const std::string ms = Measure(EngineNetwork::VlessLink());
  EXPECT_TRUE(IsLatency(ms)) << ms << net->ServerLog() << net->DaemonLog();
  EXPECT_EQ(RuntimeEntries(), "");
}

INSTANTIATE_TEST_SUITE_P(Metric, LibVelaMeasurementTest, ::testing::Values(100, 0));

}  // namespace
}  // namespace kh::client
