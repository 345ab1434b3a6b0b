/*
 * Keeps the theme choice in memory and in two preference keys. The constructor derives the mode
 * from the store once; later changes go through setThemeMode, which updates the member, writes
 * both keys and then signals.
 */
#include "client/providers/theme_provider.h"

#include <QJsonObject>

#include "client/models/preference_keys.h"

namespace kh::client {

ThemeProvider::ThemeProvider(PreferenceStore& store, QObject* parent)
    : QObject(parent), store_(store) {
  if (store_.getString(QString::fromLatin1(prefkeys::kThemeMode)) == QStringLiteral("system")) {
    mode_ = ThemeMode::system;
  } else if (store_.getBool(QString::fromLatin1(prefkeys::kIsDarkTheme)) == true) {
    mode_ = ThemeMode::dark;
  } else {
    mode_ = ThemeMode::light;
  }
}

StoreResult ThemeProvider::setThemeMode(ThemeMode mode) {
  // Compared before the assignment, because afterwards both are equal. Setting the current mode
  // again still writes the store but emits nothing.
  const bool changed = mode != mode_;
  mode_ = mode;
  StoreResult stored = store_.write(QJsonObject{
      {QString::fromLatin1(prefkeys::kThemeMode), nameOf(mode)},
      {QString::fromLatin1(prefkeys::kIsDarkTheme), mode == ThemeMode::dark},
  });
  // Emitted whether or not the write succeeded: the new mode already applies in memory, and only
  // the returned result tells of a failed write.
  if (changed) emit themeModeChanged();
  return stored;
}

bool ThemeProvider::setThemeModeName(const QString& name) {
  std::optional<ThemeMode> mode = fromName<ThemeMode>(name);
  if (!mode) return false;
  return setThemeMode(*mode).ok();
}

}  // namespace kh::client
