// ThemeProvider: the theme choice (system, light or dark), stored as "themeMode" with the
// "isDarkTheme" flag beside it.
#pragma once

#include <QObject>
#include <QString>

#include "client/models/enums.h"
#include "client/models/preference_store.h"

namespace kh::client {

class ThemeProvider : public QObject {
  Q_OBJECT
  // "system", "light" or "dark".
  Q_PROPERTY(QString themeMode READ themeModeName NOTIFY themeModeChanged)

 public:
  // Reads the stored choice: "themeMode" "system" is system; otherwise "isDarkTheme" true is
  // dark, and everything else (nothing stored included) is light. "themeMode" "dark" alone does
  // not make the theme dark: the flag decides.
  explicit ThemeProvider(PreferenceStore& store, QObject* parent = nullptr);

  ThemeMode themeMode() const { return mode_; }
  QString themeModeName() const { return nameOf(mode_); }

  // Sets the choice; stores "themeMode" and "isDarkTheme" together.
  StoreResult setThemeMode(ThemeMode mode);
  // For the screens: false for a name that is not a theme choice, which changes nothing.
  Q_INVOKABLE bool setThemeModeName(const QString& name);

 signals:
  void themeModeChanged();

 private:
  PreferenceStore& store_;
  ThemeMode mode_ = ThemeMode::light;
};

}  // namespace kh::client
