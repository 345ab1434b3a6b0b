// LinuxBackend against the real keelhaven_daemon: the daemon runs in the client namespace of
// three (client, a router that owns none of the service addresses, the remote network), the
// project's VLESS test server and an HTTP service run in the remote one, and the backend in this
// process speaks to the daemon's control socket. The client namespace drops new incoming
// connections, as a desktop firewall does. Runs as root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "client/engine/engine_test_support.h"
#include "client/engine/linux_backend.h"
#include "daemon/test_support.h"

namespace kh::client {
namespace {

using daemon::test::Background;
using daemon::test::DaemonProcess;
using daemon::test::InNs;
using daemon::test::Sh;
using daemon::test::TempDir;
using daemon::test::ThreeHosts;

constexpr char kUser[] = "5a0e6c2e-3f57-4c0b-9d1c-2b7f4e8a9c31";

void EnsureApp() {
  static int argc = 1;
  static char name[] = "client_engine_net_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

// The client's document for the VLESS test server without a security layer, with the keys in
// the mixed case that hand-written documents have (the core reads them in any case).
QString VlessDocument() {
  return QStringLiteral(R"({
    "log": {"loglevel": "warning"},
    "Inbounds": [{"port": 0, "protocol": "tun", "settings": {"name": "vela0", "MTU": 1500}}],
    "OutBounds": [
      {"protocol": "vless", "tag": "proxy",
       "settings": {"vnext": [{"address": "10.202.0.10", "port": 443,
                               "users": [{"id": "%1", "encryption": "none"}]}]},
       "StreamSettings": {"network": "tcp", "security": "none"}},
      {"protocol": "freedom", "tag": "direct"}]
  })")
      .arg(QLatin1String(kUser));
}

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
    const std::string d = dir.path();
    // A desktop's firewall: nothing new comes in, answers to its own connections do.
    {
      std::ofstream rules(d + "/desktop.nft");
      rules << "table inet desktop {\n  chain input {\n"
               "    type filter hook input priority 0; policy drop;\n"
               "    ct state established,related accept\n    iif lo accept\n  }\n}\n";
    }
    auto firewall = Sh(InNs(net->client, "nft -f " + d + "/desktop.nft"));
    ASSERT_EQ(firewall.status, 0) << firewall.out;
    services.emplace(net->remote, "exec python3 " KH_DAEMON_TESTDATA "/remote_services.py > " + d +
                                      "/services.log 2>&1");
    Sh("printf '%s' '{\"listen\": \"0.0.0.0\", \"port\": 443, \"threads\": 1, \"users\": [\"" +
       std::string(kUser) + "\"], \"security\": \"none\"}' > " + d + "/server.json");
    server.emplace(net->remote, "exec " KH_TEST_SERVER_BINARY " --config " + d + "/server.json > " +
                                    d + "/server.out 2> " + d + "/server.log");
    ASSERT_TRUE(WaitFor("grep -q ready " + d + "/services.log"));
    ASSERT_TRUE(WaitFor("grep -q listening " + d + "/server.out")) << Sh("cat " + d + "/server.log").out;
    daemon.emplace(net->client, dir);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();

    LinuxBackendOptions options;
    options.libraryPath = KH_STUB_VELA;  // the daemon commands need no real library
    options.socketPath = QString::fromStdString(daemon->socket());
    auto created = LinuxBackend::create(options);
    ASSERT_TRUE(created.ok()) << created.errorMessage().toStdString();
    backend = std::move(created).value();
  }

  static bool WaitFor(const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
      if (Sh(condition).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
  std::string Log() const { return daemon ? daemon->Log() : std::string(); }

  TempDir dir;
  std::optional<ThreeHosts> net;
  std::optional<Background> services, server;
  std::optional<DaemonProcess> daemon;  // stopped before the namespaces go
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
  EXPECT_EQ(Sh(InNs(net->client, "curl -sS --max-time 10 http://10.202.0.10:8080/ip")).out,
            "10.202.0.10")
      << Log() << Sh("cat " + dir.path() + "/server.log").out;

  EXPECT_EQ(SetKillSwitch(true).toStdString(), "true") << Log();
  EXPECT_EQ(Status().toStdString(), "connected=yes killSwitch=yes");
  EXPECT_EQ(SetKillSwitch(false).toStdString(), "true") << Log();
  auto observed = Observatory();  // the document has no observatory
  ASSERT_TRUE(observed && observed->ok());
  EXPECT_TRUE(observed->value().isEmpty());

  EXPECT_EQ(Disconnect().toStdString(), "true");
  EXPECT_EQ(Status().toStdString(), "connected=no killSwitch=no");
  EXPECT_EQ(Sh(InNs(net->client, "ip link show vela0 2>&1")).status == 0, false);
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
  EXPECT_EQ(Sh(InNs(net->client, "curl -sS --max-time 10 http://10.202.0.10:8080/ip")).out, "10.201.0.1");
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
