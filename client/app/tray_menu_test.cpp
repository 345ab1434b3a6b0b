/*
 * Checks the tray's menu items, their signature and the controller's click handling without a
 * desktop tray or a daemon. Two tests call the pure functions directly; the others build a
 * TrayWorld, in which a real subscription provider and a faked connection side drive a real
 * controller. They change the world through its members or click(), then read the menu, the
 * recorded calls and processes, and the hook counters. Results that may arrive later are awaited
 * with QTRY_COMPARE.
 */
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

#include "client/app/tests/fake_home_backend.h"
#include "client/app/tray_menu.h"
#include "client/models/preference_store.h"
#include "client/providers/locale_provider.h"
#include "client/providers/subscription_provider.h"

namespace kh::client {
namespace {

using Kind = TrayMenuItem::Kind;

// The other fields keep their defaults, because the menu and the signature read only the id and
// the display name.
Server server(QString id, QString name) {
  Server s;
  s.id = std::move(id);
  s.displayName = std::move(name);
  return s;
}

// Flattens a menu to one line per item, "key|label" plus its marks, with children indented by two
// more spaces per level. The submenu has no key, so its line starts with the bar, as in "|Server".
QStringList describe(const QList<TrayMenuItem>& items) {
  QStringList out;
  for (const TrayMenuItem& i : items) {
    QString line = i.kind == Kind::separator ? QStringLiteral("---") : i.key + "|" + i.label;
    if (!i.enabled) line += " (disabled)";
    if (i.kind == Kind::check && i.checked) line += " [x]";
    out << line;
    for (const QString& child : describe(i.children)) out << "  " + child;
  }
  return out;
}

// Measurements always fail: no network is needed.
class FailingMeter : public LatencyMeter {
 public:
  // Calls `done` before returning, so no measurement is left outstanding when a test ends.
  void pingServer(const QString&, std::function<void(int)> done) override { done(-1); }
};

// A real subscription provider on an in-memory store, the connection side faked, and the
// hooks recorded.
struct TrayWorld {
  // Members are built from top to bottom and destroyed in reverse. `tray` keeps references to
  // `home`, `subscriptions` and `locale`, and its hooks use the recorders, so it must stay last.
  InMemoryPreferenceStore store;
  QNetworkAccessManager http;
  FailingMeter meter;
  SubscriptionProvider subscriptions{store, http, meter, [] {
    SubscriptionProviderOptions o;
    o.autoUpdatePeriod = std::chrono::milliseconds(0);
    o.geolocationService = QUrl("http://127.0.0.1:9");
    o.countryLookupTimeout = std::chrono::milliseconds(200);
    return o;
  }()};
  LocaleProvider locale{store, QLocale(QLocale::German)};
  test::FakeHomeBackend home;
  QString clipboard;
  QList<QStringList> processes;
  // When false, the runProcess hook reports a failed start and records nothing.
  bool notifySendInstalled = true;
  int shown = 0;
  int quits = 0;
  TrayController tray{home, subscriptions, locale, [this] {
    TrayHooks h;
    h.showWindow = [this] { ++shown; };
    h.clipboardText = [this] { return clipboard; };
    h.runProcess = [this](const QString& program, const QStringList& args) {
      if (!notifySendInstalled) return false;
      // The program comes first, so one entry reads as a whole command line.
      processes << (QStringList{program} + args);
      return true;
    };
    h.quit = [this] { ++quits; };
    // Set explicitly, because the default is the system's own locale and the expected labels would
    // then depend on the machine.
    h.systemLocale = QLocale(QLocale::German);
    return h;
  }()};
};

// The outer blanks exercise the trimming in addFromClipboard(); the line break puts two links into
// one import.
const QString kTwoLinks = QStringLiteral(
    "  vless://0b5e0a6e-2b1c-4a9f-9d1e-1c2b3a4d5e6f@127.0.0.1:443?security=none#Alpha\n"
    "vless://0b5e0a6e-2b1c-4a9f-9d1e-1c2b3a4d5e6f@127.0.0.2:443?security=none#Beta\n  ");

}  // namespace

class TrayMenuTest : public QObject {
  Q_OBJECT

