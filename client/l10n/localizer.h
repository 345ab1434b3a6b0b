// Localizer: the current language's table for the screens and the tray. It follows the
// LocaleProvider, so a change of the language in the settings reaches every open screen at once
// through `languageChanged`; QML binds its texts to `text` calls that depend on `language`.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "client/l10n/app_localizations.h"

namespace kh::client {

class LocaleProvider;

class Localizer : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)

 public:
  // Follows `locale`'s effective language.
  explicit Localizer(LocaleProvider& locale, QObject* parent = nullptr);

  QString language() const { return table_->languageCode(); }
  const AppLocalizations& table() const { return *table_; }

  // The plain text of a key ("addDnsServer") or a shared text ("productName"). An unknown key
  // comes back as it is, so that a missing text shows on the screen instead of a blank.
  Q_INVOKABLE QString text(const QString& key) const;

  Q_INVOKABLE QString activeBackend(const QString& tag, qint64 delayMs) const {
    return table_->activeBackend(tag, delayMs);
  }
  Q_INVOKABLE QString dnsEnabledCount(qint64 count) const { return table_->dnsEnabledCount(count); }
  Q_INVOKABLE QString intervalHours(qint64 hours) const { return table_->intervalHours(hours); }
  Q_INVOKABLE QString refreshFailed(const QString& error) const {
    return table_->refreshFailed(error);
  }
  Q_INVOKABLE QString addFailed(const QString& error) const { return table_->addFailed(error); }
  Q_INVOKABLE QString deleteSubscriptionQuestion(const QString& name) const {
    return table_->deleteSubscriptionQuestion(name);
  }
  Q_INVOKABLE QString deleteDnsServerQuestion(const QString& label) const {
    return table_->deleteDnsServerQuestion(label);
  }
  Q_INVOKABLE QString serversImported(qint64 count) const { return table_->serversImported(count); }

 signals:
  void languageChanged();

 private:
  void follow();

  QPointer<LocaleProvider> locale_;
  const AppLocalizations* table_;
};

}  // namespace kh::client
