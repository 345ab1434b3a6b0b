/*
 * Checks the rewriting of outbounds, the reading of route output, the running of programs and the
 * choice of library directory. The first two are table-driven and work on texts alone. The
 * interface lookup gets a fake runner that records its call, while the real runner is tried with
 * small shell commands. The directory rule is tested on a temporary directory whose content
 * changes during the test.
 */
#include "client/engine/route_binding.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "client/engine/linux_paths.h"
#include "client/testing/optional_text.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

// Text that does not parse gives an empty object, so a mistake in both texts of a row could go
// unnoticed; keep them valid JSON.
QJsonObject Json(const char* text) { return QJsonDocument::fromJson(text).object(); }

}  // namespace

class RouteBindingTest : public QObject {
  Q_OBJECT

 private slots:
  void inject_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("expected");
    // Neither "streamSettings" nor "sockopt" exists here, so both must be created. The name "eth0"
    // in the expected texts is the one inject() passes in.
    QTest::newRow("settings created")
        << R"({"outbounds":[{"protocol":"freedom"}]})"
        << R"({"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"interface":"eth0"}}}]})";
    QTest::newRow("earlier interface replaced, other options kept")
        << R"({"outbounds":[{"streamSettings":{"network":"raw","sockopt":{"mark":7,"interface":"vela0"}}}]})"
        << R"({"outbounds":[{"streamSettings":{"network":"raw","sockopt":{"mark":7,"interface":"eth0"}}}]})";
    // The core reads these keys in any case: the interface goes where it will be read, and an
    // earlier "Interface" does not survive beside the new one.
    QTest::newRow("mixed-case keys")
        << R"({"OutBounds":[{"StreamSettings":{"SockOpt":{"Interface":"wlan9"}}}]})"
        << R"({"OutBounds":[{"StreamSettings":{"SockOpt":{"interface":"eth0"}}}]})";
    // A null cannot hold members, so an object takes its place, while the sibling "tag" survives.
    QTest::newRow("stream settings that are not an object")
        << R"({"outbounds":[{"streamSettings":null,"tag":"a"}]})"
        << R"({"outbounds":[{"streamSettings":{"sockopt":{"interface":"eth0"}},"tag":"a"}]})";
    // The number and the string keep their positions, so the array's order and length do not
    // change.
    QTest::newRow("elements that are not objects are left")
        << R"({"outbounds":[1,"x",{"tag":"b"}]})"
        << R"({"outbounds":[1,"x",{"streamSettings":{"sockopt":{"interface":"eth0"}},"tag":"b"}]})";
    QTest::newRow("no outbounds") << R"({"inbounds":[]})" << R"({"inbounds":[]})";
    QTest::newRow("outbounds not an array") << R"({"outbounds":{}})" << R"({"outbounds":{}})";
  }
  void inject() {
    QFETCH(QString, document);
    QFETCH(QString, expected);
    QJsonObject doc = Json(document.toUtf8());
    injectSockoptInterface(doc, QStringLiteral("eth0"));
    // Parsed objects are compared, so spacing and member order in the table texts do not matter.
    QCOMPARE(doc, Json(expected.toUtf8()));
  }

  void parseRoutes_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("device");
    QTest::newRow("tunnel first, physical second")
        << "default dev vela0 scope link \ndefault via 192.168.1.1 dev enp3s0 proto dhcp metric 100 \n"
        << "enp3s0";
    QTest::newRow("one physical route") << "default via 10.201.0.2 dev c0 \n" << "c0";
    // The order of the lines decides, not the metric: wlan0 with 600 is chosen before eth0 with
    // 100.
    QTest::newRow("first physical of several")
        << "default via 10.0.0.1 dev wlan0 metric 600\ndefault via 10.1.0.1 dev eth0 metric 100\n"
        << "wlan0";
    // A null QString in the device column stands for an absent result; parseRoutes() converts it
    // before comparing.
    QTest::newRow("only the tunnel") << "default dev vela0 scope link\n" << QString();
    QTest::newRow("no default route") << "" << QString();
    // The first line must be passed over as a whole; if "nodev x" matched, the result would be "x"
    // instead of "br-lan".
    QTest::newRow("a word that merely ends in dev")
        << "default via 10.0.0.1 nodev x\ndefault via 10.0.0.1 dev br-lan\n" << "br-lan";
    QTest::newRow("blackhole without a device") << "blackhole default\n" << QString();
  }
  void parseRoutes() {
    QFETCH(QString, output);
    QFETCH(QString, device);
    QCOMPARE(parsePhysicalInterfaceFromRouteOutput(output), testing::optionalOf(device));
  }

  void findInterfaceRunsIp() {
    QStringList call;
    // The fake runner records the program and its arguments and answers with the tunnel's route
    // first, so the result also shows that the output went through the parser.
    auto physical = findPhysicalDefaultInterface([&call](const QString& program,
                                                         const QStringList& args) {
      call = QStringList{program} + args;
      return std::optional<QString>("default dev vela0\ndefault via 10.0.0.1 dev eth1\n");
    });
    QCOMPARE(call, QStringList({"ip", "-o", "route", "show", "default"}));
    QCOMPARE(physical, std::optional<QString>("eth1"));
    // A failing "ip" gives no interface rather than a guess.
    QCOMPARE(findPhysicalDefaultInterface([](const QString&, const QStringList&) {
               return std::optional<QString>();
             }),
             std::optional<QString>());
  }

  void systemRunnerReportsExitStatus() {
    const ProgramRunner run = systemProgramRunner();
    QCOMPARE(run("sh", {"-c", "printf 'dev x'"}), std::optional<QString>("dev x"));
    // The program does print "out", but a status other than 0 discards the output.
    QCOMPARE(run("sh", {"-c", "echo out; exit 3"}), std::optional<QString>());
    // This program cannot be started at all, which is reported in the same way as a failed one.
    QCOMPARE(run("/nonexistent/program", {}), std::optional<QString>());
  }

  void libraryDirectory() {
    QTemporaryDir bundle;
    QVERIFY(bundle.isValid());
    // Must come before the mkdir below: without "lib" the directory itself is the answer, and the
    // same call gives another result once "lib" exists.
    QCOMPARE(bundleLibDirFor(bundle.path()), bundle.path());
    QVERIFY(QDir(bundle.path()).mkdir("lib"));
    QCOMPARE(bundleLibDirFor(bundle.path()), bundle.path() + "/lib");
    // The running test program has no "lib" beside it unless the build put one there.
    QVERIFY(libVelaSoPath().endsWith("/libVela.so"));
    // Holds for either layout, so the test does not depend on where the build put the program.
    QVERIFY(QDir::isAbsolutePath(libVelaSoPath()));
  }
};

KH_CLIENT_TEST(RouteBindingTest);

}  // namespace kh::client

#include "route_binding_test.moc"