 private slots:
  // Expected menus are written in the form describe() gives. An empty `selected` means that no
  // server is selected.
  void menuByState_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("menu");
    QTest::newRow("disconnected, auto, no servers") << false << false << "en" << "" << QStringList{
        "show_window|Show window", "add_from_clipboard|Add from clipboard", "---",
        "toggle_connection|Connect", "|Server", "  server_auto|Auto-select [x]", "---", "quit|Quit"};
    QTest::newRow("connected, one selected") << true << false << "en" << "b" << QStringList{
        "show_window|Show window", "add_from_clipboard|Add from clipboard", "---",
        "toggle_connection|Disconnect", "|Server", "  server_auto|Auto-select", "  ---",
        "  server_a|Alpha", "  server_b|Beta [x]", "---", "quit|Quit"};
    // Connected and busy together are a disconnect under way: the label stays Disconnect, but the
    // item is disabled.
    QTest::newRow("busy, Russian") << true << true << "ru" << "" << QStringList{
        "show_window|Показать окно", "add_from_clipboard|Добавить из буфера обмена", "---",
        "toggle_connection|Отключить (disabled)", "|Сервер", "  server_auto|Авто-выбор [x]",
        "  ---", "  server_a|Alpha", "  server_b|Beta", "---", "quit|Выйти"};
  }
  void menuByState() {
    QFETCH(bool, connected);
    QFETCH(bool, busy);
    QFETCH(QString, language);
    QFETCH(QString, selected);
    QFETCH(QStringList, menu);
    TrayState s;
    s.connected = connected;
    s.busy = busy;
    s.language = language;
    if (!selected.isEmpty()) s.selectedServerId = selected;
    // The expected length tells whether the row has servers: the menu without any gives 8 lines,
    // and two servers with their separator make it 11. Adding or removing a fixed item means
    // adjusting this limit.
    if (menu.size() > 8) s.servers = {server("a", "Alpha"), server("b", "Beta")};
    QCOMPARE(describe(buildTrayMenu(s, lookupAppLocalizations(language))), menu);
  }

  // The signature changes exactly when a value the menu shows changes; a server name with the
  // separators in it cannot make two different lists look alike.
  void signature() {
    // Joined plainly as id:name pairs with commas, both lists would read "1:x,2:y".
    TrayState a;
    a.servers = {server("1", "x,2:y")};
    TrayState b;
    b.servers = {server("1", "x"), server("2", "y")};
    QVERIFY(traySignature(a) != traySignature(b));
    TrayState c = a;
    QCOMPARE(traySignature(c), traySignature(a));
    c.busy = true;
    QVERIFY(traySignature(c) != traySignature(a));
    c = a;
    // An empty id still counts as a selection: the signature holds "" where no selection gives
    // null.
    c.selectedServerId = QString();
    QVERIFY(traySignature(c) != traySignature(a));
  }

  void iconAndRebuilds() {
    TrayWorld w;
    // Attached after the controller was built, so the icon report from its constructor is not
    // counted.
    QSignalSpy icons(&w.tray, &TrayController::iconChanged);
    QCOMPARE(w.tray.iconConnected(), std::optional<bool>(false));
    // Later counts are compared with this one, so the test does not depend on how many builds the
    // setup took.
    const int builds = w.tray.menuBuilds();
    // A change that the menu does not show rebuilds nothing.
    w.home.setChecks("failed", "slow", "ok");
    QCOMPARE(w.tray.menuBuilds(), builds);
    w.home.setStatus("connected");
    QCOMPARE(icons.size(), 1);
    QCOMPARE(w.tray.iconConnected(), std::optional<bool>(true));
    // Top-level positions used in these tests: 0 is the window item, 3 the connection item, 4 the
    // server submenu.
    QCOMPARE(w.tray.menu().at(3).label, "Disconnect");
    // Still connected but now disconnecting: the menu changes, while the icon must not be reported
    // again.
    w.home.setStatus("connected", true);
    QVERIFY(!w.tray.menu().at(3).enabled);
    QCOMPARE(icons.size(), 1);
    QCOMPARE(trayIconPath("/opt/kh/assets", true), "/opt/kh/assets/tray/tray_icon_connected.png");
    QCOMPARE(trayIconPath("/opt/kh/assets", false), "/opt/kh/assets/tray/tray_icon.png");
    // The system language is German: the tray is English until Russian is chosen.
    QCOMPARE(w.tray.menu().at(0).label, "Show window");
    QVERIFY(w.locale.setLanguage("ru"));
    QCOMPARE(w.tray.menu().at(0).label, "Показать окно");
  }

