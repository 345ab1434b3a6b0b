/*
 * Exercises the engine against a stub library and a fake daemon socket, so neither a real library
 * nor a running daemon is involved. The first test keeps one engine across a failed and a later
 * successful library load, the second follows link conversion and latency measurement through the
 * stub, and the third checks how the environment file shapes the backend options. Temporary
 * directories hold the files the tests write, and awaitResult turns each callback into a value
 * that can be compared.
 */
#include "client/engine/vpnclient_libvela_engine.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include "client/engine/engine_test_support.h"
#include "client/services/config_service.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

using testing::awaitResult;
using testing::describe;

}  // namespace

class VpnclientLibvelaEngineTest : public QObject {
  Q_OBJECT

 private slots:
  // Without the library every operation that needs it fails with the loader's message; once
  // the library is in place the next operation opens it.
  void missingLibraryThenInstalled() {
    // The lib subdirectory is not created yet, so this path leads nowhere during the first half of
    // the test.
    QTemporaryDir dir;
    const QString lib = dir.filePath("lib/libVela.so");
    // The daemon gives the same connected reply to whatever it is asked, so the errors expected
    // below come from the library and not from the socket.
    testing::FakeDaemon daemon(dir.filePath("daemon.sock"), [](const QByteArray&) {
      return QByteArray(R"({"status":"ok","connected":true})" "\n");
    });
    LinuxBackendOptions options;
    options.libraryPath = lib;
    options.socketPath = dir.filePath("daemon.sock");
    VpnclientLibvelaEngine engine(options);

    const QString got = describe(awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { engine.isConnected(c, std::move(d)); }));
    QVERIFY2(got.startsWith("error: ") && got.contains(lib), qPrintable(got));
    auto version = awaitResult<QString>(
        [&](QObject* c, EngineCallback<QString> d) { engine.getVersion(c, std::move(d)); });
    QVERIFY(version && !version->ok() && version->errorMessage().contains(lib));
    auto ping = awaitResult<int>(
        [&](QObject* c, EngineCallback<int> d) { engine.pingServer("{}", c, std::move(d)); });
    QVERIFY(ping && !ping->ok());
    // Asking for permission needs no library.
    QCOMPARE(describe(awaitResult<bool>([&](QObject* c, EngineCallback<bool> d) {
               engine.requestPermission(c, std::move(d));
             })),
             "true");

    // QFile::copy does not create directories, so lib has to exist first. The engine is the same
    // object that failed above, which shows that a failed load is not remembered.
    QVERIFY(QDir(dir.path()).mkdir("lib"));
    QVERIFY(QFile::copy(KH_STUB_VELA, lib));
    QCOMPARE(describe(awaitResult<bool>(
                 [&](QObject* c, EngineCallback<bool> d) { engine.isConnected(c, std::move(d)); })),
             "true");
    version = awaitResult<QString>(
        [&](QObject* c, EngineCallback<QString> d) { engine.getVersion(c, std::move(d)); });
    QCOMPARE(version->value(), "stub-vela 1.0");
  }

  void conversionAndMeasurement() {
    QTemporaryDir runtime;
    LinuxBackendOptions options;
    options.libraryPath = KH_STUB_VELA;
    options.probeDocumentDir = runtime.path();
    // The report lies in the same directory as the probe documents, so one listing at the end
    // covers both.
    options.probeUrl = "file://" + runtime.filePath("report");
    // A fixed routing line replaces the output of a real program, which keeps the result
    // independent of the machine's own network.
    options.runProgram = [](const QString&, const QStringList&) {
      return std::optional<QString>("default via 10.201.0.2 dev c0\n");
    };
    VpnclientLibvelaEngine engine(options);

    auto converted = awaitResult<QJsonObject>([&](QObject* c, EngineCallback<QJsonObject> d) {
      engine.convertShareLinkToOutboundConfig("vless://a@b:1#x", c, std::move(d));
    });
    QVERIFY(converted && converted->ok());
    // The stub puts the link into the tag of the first outbound, so equality shows that the link
    // went in unchanged and the JSON text was parsed back.
    QCOMPARE((*converted)->value("outbounds").toArray().at(0)["tag"].toString(), "vless://a@b:1#x");
    auto refused = awaitResult<QJsonObject>([&](QObject* c, EngineCallback<QJsonObject> d) {
      engine.convertShareLinkToOutboundConfig("stub://fail", c, std::move(d));
    });
    QCOMPARE(refused->errorMessage(), "stub: cannot convert this link");

    auto ping = awaitResult<int>([&](QObject* c, EngineCallback<int> d) {
      engine.pingServer("vless://a@b:1#x", c, std::move(d));
    });
    QCOMPARE(ping->value(), 42);
    ping = awaitResult<int>([&](QObject* c, EngineCallback<int> d) {
      engine.pingServer("stub://fail", c, std::move(d));
    });
    // A failed measurement is a successful result holding -1, unlike the missing library above,
    // where the result itself is an error.
    QCOMPARE(ping->value(), -1);
    // Just the report may remain: a probe document left behind would show up in this list.
    QCOMPARE(QDir(runtime.path()).entryList(QDir::Files), QStringList({"report"}));
  }

  // The probe URL is a setting of the environment file, with a public default.
  void probeUrlSetting() {
    QTemporaryDir dir;
    const QString env = dir.filePath(".env");
    {
      ConfigService config(env, [](const QString&) {});
      config.initialize();
      // No environment file has been written at this point, so the default URL must survive.
      QCOMPARE(engineOptionsFromConfig(config).probeUrl, QString(kDefaultLatencyProbeUrl));
    }
    QFile f(env);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The spaces around the equals sign must not end up in the URL compared below.
    f.write("LATENCY_PROBE_URL = http://127.0.0.1:8080/generate_204\n");
    f.close();
    ConfigService config(env, [](const QString&) {});
    config.initialize();
    const LinuxBackendOptions options = engineOptionsFromConfig(config);
    QCOMPARE(options.probeUrl, "http://127.0.0.1:8080/generate_204");
    QCOMPARE(options.socketPath, "/run/keelhaven/daemon.sock");
    QVERIFY(options.libraryPath.isEmpty());  // resolved beside the program when opened
  }
};

KH_CLIENT_TEST(VpnclientLibvelaEngineTest);

}  // namespace kh::client

#include "vpnclient_libvela_engine_test.moc"
