/*
 * Holds a pointer to the current language's table, swaps it when the provider reports a change,
 * and resolves text keys through it.
 */
#include "client/l10n/localizer.h"

#include "client/providers/locale_provider.h"

namespace kh::client {

Localizer::Localizer(LocaleProvider& locale, QObject* parent)
    : QObject(parent),
      locale_(&locale),
      table_(&lookupAppLocalizations(locale.effectiveLanguage())) {
  connect(&locale, &LocaleProvider::languageChanged, this, &Localizer::follow);
}

void Localizer::follow() {
  if (!locale_) return;
  const AppLocalizations* next = &lookupAppLocalizations(locale_->effectiveLanguage());
  // Each language has one table instance, so equal pointers mean unchanged texts and no signal is
  // needed.
  if (next == table_) return;
  table_ = next;
  emit languageChanged();
}

QString Localizer::text(const QString& key) const {
  if (std::optional<Text> id = textForKey(key)) return table_->text(*id);
  if (std::optional<SameText> id = sameTextForKey(key)) return sameText(*id);
  return key;
}

}  // namespace kh::client
