// The XDG autostart entry: "$XDG_CONFIG_HOME/autostart/keelhaven.desktop" (~/.config when the
// variable is unset) starts the application when the user logs in. The settings screen shows
// `enabled` as a switch.
#pragma once

#include <QObject>
#include <QString>

namespace kh::client {

class Autostart : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)

 public:
  // `configDir` is the XDG config directory; `program` the executable the entry runs.
  Autostart(QString configDir, QString program, QObject* parent = nullptr);
  static QString defaultConfigDir();

  QString entryPath() const;
  bool enabled() const;
  // Writes (atomically) or removes the entry; false when that failed.
  Q_INVOKABLE bool setEnabled(bool enabled);
  // The entry's text for `program` (quoted for the Exec key's rules).
  static QString entryText(const QString& program);

 signals:
  void changed();

 private:
  QString config_dir_;
  QString program_;
};

}  // namespace kh::client
