// The tray on a real X display (Xvfb, started by tests/with_xvfb.sh): with a tray host the icon
// is shown, xdotool opens its menu with a right click, and closing the window hides it; without
// a tray host closing the window ends the application.
#include <QNetworkAccessManager>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include "client/app/tests/fake_home_backend.h"
#include "client/app/tests/offline_subscriptions.h"
#include "client/app/tray_icon.h"
#include "client/models/preference_store.h"
#include "client/providers/locale_provider.h"
#include "client/providers/subscription_provider.h"

namespace kh::client {
namespace {

struct World {
  InMemoryPreferenceStore store;
  QNetworkAccessManager http;
  test::FailingLatencyMeter meter;
  SubscriptionProvider subscriptions{store, http, meter, test::offlineSubscriptionOptions()};
  LocaleProvider locale{store, QLocale(QLocale::English)};
  test::FakeHomeBackend home;
  TrayController controller{home, subscriptions, locale, TrayHooks{}};
  TrayIcon icon{controller, QStringLiteral(KH_APP_SOURCE_DIR "/assets")};
  QQuickWindow window;
  World() {
    window.resize(400, 300);
    window.show();
    icon.attach(&window);
  }
};

}  // namespace

class TrayXvfbTest : public QObject {
  Q_OBJECT

 private slots:
  void withTrayHost() {
    if (qEnvironmentVariable("KH_TRAY_HOST") != "1") QSKIP("runs with a tray host");
    World w;
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 5000);
    QVERIFY(w.icon.icon().isVisible());
    // The icon is placed once the tray host has embedded it, at the screen's right edge.
    QTRY_VERIFY_WITH_TIMEOUT(w.icon.icon().geometry().isValid() && w.icon.icon().geometry().x() > 0, 5000);
    const QPoint centre = w.icon.icon().geometry().center();
    QCOMPARE(QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()),
                                           QString::number(centre.y()), "sleep", "0.2", "mousedown", "3", "sleep", "0.1", "mouseup", "3"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(w.icon.menu().isVisible(), 5000);
    const QList<QAction*> actions = w.icon.menu().actions();
    QCOMPARE(actions.first()->text(), "Show window");
    w.icon.menu().hide();

    // Closing hides the window; the application goes on.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    QTRY_VERIFY(w.window.isExposed());
    QVERIFY(w.icon.hidesOnClose());
    w.window.close();
    QVERIFY(!w.window.isVisible());
    QCOMPARE(lastClosed.size(), 0);
    w.icon.showWindow();
    QVERIFY(w.window.isVisible());
  }

  void withoutTrayHost() {
    if (qEnvironmentVariable("KH_TRAY_HOST") != "0") QSKIP("runs without a tray host");
    World w;
    QTRY_VERIFY(w.window.isExposed());
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    QVERIFY(!w.icon.hidesOnClose());
    // The close goes through: the window itself sees it, and the application's event loop
    // ends (the application quits on its last window); a timer stands in for a hang.
    QSignalSpy closing(&w.window, &QQuickWindow::closing);
    QTimer::singleShot(0, &w.window, [&w] { w.window.close(); });
    QTimer::singleShot(10'000, qApp, [] { QCoreApplication::exit(2); });
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(closing.size(), 1);
    QVERIFY(!w.window.isVisible());
  }
};

}  // namespace kh::client

QTEST_MAIN(kh::client::TrayXvfbTest)

#include "tray_xvfb_test.moc"