  void clipboardImportAndServerChoice() {
    TrayWorld w;
    w.clipboard = "   \n ";
    w.tray.click("add_from_clipboard");
    // Checked without waiting, since an empty text is answered before click() returns.
    QCOMPARE(w.processes, QList<QStringList>({{"notify-send", "Keelhaven VPN", "Clipboard is empty"}}));
    QVERIFY(w.subscriptions.subscriptions().isEmpty());

    w.clipboard = kTwoLinks;
    w.tray.click("add_from_clipboard");
    QTRY_COMPARE(w.processes.size(), 2);
    QCOMPARE(w.processes.at(1), QStringList({"notify-send", "Keelhaven VPN", "2 servers imported"}));
    // Both links land in a single subscription; the notice counts servers, not subscriptions.
    QCOMPARE(w.subscriptions.subscriptions().size(), 1);
    QVERIFY(w.subscriptions.subscriptions().first().autoUpdate);

    // The new servers appear in the submenu; choosing one moves the check mark at once.
    QTRY_COMPARE(w.tray.menu().at(4).children.size(), 4);
    // The four children are automatic selection, a separator and the two servers, so index 3 is
    // the second server.
    const QString second = w.tray.menu().at(4).children.at(3).key;
    w.tray.click(second);
    // Dropping the seven characters of "server_" from the key leaves the server's id.
    QCOMPARE(w.subscriptions.selectedServerId(), std::optional<QString>(second.mid(7)));
    QVERIFY(w.tray.menu().at(4).children.at(3).checked);
    QVERIFY(!w.tray.menu().at(4).children.at(0).checked);
    w.tray.click("server_auto");
    QCOMPARE(w.subscriptions.selectedServerId(), std::nullopt);

    // A failing import says why; without notify-send the import goes on without a notice.
    w.clipboard = "not a link";
    w.tray.click("add_from_clipboard");
    QTRY_COMPARE(w.processes.size(), 3);
    QVERIFY(w.processes.at(2).at(2).startsWith("Failed to add: "));
    w.notifySendInstalled = false;
    w.clipboard = kTwoLinks;
    w.tray.click("add_from_clipboard");
    // With notices refused, the second subscription is the sign that the import has finished, so
    // the wait is on that.
    QTRY_COMPARE(w.subscriptions.subscriptions().size(), 2);
    QCOMPARE(w.processes.size(), 3);
  }

  void connectionShowAndQuit() {
    TrayWorld w;
    // No candidates: nothing is tried.
    w.tray.click("toggle_connection");
    QVERIFY(w.home.calls.isEmpty());
    w.home.setServers(2, false);
    w.tray.click("toggle_connection");
    // The fake refuses this connect at once; only the request matters here, with split tunnelling
    // off.
    QCOMPARE(w.home.calls, QStringList({"connect:2:nosplit"}));
    // click() does not look at the item's enabled flag, so the connecting case is reached although
    // the menu disables the item then.
    for (const char* status : {"connected", "connecting"}) {
      w.home.calls.clear();
      w.home.setStatus(status);
      w.tray.click("toggle_connection");
      QCOMPARE(w.home.calls, QStringList({"disconnect"}));
    }
    w.home.calls.clear();
    w.tray.click("show_window");
    w.tray.click("quit");
    QCOMPARE(w.shown, 1);
    // The hook only counts, so a quit click does not end the test program.
    QCOMPARE(w.quits, 1);
    // Quitting does not touch the tunnel.
    QVERIFY(w.home.calls.isEmpty());
  }
};

}  // namespace kh::client

// Supplies main() with an application object, whose event loop the waiting checks need.
QTEST_MAIN(kh::client::TrayMenuTest)

#include "tray_menu_test.moc"
