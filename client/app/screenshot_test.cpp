// Screenshots of the application window on a real X display (Xvfb, OpenGL scene graph) at the
// widths where the layout changes, in both languages and both themes. The pictures go to
// KH_SCREENSHOT_DIR (the build tree) for people to look at; the test checks their structure:
// size, the theme's background, the bottom bar on a phone and the rail's divider elsewhere.
#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtTest>

#include "client/app/app_services.h"
#include "client/app/app_setup.h"
#include "client/app/connect_panel.h"
#include "client/app/form_factor.h"
#include "client/app/tests/fake_home_backend.h"
#include "client/l10n/localizer.h"
#include "client/models/preference_store.h"
#include "client/providers/locale_provider.h"
#include "client/providers/theme_provider.h"

namespace kh::client {

class ScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QGuiApplication::platformName() == "xcb", "runs on an X display (with_xvfb.sh)");
    applyBrandFont();
    locale_ = std::make_unique<LocaleProvider>(store_, QLocale(QLocale::English));
    theme_ = std::make_unique<ThemeProvider>(store_);
    l10n_ = std::make_unique<Localizer>(*locale_);
    panel_ = std::make_unique<ConnectPanelModel>(home_, *l10n_);
    services_.locale = locale_.get();
    services_.theme = theme_.get();
    services_.l10n = l10n_.get();
    services_.layout = &layout_;
    services_.panel = panel_.get();
    exposeServices(engine_, services_);
    engine_.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    QVERIFY(!engine_.rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
    QVERIFY(window_);
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    // A connected tunnel with a live backend and a slow DNS, so that the panel shows its parts.
    home_.setServers(3, false);
    home_.setStatus("connected");
    home_.setChecks("ok", "slow", "ok");
    home_.setBackend("proxy-1", 38);
    dir_ = qEnvironmentVariable("KH_SCREENSHOT_DIR", QDir::tempPath());
    QVERIFY(QDir().mkpath(dir_));
  }

  void screens_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("theme");
    for (int width : {599, 600, 1024})
      for (const char* language : {"en", "ru"})
        for (const char* theme : {"light", "dark"})
          QTest::addRow("%d-%s-%s", width, language, theme) << width << language << theme;
  }
  void screens() {
    QFETCH(int, width);
    QFETCH(QString, language);
    QFETCH(QString, theme);
    QVERIFY(locale_->setLanguage(language));
    QVERIFY(theme_->setThemeModeName(theme));
    window_->resize(width, 760);
    // Colours animate over 200 ms; wait for them and the layout to settle.
    QTest::qWait(450);
    QImage image = window_->grabWindow();
    QVERIFY(!image.isNull());
    const QString path = QDir(dir_).filePath(QStringLiteral("home-%1-%2-%3.png").arg(width).arg(language, theme));
    QVERIFY(image.save(path));

    QCOMPARE(image.width(), width);
    const QColor background = theme == "dark" ? QColor("#0F1419") : QColor("#F8F9FA");
    // The window's top left corner is bare background in every layout.
    QCOMPARE(image.pixelColor(3, image.height() / 2 - 40).name(), background.name());
    if (width < 600) {
      // The bottom bar: the surface colour, unlike the background above it.
      QVERIFY(image.pixelColor(4, image.height() - 4) != background);
    } else {
      const int rail = width >= 1024 ? 224 : 80;
      // The 1 px divider right of the rail differs from the background on both sides.
      const int y = image.height() - 20;
      QVERIFY(image.pixelColor(rail, y) != background);
      QCOMPARE(image.pixelColor(rail - 3, y).name(), background.name());
    }
  }

 private:
  InMemoryPreferenceStore store_;
  std::unique_ptr<LocaleProvider> locale_;
  std::unique_ptr<ThemeProvider> theme_;
  std::unique_ptr<Localizer> l10n_;
  test::FakeHomeBackend home_;
  std::unique_ptr<ConnectPanelModel> panel_;
  ShellLayout layout_;
  AppServices services_;
  QQmlApplicationEngine engine_;
  QQuickWindow* window_ = nullptr;
  QString dir_;
};

}  // namespace kh::client

QTEST_MAIN(kh::client::ScreenshotTest)

#include "screenshot_test.moc"
