// LinuxBackend against the real keelhaven_daemon: the daemon runs in the client namespace of the
// engine's test network (engine_net_support.h) and the backend in this process speaks to its
// control socket. Runs as root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/engine/engine_net_support.h"
#include "client/engine/engine_test_support.h"
#include "client/engine/linux_backend.h"
#include "daemon/test_support.h"

namespace kh::client {
namespace {

using daemon::test::DaemonProcess;
using daemon::test::InNs;
using daemon::test::Sh;

void EnsureApp() {
  static int argc = 1;
  static char name[] = "client_engine_net_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

QString VlessDocument() { return QString::fromStdString(testing::EngineNetwork::VlessDocument()); }

QString Describe(const std::optional<Result<DaemonStatus>>& r) {
  if (!r) return "no answer";
  if (!*r) return "error: " + r->errorMessage();
  return QString("connected=%1 killSwitch=%2")
      .arg((*r)->connected ? "yes" : "no", (*r)->killSwitchEnabled ? "yes" : "no");
}

// Each case with the client's default route at metric 100 (DHCP) and 0 (static).
class LinuxBackendDaemonTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EnsureApp();
    net.emplace(GetParam());
    if (HasFailure()) return;
    ASSERT_TRUE(net->StartDaemon()) << net->DaemonLog();
    daemon = &*net->daemon;

    LinuxBackendOptions options;
    options.libraryPath = KH_STUB_VELA;  // the daemon commands need no real library
    options.socketPath = QString::fromStdString(daemon->socket());
    auto created = LinuxBackend::create(options);
    ASSERT_TRUE(created.ok()) << created.errorMessage().toStdString();
    backend = std::move(created).value();
  }

  QString Connect(const QString& document, bool killSwitch = false) {
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { backend->connect(document, killSwitch, c, std::move(d)); },
        60000));
  }
  QString SetKillSwitch(bool on) {
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { backend->setKillSwitch(on, c, std::move(d)); }));
  }
  QString Disconnect() {
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { backend->disconnect(c, std::move(d)); }));
  }
  QString IsConnected() {
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { backend->isConnected(c, std::move(d)); }));
  }
  QString Status() {
    return Describe(testing::awaitResult<DaemonStatus>(
        [&](QObject* c, EngineCallback<DaemonStatus> d) { backend->queryStatus(c, std::move(d)); }));
  }
  std::optional<Result<QList<QJsonObject>>> Observatory() {
    return testing::awaitResult<QList<QJsonObject>>(
        [&](QObject* c, EngineCallback<QList<QJsonObject>> d) {
          backend->getObservatoryStatus(c, std::move(d));
        });
  }
  std::string Log() const { return net ? net->DaemonLog() : std::string(); }

  std::optional<testing::EngineNetwork> net;
  DaemonProcess* daemon = nullptr;
  std::unique_ptr<LinuxBackend> backend;
};

TEST_P(LinuxBackendDaemonTest, ConnectsThroughTheVlessServerAndDisconnects) {
  EXPECT_EQ(Status().toStdString(), "connected=no killSwitch=no");
  EXPECT_EQ(IsConnected().toStdString(), "false");
  ASSERT_EQ(Connect(VlessDocument()).toStdString(), "true") << Log();
  EXPECT_EQ(Status().toStdString(), "connected=yes killSwitch=no");
  EXPECT_EQ(IsConnected().toStdString(), "true");
  // The service sees the VLESS server's address: the request went through the tunnel and the
  // server, not from the client's own address.
  EXPECT_EQ(Sh(InNs(net->net.client, "curl -sS --max-time 10 http://10.202.0.10:8080/ip")).out,
            "10.202.0.10")
      << Log() << net->ServerLog();

  EXPECT_EQ(SetKillSwitch(true).toStdString(), "true") << Log();
  EXPECT_EQ(Status().toStdString(), "connected=yes killSwitch=yes");
  EXPECT_EQ(SetKillSwitch(false).toStdString(), "true") << Log();
  auto observed = Observatory();  // the document has no observatory
  ASSERT_TRUE(observed && observed->ok());
  EXPECT_TRUE(observed->value().isEmpty());

  EXPECT_EQ(Disconnect().toStdString(), "true");
  EXPECT_EQ(Status().toStdString(), "connected=no killSwitch=no");
  EXPECT_EQ(Sh(InNs(net->net.client, "ip link show vela0 2>&1")).status == 0, false);
}

// The daemon's refusals reach the caller as its own messages; a direct document connects.
TEST_P(LinuxBackendDaemonTest, RefusalsCarryTheDaemonsMessage) {
  const QString refused = Connect("{\"outbounds\": [");
  EXPECT_TRUE(refused.startsWith("error: parse config: ")) << refused.toStdString();
  EXPECT_EQ(SetKillSwitch(true).toStdString(), "error: kill switch requires an active connection");
  EXPECT_EQ(SetKillSwitch(false).toStdString(), "true");
  const QString direct = R"({"inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0"}}],
                             "outbounds": [{"protocol": "freedom", "tag": "direct"}]})";
  ASSERT_EQ(Connect(direct, true).toStdString(), "true") << Log();
  EXPECT_EQ(Status().toStdString(), "connected=yes killSwitch=yes");
  EXPECT_EQ(Sh(InNs(net->net.client, "curl -sS --max-time 10 http://10.202.0.10:8080/ip")).out, "10.201.0.1");
  EXPECT_EQ(Disconnect().toStdString(), "true");
}

// Once the daemon has stopped: status is "not connected", disconnect has nothing to stop, and a
// connect names the socket and the group.
TEST_P(LinuxBackendDaemonTest, StoppedDaemonIsUnreachable) {
  ASSERT_EQ(daemon->Stop(SIGTERM), 0);
  EXPECT_EQ(IsConnected().toStdString(), "false");
  EXPECT_EQ(Disconnect().toStdString(), "true");
  const QString got = Connect(VlessDocument());
  const QString prefix =
      "error: " + daemonUnreachableMessage(QString::fromStdString(daemon->socket()), QString());
  EXPECT_TRUE(got.startsWith(prefix) && got.size() > prefix.size()) << got.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Metric, LinuxBackendDaemonTest, ::testing::Values(100, 0));

}  // namespace
}  // namespace kh::client
