// LocaleProvider: the interface language the user chose, or none, in which case the system's
// language applies. Stored under "app_locale" as a canonical language code.
#pragma once

#include <QLocale>
#include <QObject>
#include <QString>

#include <optional>

#include "client/models/preference_store.h"

namespace kh::client {

class LocaleProvider : public QObject {
  Q_OBJECT
  // The chosen language code, or the empty text when the system's language applies.
  Q_PROPERTY(QString language READ languageCode NOTIFY languageChanged)
  // The language the screens show: the choice, else the system's when it has a table, else "en".
  Q_PROPERTY(QString effectiveLanguage READ effectiveLanguage NOTIFY languageChanged)

 public:
  // Reads the stored choice. A stored value that is not "en" or "ru" in canonical form is removed
  // from the store, so that the system's language applies from now on.
  explicit LocaleProvider(PreferenceStore& store, QLocale system = QLocale::system(),
                          QObject* parent = nullptr);

  const std::optional<QString>& language() const { return language_; }
  QString languageCode() const { return language_.value_or(QString()); }
  QString effectiveLanguage() const;

  // Sets the choice and stores its canonical code; absent (or empty) removes the stored one.
  StoreResult setLocale(const std::optional<QString>& language);
  // For the screens: the empty text means "Auto / System".
  Q_INVOKABLE bool setLanguage(const QString& language) {
    return setLocale(language.isEmpty() ? std::nullopt : std::optional(language)).ok();
  }

 signals:
  void languageChanged();

 private:
  PreferenceStore& store_;
  QLocale system_;
  std::optional<QString> language_;
};

}  // namespace kh::client
