// The settings screen's state: the connection switches, the DNS list (through its list model
// and add form), theme, language and the global auto-update interval, and "Reset settings".
//
// The connection switches and the DNS list belong to the connection service, which applies them
// to a running tunnel; the screen reaches them through ConnectionSettings. Until a service is
// given, StoredConnectionSettings keeps them in the preference store under the service's keys.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "client/models/dns_server_entry.h"

namespace kh::client {

class DnsServerForm;
class DnsServerListModel;
class LocaleProvider;
class PreferenceStore;
class SubscriptionProvider;
class ThemeProvider;

class ConnectionSettings {
 public:
  virtual ~ConnectionSettings() = default;
  virtual bool killSwitchEnabled() const = 0;
  virtual void setKillSwitchEnabled(bool on) = 0;
  virtual bool dnsAutoSwitchEnabled() const = 0;
  virtual void setDnsAutoSwitchEnabled(bool on) = 0;
  virtual QList<DnsServerEntry> dnsServerEntries() const = 0;
  virtual void setDnsServerEntries(QList<DnsServerEntry> entries) = 0;
};

class VpnService;

// The connection service's settings: a kill-switch change reaches a running tunnel at once.
class ServiceConnectionSettings final : public ConnectionSettings {
 public:
  explicit ServiceConnectionSettings(VpnService& service) : service_(service) {}
  bool killSwitchEnabled() const override;
  void setKillSwitchEnabled(bool on) override;
  bool dnsAutoSwitchEnabled() const override;
  void setDnsAutoSwitchEnabled(bool on) override;
  QList<DnsServerEntry> dnsServerEntries() const override;
  void setDnsServerEntries(QList<DnsServerEntry> entries) override;

 private:
  VpnService& service_;
};

class StoredConnectionSettings final : public ConnectionSettings {
 public:
  explicit StoredConnectionSettings(PreferenceStore& store) : store_(store) {}
  bool killSwitchEnabled() const override;
  void setKillSwitchEnabled(bool on) override;
  bool dnsAutoSwitchEnabled() const override;
  void setDnsAutoSwitchEnabled(bool on) override;
  QList<DnsServerEntry> dnsServerEntries() const override;
  void setDnsServerEntries(QList<DnsServerEntry> entries) override;

 private:
  PreferenceStore& store_;
};

// The interval choices of the interval sheet, in hours.
inline constexpr int kUpdateIntervalChoices[] = {6, 12, 24, 48};
inline constexpr int kDefaultUpdateIntervalHours = 24;

class SettingsPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
  Q_PROPERTY(bool dnsAutoSwitch READ dnsAutoSwitch NOTIFY changed)
  Q_PROPERTY(int enabledDnsCount READ enabledDnsCount NOTIFY changed)
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  // The chosen language code, empty for "Auto / System".
  Q_PROPERTY(QString language READ language NOTIFY changed)
  // What the language row shows: "Auto", "English", "Русский", else the code.
  Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY changed)
  Q_PROPERTY(int intervalHours READ intervalHours NOTIFY changed)
  Q_PROPERTY(QVariantList intervalChoices READ intervalChoices CONSTANT)
  Q_PROPERTY(QObject* dnsServers READ dnsServers CONSTANT)
  Q_PROPERTY(QObject* dnsForm READ dnsForm CONSTANT)

 public:
  SettingsPageState(ConnectionSettings& connection, ThemeProvider& theme, LocaleProvider& locale,
                    SubscriptionProvider& subscriptions, QObject* parent = nullptr);

  bool killSwitch() const;
  bool dnsAutoSwitch() const;
  int enabledDnsCount() const;
  QString themeMode() const;
  QString language() const;
  QString languageLabel() const;
  int intervalHours() const;
  QVariantList intervalChoices() const;
  QObject* dnsServers() const;
  QObject* dnsForm() const;
  DnsServerListModel& dnsModel() const { return *dns_; }

  Q_INVOKABLE void setKillSwitch(bool on);
  Q_INVOKABLE void setDnsAutoSwitch(bool on);
  Q_INVOKABLE void setThemeMode(const QString& mode);
  // The empty text clears the choice.
  Q_INVOKABLE void setLanguage(const QString& code);
  Q_INVOKABLE void setIntervalHours(int hours);
  // Theme, language, kill switch, DNS auto-switch, DNS list and interval back to their
  // defaults; subscriptions and their selections stay.
  Q_INVOKABLE void resetSettings();

 signals:
  void changed();

 private:
  ConnectionSettings& connection_;
  QPointer<ThemeProvider> theme_;
  QPointer<LocaleProvider> locale_;
  QPointer<SubscriptionProvider> subscriptions_;
  DnsServerListModel* dns_;
  DnsServerForm* form_;
};

}  // namespace kh::client
