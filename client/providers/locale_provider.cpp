#include "client/providers/locale_provider.h"

#include "client/l10n/app_localizations.h"
#include "client/models/preference_keys.h"

namespace kh::client {

LocaleProvider::LocaleProvider(PreferenceStore& store, QLocale system, QObject* parent)
    : QObject(parent), store_(store), system_(std::move(system)) {
  const QString key = QString::fromLatin1(prefkeys::kAppLocale);
  std::optional<QString> stored = store_.getString(key);
  if (stored && !stored->isEmpty()) {
    QString code = canonicalLanguageCode(*stored);
    if (isSupportedLanguage(code)) {
      language_ = std::move(code);
      return;
    }
  }
  // Anything else stored (an unsupported code, an empty text, a value of another kind) is a
  // choice that cannot be shown; removing it lets the system's language apply.
  if (store_.contains(key)) store_.remove(key);
}

QString LocaleProvider::effectiveLanguage() const { return resolveLanguage(language_, system_); }

StoreResult LocaleProvider::setLocale(const std::optional<QString>& language) {
  const QString key = QString::fromLatin1(prefkeys::kAppLocale);
  std::optional<QString> next;
  if (language && !language->isEmpty()) next = canonicalLanguageCode(*language);
  const bool changed = next != language_;
  language_ = next;
  StoreResult stored = next ? store_.setString(key, *next) : store_.remove(key);
  if (changed) emit languageChanged();
  return stored;
}

}  // namespace kh::client
