/*
 * Checks the connect panel at two levels. The table tests fill a PanelInputs by hand and compare
 * the PanelView that connectPanelView derives from it, with no backend involved. The later tests
 * drive a ConnectPanelModel over a fake backend, reading the outcome from the fake's call log,
 * from signal spies and from the model's own properties. Those tests build their objects afresh,
 * so no state passes from one to the next.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

#include "client/app/connect_panel.h"
#include "client/app/tests/fake_home_backend.h"
#include "client/l10n/localizer.h"
#include "client/models/preference_store.h"
#include "client/providers/locale_provider.h"

namespace kh::client {
namespace {

using test::FakeHomeBackend;

// The config is the same for every server, since the tests here tell servers apart only by id,
// name, flag and ping.
Server serverWith(QString id, QString name, QString flag, int pingMs) {
  Server s;
  s.id = std::move(id);
  s.displayName = std::move(name);
  s.flagCode = std::move(flag);
  s.pingMs = pingMs;
  s.config = QStringLiteral("vless://u@example.invalid:443");
  return s;
}

}  // namespace

class ConnectPanelTest : public QObject {
  Q_OBJECT

 private slots:
  // The status travels as a name because the row is fetched as a QString and turned into the enum
  // in the test body.
  void statusButtonAndStatistics_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("disconnecting");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QStringList>("statistics");
    const QStringList idle{"0 MB/s", "0 MB/s", "0 ms"};
    const QStringList measured{"2.5 MB/s", "0 MB/s", "87 ms"};
    // Disconnecting wins over every status; only a connected tunnel shows measured figures.
    QTest::newRow("disconnected") << "disconnected" << false << "Disconnected" << false << idle;
    // An active button does not imply figures: while connecting, the button is active but the
    // inputs of 2'500'000 B/s and 87 ms still read as zeros.
    QTest::newRow("connecting") << "connecting" << false << "Connecting…" << true << idle;
    QTest::newRow("connected") << "connected" << false << "Connected" << true << measured;
    QTest::newRow("error") << "error" << false << "Connection error" << false << idle;
    // The status stays "connected" while the flag is set, so label and figures part ways: the text
    // changes to "Disconnecting…" but the measured values remain.
    QTest::newRow("disconnecting") << "connected" << true << "Disconnecting…" << true << measured;
  }
  void statusButtonAndStatistics() {
    QFETCH(QString, status);
    QFETCH(bool, disconnecting);
    QFETCH(QString, label);
    QFETCH(bool, active);
    QFETCH(QStringList, statistics);
    PanelInputs in;
    // The result is dereferenced unchecked, so a row must name an existing ConnectionStatus.
    in.status = *fromName<ConnectionStatus>(status);
    in.isDisconnecting = disconnecting;
    // Rates are shown in decimal megabytes: 2'500'000 / 1'000'000 gives "2.5 MB/s", and the zero
    // upload gives "0 MB/s" without a decimal.
    in.downloadBytesPerSecond = 2'500'000;
    in.uploadBytesPerSecond = 0;
    in.selectedServer = serverWith("a", "Berlin", "DE", 87);
    const AppLocalizationsEn en;
    const PanelView v = connectPanelView(in, en);
    QCOMPARE(en.text(v.statusText), label);
    QCOMPARE(v.buttonActive, active);
    QCOMPARE(QStringList({v.downloadText, v.uploadText, v.latencyText}), statistics);
  }

  // The latency is the observatory's delay when it has an alive outbound, else the selected
  // server's last measurement; a figure without a measurement is a dash, never invented.
  void latencyAndRatesWhileConnected() {
    PanelInputs in;
    in.status = ConnectionStatus::connected;
    const AppLocalizationsEn en;
    // Neither rates nor a server are set here, so unset inputs must give dashes, unlike a measured
    // rate of 0, which reads "0 MB/s".
    PanelView v = connectPanelView(in, en);
    QCOMPARE(QStringList({v.downloadText, v.uploadText, v.latencyText}),
             QStringList({"—", "—", "—"}));
    // kMeasurementFailed is a marker stored in the ping field, so it must not be printed as a
    // number of milliseconds.
    in.selectedServer = serverWith("a", "Berlin", "DE", Server::kMeasurementFailed);
    QCOMPARE(connectPanelView(in, en).latencyText, "—");
    in.selectedServer->pingMs = 120;
    QCOMPARE(connectPanelView(in, en).latencyText, "120 ms");
    // The server's 120 ms is still set, which proves that the backend's 41 ms takes precedence
    // over it.
    in.activeBackend = QJsonObject{{"outboundTag", "proxy-2"}, {"delayMs", 41}};
    QCOMPARE(connectPanelView(in, en).latencyText, "41 ms");
    // 12'345'678 B/s is 12.345678 MB/s, shown with one decimal.
    in.downloadBytesPerSecond = 12'345'678;
    QCOMPARE(connectPanelView(in, en).downloadText, "12.3 MB/s");
  }

  void backendLineAndWarnings_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QJsonObject>("backend");
    QTest::addColumn<QString>("connectivity");
    QTest::addColumn<QString>("dns");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("backendLine");
    QTest::addColumn<bool>("connectivityWarning");
    QTest::addColumn<QString>("dnsWarning");
    QTest::addColumn<bool>("spoofing");
    // An empty object marks a row without a backend; the test body then leaves activeBackend unset
    // instead of passing the empty object on.
    const QJsonObject none;
    const QJsonObject proxy{{"outboundTag", "proxy-1"}, {"delayMs", 35}};
    // Alive but with neither tag nor delay: the line is still shown, with "?" for the tag and 0
    // for the delay.
    const QJsonObject bare{{"alive", true}};
    QTest::newRow("healthy connect") << "connected" << none << "ok" << "healthy" << "ok" << "" << false << "" << false;
    QTest::newRow("backend known") << "connected" << proxy << "ok" << "healthy" << "ok" << "Backend: proxy-1 · 35 ms" << false << "" << false;
    QTest::newRow("backend without tag or delay") << "connected" << bare << "" << "" << "" << "Backend: ? · 0 ms" << false << "" << false;
    QTest::newRow("slow DNS") << "connected" << none << "ok" << "slow" << "ok" << "" << false << "DNS resolution through this server is slow" << false;
    // A failed DNS check has its own text, different from the one for a slow check, and the three
    // warnings can be shown together.
    QTest::newRow("every warning") << "connected" << proxy << "failed" << "failed" << "certificateInvalid" << "Backend: proxy-1 · 35 ms" << true << "DNS isn't resolving through this server" << true;
    QTest::newRow("unreachable certificate is no warning") << "connected" << none << "ok" << "healthy" << "unreachable" << "" << false << "" << false;
    // Check results of the last connection stay stored; without a tunnel nothing is shown.
    QTest::newRow("disconnected hides all") << "disconnected" << proxy << "failed" << "failed" << "certificateInvalid" << "" << false << "" << false;
  }
  void backendLineAndWarnings() {
    QFETCH(QString, status);
    QFETCH(QJsonObject, backend);
    QFETCH(QString, connectivity);
    QFETCH(QString, dns);
    QFETCH(QString, cert);
    QFETCH(QString, backendLine);
    QFETCH(bool, connectivityWarning);
    QFETCH(QString, dnsWarning);
    QFETCH(bool, spoofing);
    PanelInputs in;
    in.status = *fromName<ConnectionStatus>(status);
    if (!backend.isEmpty()) in.activeBackend = backend;
    // These three results are assigned without being dereferenced, unlike the status, so a row may
    // leave a check without a result.
    in.connectivity = fromName<ConnectivityStatus>(connectivity);
    in.dnsHealth = fromName<DnsHealthStatus>(dns);
    in.dnsCertificate = fromName<DnsCertCheckResult>(cert);
    const AppLocalizationsEn en;
    const PanelView v = connectPanelView(in, en);
    QCOMPARE(v.backendLine, backendLine);
    QCOMPARE(v.connectivityWarning, connectivityWarning);
    // An absent warning becomes a null QString, which compares equal to the empty text in the
    // table.
    QCOMPARE(v.dnsWarning ? en.text(*v.dnsWarning) : QString(), dnsWarning);
    QCOMPARE(v.dnsSpoofingWarning, spoofing);
    const AppLocalizationsRu ru;
    // The Russian line is checked by its prefix alone; rows that expect no line have no prefix to
    // look for.
    if (!backendLine.isEmpty())
      QVERIFY(connectPanelView(in, ru).backendLine.startsWith("Сервер: "));
  }

  void tapHandling() {
    InMemoryPreferenceStore store;
    LocaleProvider locale(store, QLocale(QLocale::English));
    Localizer l10n(locale);
    FakeHomeBackend backend;
    ConnectPanelModel model(backend, l10n);
    // A spy records only what is emitted after it is made, so both are set up before the first
    // tap.
    QSignalSpy messages(&model, &ConnectPanelModel::message);
    QSignalSpy dialogs(&model, &ConnectPanelModel::errorDialog);

    // No server to try: a message, no connect.
    model.tap();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), "Select a server first");
    QVERIFY(backend.calls.isEmpty());

    // Every candidate fails: the dialog shows the service's last error.
    backend.setServers(3, false);
    backend.failConnectWith("Cannot reach the daemon");
    model.tap();
    // The number in the log entry matches the three servers set above: one tap hands over the
    // whole candidate list in a single call.
    QCOMPARE(backend.calls, QStringList({"connect:3"}));
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs.at(0).at(0).toString(), "Cannot reach the daemon");

    // A failure while the home screen is not shown opens no dialog.
    model.setProperty("screenShown", false);
    model.tap();
    // The count is still 1 from the failure before, so this tap added no dialog.
    QCOMPARE(dialogs.size(), 1);
    model.setProperty("screenShown", true);

    // A connected or connecting tunnel is disconnected by a tap.
    for (const char* status : {"connected", "connecting"}) {
      // The log is emptied in each round so that the comparison sees just the one call made by
      // this tap.
      backend.calls.clear();
      backend.setStatus(status);
      model.tap();
      QCOMPARE(backend.calls, QStringList({"disconnect"}));
    }

    // An earlier attempt that fails after a newer tap opens no dialog for the old one.
    backend.setStatus("disconnected");
    backend.holdConnect = true;
    model.tap();
    // The callback is moved out because the next tap stores its own in the same member.
    auto first = std::move(backend.pendingConnect);
    model.tap();
    // The older attempt reports its failure while the newer one is still pending, so the dialog
    // count must stay at 1; only the failure of the newer attempt raises it to 2.
    first(false);
    QCOMPARE(dialogs.size(), 1);
    backend.pendingConnect(false);
    QCOMPARE(dialogs.size(), 2);
  }

  void pingAndSummary() {
    InMemoryPreferenceStore store;
    LocaleProvider locale(store, QLocale(QLocale::English));
    Localizer l10n(locale);
    FakeHomeBackend backend;
    ConnectPanelModel model(backend, l10n);

    // Nothing to measure: disabled, and a tap does nothing.
    QVERIFY(!model.pingEnabled());
    model.ping();
    QVERIFY(backend.calls.isEmpty());
    QCOMPARE(model.summaryName(), "Auto-select");
    QVERIFY(model.summaryAuto());

    // The second argument marks a measurement as running: the button then changes its text and is
    // disabled although there are servers to measure.
    backend.setServers(2, true);
    QVERIFY(model.pinging());
    QVERIFY(!model.pingEnabled());
    QCOMPARE(model.pingText(), "Pinging…");
    backend.setServers(2, false);
    QVERIFY(model.pingEnabled());
    QCOMPARE(model.pingText(), "Ping");
    // With no server selected, a tap measures the whole list; once one is selected, as below, it
    // measures that server alone.
    model.ping();
    QCOMPARE(backend.calls, QStringList({"pingAll"}));

    // Writing to the fake's state directly emits nothing, so the change signal is sent by hand.
    backend.state.selectedServer = serverWith("s1", "Amsterdam", "NL", 50);
    emit backend.changed();
    model.ping();
    // The log was not cleared, so it holds the earlier "pingAll" followed by the new call.
    QCOMPARE(backend.calls, QStringList({"pingAll", "ping:s1"}));
    QCOMPARE(model.summaryName(), "Amsterdam");
    QCOMPARE(model.summaryFlagCode(), "NL");
    QVERIFY(!model.summaryAuto());

    // The texts follow a language change at once.
    QVERIFY(locale.setLanguage("ru"));
    QCOMPARE(model.pingText(), "Пинг");
    QCOMPARE(model.statusText(), "Отключено");
  }

  void copyPutsTheErrorOnTheClipboard() {
    InMemoryPreferenceStore store;
    LocaleProvider locale(store, QLocale(QLocale::English));
    Localizer l10n(locale);
    FakeHomeBackend backend;
    ConnectPanelModel model(backend, l10n);
    QSignalSpy messages(&model, &ConnectPanelModel::message);
    const QString error = "Daemon is not running: connect /run/keelhaven.sock: No such file";
    // The copy has two effects to check: the clipboard gets the error text unaltered, and one
    // message confirms it.
    model.copyToClipboard(error);
    QCOMPARE(QGuiApplication::clipboard()->text(), error);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), "Copied to clipboard");
  }
};

}  // namespace kh::client

// The generated main makes the application object before the tests run, which
// QGuiApplication::clipboard() requires. The .moc include at the end is needed because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(kh::client::ConnectPanelTest)

namespace kh::client {

}  // namespace kh::client

#include "connect_panel_test.moc"
