/*
 * Checks how the client ties into the desktop session: the autostart entry, the single running
 * instance and the launcher file. The autostart tests work in a temporary directory, so the user's
 * real configuration is not touched. The instance tests play both starts inside one process, first
 * asking whether another instance answers and listening only if none does.
 */
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "client/app/autostart.h"
#include "client/app/single_instance.h"

namespace kh::client {

class DesktopIntegrationTest : public QObject {
  Q_OBJECT

 private slots:
  void autostartEntry() {
    QTemporaryDir config;
    // The name holds a space, a quote, a dollar sign and a percent sign, characters that need
    // quoting or escaping in an Exec line.
    const QString program = config.filePath("my apps/keel\"haven$1%");
    Autostart autostart(config.path(), program);
    QSignalSpy changed(&autostart, &Autostart::changed);
    QVERIFY(!autostart.enabled());
    // The autostart directory does not exist yet: it is made.
    QVERIFY(autostart.setEnabled(true));
    QVERIFY(autostart.enabled());
    QCOMPARE(autostart.entryPath(), config.filePath("autostart/keelhaven.desktop"));
    QFile file(autostart.entryPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    // Traced through: the whole path is quoted, the inner quote becomes \", $ becomes \$ and % is
    // doubled, so keel"haven$1% is written as keel\"haven\$1%%.
    QVERIFY2(text.contains("Exec=\"" + config.path() + "/my apps/keel\\\"haven\\$1%%\"\n"),
             qPrintable(text));
    QVERIFY(autostart.setEnabled(false));
    QVERIFY(!autostart.enabled());
    // Turning off what is already off succeeds.
    QVERIFY(autostart.setEnabled(false));
    // One signal for each of the three setEnabled calls, including the last, which had nothing to
    // turn off.
    QCOMPARE(changed.size(), 3);
  }

  void autostartReportsAnUnwritableDirectory() {
    QTemporaryDir config;
    // A file where the autostart directory should be.
    QFile blocker(config.filePath("autostart"));
    // Opening for writing creates the file, which then stands in the way of a directory of the
    // same name.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Autostart autostart(config.path(), "/opt/keelhaven/app/keelhaven_app");
    QVERIFY(!autostart.setEnabled(true));
    QVERIFY(!autostart.enabled());
  }

  void secondStartShowsTheFirst() {
    // The process id in the name keeps test runs at the same time from answering each other.
    const QString name = QStringLiteral("kh_single_instance_test_%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    QVERIFY(!first.forwardToRunning());
    QVERIFY(first.listen());
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    SingleInstance second(name);
    QVERIFY(second.forwardToRunning());
    // The request is delivered through the event loop, so the check retries while events are
    // processed.
    QTRY_COMPARE(shown.size(), 1);
  }

  void staleSocketOfACrashedStartIsReplaced() {
    const QString name = QStringLiteral("kh_single_instance_stale_%1").arg(QCoreApplication::applicationPid());
    {
      // The scope ends this listener before the next start tries the same name.
      SingleInstance crashed(name);
      QVERIFY(crashed.listen());
    }
    SingleInstance next(name);
    QVERIFY(!next.forwardToRunning());
    QVERIFY(next.listen());
  }

  void launcherEntry() {
    QSettings entry(QStringLiteral(KH_APP_SOURCE_DIR "/desktop/keelhaven.desktop"), QSettings::IniFormat);
    entry.beginGroup("Desktop Entry");
    QCOMPARE(entry.value("Type").toString(), "Application");
    QCOMPARE(entry.value("Name").toString(), "Keelhaven VPN");
    QCOMPARE(entry.value("Icon").toString(), "keelhaven");
    // The Icon value has no extension, so the picture is checked separately under that base name.
    QVERIFY(QFile::exists(KH_APP_SOURCE_DIR "/desktop/keelhaven.svg"));
  }
};

}  // namespace kh::client

QTEST_MAIN(kh::client::DesktopIntegrationTest)

#include "desktop_integration_test.moc"
