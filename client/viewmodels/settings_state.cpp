/*
 * Maps the settings screen onto the theme, language and subscription providers and onto a
 * ConnectionSettings, which either forwards to the connection service or reads and writes a
 * preference store. SettingsPageState keeps no copy of the switches, theme, language or interval:
 * its getters ask the source on each call. The notifying properties share the one changed signal.
 * Providers and the DNS list model raise it through connections made in the constructor, while the
 * two switches have no signal to forward and are announced after the write.
 */
#include "client/viewmodels/settings_state.h"

#include "client/services/vpn_service.h"

#include "client/l10n/app_localizations.h"
#include "client/models/preference_keys.h"
#include "client/models/preference_store.h"
#include "client/models/stored_state.h"
#include "client/providers/locale_provider.h"
#include "client/providers/subscription_provider.h"
#include "client/providers/theme_provider.h"
#include "client/viewmodels/dns_servers_model.h"

namespace kh::client {

namespace {

// The setters that use this return nothing, so a failed write shows up only in the log. `what`
// completes the sentence: "the theme" gives "Could not store the theme: ...".
void warnUnstored(const StoreResult& result, const char* what) {
  if (!result) qWarning("Could not store %s: %s", what, qUtf8Printable(result.error()));
}

}  // namespace

bool ServiceConnectionSettings::killSwitchEnabled() const { return service_.killSwitchEnabled(); }
void ServiceConnectionSettings::setKillSwitchEnabled(bool on) { service_.setKillSwitchEnabled(on); }
bool ServiceConnectionSettings::dnsAutoSwitchEnabled() const { return service_.dnsAutoSwitchEnabled(); }
void ServiceConnectionSettings::setDnsAutoSwitchEnabled(bool on) { service_.setDnsAutoSwitchEnabled(on); }
QList<DnsServerEntry> ServiceConnectionSettings::dnsServerEntries() const { return service_.dnsServerEntries(); }
void ServiceConnectionSettings::setDnsServerEntries(QList<DnsServerEntry> entries) {
  service_.setDnsServerEntries(entries);
}

// Reads the stored settings anew for each call, so a change made to the store elsewhere is seen at
// the next read.
bool StoredConnectionSettings::killSwitchEnabled() const {
  return readVpnSettings(store_).killSwitchEnabled;
}

void StoredConnectionSettings::setKillSwitchEnabled(bool on) {
  warnUnstored(store_.setBool(QString::fromLatin1(prefkeys::kKillSwitchEnabled), on),
               "the kill switch");
}

bool StoredConnectionSettings::dnsAutoSwitchEnabled() const {
  return readVpnSettings(store_).dnsAutoSwitchEnabled;
}

void StoredConnectionSettings::setDnsAutoSwitchEnabled(bool on) {
  warnUnstored(store_.setBool(QString::fromLatin1(prefkeys::kDnsAutoSwitchEnabled), on),
               "the DNS auto-switch");
}

QList<DnsServerEntry> StoredConnectionSettings::dnsServerEntries() const {
  return readVpnSettings(store_).dnsServerEntries;
}

void StoredConnectionSettings::setDnsServerEntries(QList<DnsServerEntry> entries) {
  warnUnstored(writeDnsServerEntries(store_, entries), "the DNS servers");
}

// form_ is built from *dns_, so dns_ must stay declared before it. The callbacks use connection_
// for as long as the model lives, so the ConnectionSettings must outlive this object; the
// providers are held in QPointers and may go first.
SettingsPageState::SettingsPageState(ConnectionSettings& connection, ThemeProvider& theme,
                                     LocaleProvider& locale, SubscriptionProvider& subscriptions,
                                     QObject* parent)
    : QObject(parent),
      connection_(connection),
      theme_(&theme),
      locale_(&locale),
      subscriptions_(&subscriptions),
      dns_(new DnsServerListModel([this] { return connection_.dnsServerEntries(); },
                                  [this](QList<DnsServerEntry> e) {
                                    connection_.setDnsServerEntries(std::move(e));
                                  },
                                  this)),
      form_(new DnsServerForm(*dns_, {}, this)) {
  connect(&theme, &ThemeProvider::themeModeChanged, this, &SettingsPageState::changed);
  connect(&locale, &LocaleProvider::languageChanged, this, &SettingsPageState::changed);
  connect(&subscriptions, &SubscriptionProvider::changed, this, &SettingsPageState::changed);
  // enabledDnsCount is announced only through this signal, so the model has to raise it for a
  // switched entry too, not just for an added or removed one.
  connect(dns_, &DnsServerListModel::countChanged, this, &SettingsPageState::changed);
}

bool SettingsPageState::killSwitch() const { return connection_.killSwitchEnabled(); }
bool SettingsPageState::dnsAutoSwitch() const { return connection_.dnsAutoSwitchEnabled(); }
int SettingsPageState::enabledDnsCount() const { return dns_->enabledCount(); }
QString SettingsPageState::themeMode() const { return theme_ ? theme_->themeModeName() : QString(); }
QString SettingsPageState::language() const { return locale_ ? locale_->languageCode() : QString(); }

// A code without a label here is shown as it is: "de" gives "de".
QString SettingsPageState::languageLabel() const {
  const QString code = language();
  if (code.isEmpty()) return sameText(SameText::kAuto);
  if (code == QLatin1String("en")) return sameText(SameText::kLanguageEnglish);
  if (code == QLatin1String("ru")) return sameText(SameText::kLanguageRussian);
  return code;
}

int SettingsPageState::intervalHours() const {
  return subscriptions_ ? subscriptions_->globalUpdateIntervalHours() : kDefaultUpdateIntervalHours;
}

QVariantList SettingsPageState::intervalChoices() const {
  QVariantList out;
  for (int h : kUpdateIntervalChoices) out.append(h);
  return out;
}

QObject* SettingsPageState::dnsServers() const { return dns_; }
QObject* SettingsPageState::dnsForm() const { return form_; }

// Announces after the write, so that a binding woken by the signal reads the new value.
void SettingsPageState::setKillSwitch(bool on) {
  connection_.setKillSwitchEnabled(on);
  emit changed();
}

void SettingsPageState::setDnsAutoSwitch(bool on) {
  connection_.setDnsAutoSwitchEnabled(on);
  emit changed();
}

// Needs no emit: the provider's themeModeChanged is forwarded by the constructor's connection.
void SettingsPageState::setThemeMode(const QString& mode) {
  if (theme_) theme_->setThemeModeName(mode);
}

void SettingsPageState::setLanguage(const QString& code) {
  if (locale_) locale_->setLanguage(code);
}

// Zero and negative hours are ignored. Positive values outside kUpdateIntervalChoices, such as 36,
// are passed on.
void SettingsPageState::setIntervalHours(int hours) {
  if (subscriptions_ && hours > 0) subscriptions_->setGlobalUpdateIntervalHours(hours);
}

void SettingsPageState::resetSettings() {
  if (theme_) warnUnstored(theme_->setThemeMode(ThemeMode::system), "the theme");
  if (locale_) warnUnstored(locale_->setLocale(std::nullopt), "the language");
  connection_.setKillSwitchEnabled(false);
  connection_.setDnsAutoSwitchEnabled(true);
  // Goes to the connection directly and not through the list model, so the model must reload after
  // this write to show the built-in entries.
  connection_.setDnsServerEntries(builtinDnsServerEntries());
  dns_->reload();
  if (subscriptions_) subscriptions_->setGlobalUpdateIntervalHours(kDefaultUpdateIntervalHours);
  // Covers the two switches, whose setters on connection_ announce nothing here.
  emit changed();
}

}  // namespace kh::client
