/*
 * Turns login autostart on and off by writing or deleting one desktop entry file. No flag is kept
 * in memory: the state is whether that file exists, so a change made outside the application shows
 * on the next read.
 */
#include "client/app/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kh::client {

Autostart::Autostart(QString configDir, QString program, QObject* parent)
    : QObject(parent), config_dir_(std::move(configDir)), program_(std::move(program)) {}

QString Autostart::defaultConfigDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString Autostart::entryPath() const {
  return QDir(config_dir_).filePath(QStringLiteral("autostart/keelhaven.desktop"));
}

bool Autostart::enabled() const { return QFileInfo(entryPath()).isFile(); }

QString Autostart::entryText(const QString& program) {
  // Exec arguments in double quotes escape ", `, $ and \ with a backslash; % is doubled.
  QString quoted;
  // For example, the path /opt/a$b%c becomes /opt/a\$b%%c.
  for (QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    if (c == u'%') quoted += u'%';
    quoted += c;
  }
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Keelhaven VPN\n"
             "Exec=\"%1\"\n"
             "Icon=keelhaven\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(quoted);
}

bool Autostart::setEnabled(bool on) {
  bool ok = true;
  if (on) {
    ok = QDir().mkpath(QFileInfo(entryPath()).path());
    // The data goes to a temporary file that replaces the entry only on commit, so a failed step
    // leaves an earlier entry as it was.
    QSaveFile file(entryPath());
    ok = ok && file.open(QIODevice::WriteOnly) &&
         file.write(entryText(program_).toUtf8()) >= 0 && file.commit();
  } else if (QFileInfo::exists(entryPath())) {
    ok = QFile::remove(entryPath());
  }
  // Emitted after a failure too, so a bound switch reads the real state again.
  emit changed();
  return ok;
}

}  // namespace kh::client
