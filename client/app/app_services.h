// AppServices: the long-lived objects every screen uses, in one QObject that the QML engine
// knows as `services`. The application fills it with the real objects; the QML tests fill it
// with their own (a real Localizer on an in-memory store, fakes for the daemon side).
#pragma once

#include <QObject>
#include <QString>

namespace kh::client {

class AppServices : public QObject {
  Q_OBJECT
  // The window's title: the start-up configuration's APP_NAME.
  Q_PROPERTY(QString appName MEMBER app_name CONSTANT)
  // VpnService: status, isDisconnecting, lastError, formattedConnectionTime, ...
  Q_PROPERTY(QObject* vpn MEMBER vpn CONSTANT)
  // SubscriptionProvider and the list models built on it.
  Q_PROPERTY(QObject* subscriptions MEMBER subscriptions CONSTANT)
  // Localizer: every text on the screens comes from it.
  Q_PROPERTY(QObject* l10n MEMBER l10n CONSTANT)
  Q_PROPERTY(QObject* locale MEMBER locale CONSTANT)
  Q_PROPERTY(QObject* theme MEMBER theme CONSTANT)
  Q_PROPERTY(QObject* splitTunnel MEMBER split_tunnel CONSTANT)
  Q_PROPERTY(QObject* onboarding MEMBER onboarding CONSTANT)
  // ServerListViewModels: the subscription rows, the server tiles, the list's state and the
  // import sheet.
  Q_PROPERTY(QObject* serverList MEMBER server_list CONSTANT)
  // ConnectPanelModel: the home screen's connect panel.
  Q_PROPERTY(QObject* panel MEMBER panel CONSTANT)
  // Autostart: the login autostart switch (`enabled`, `setEnabled(bool)`).
  Q_PROPERTY(QObject* autostart MEMBER autostart CONSTANT)
  // SettingsPageState: the settings and DNS servers screens.
  Q_PROPERTY(QObject* settings MEMBER settings CONSTANT)
  // ShellLayout: form factor and the shell's sizes.
  Q_PROPERTY(QObject* layout MEMBER layout CONSTANT)
  // The system's dark preference, for the "system" theme.
  Q_PROPERTY(bool systemDark MEMBER system_dark CONSTANT)

 public:
  using QObject::QObject;

  QString app_name = QStringLiteral("Keelhaven VPN");
  QObject* vpn = nullptr;
  QObject* subscriptions = nullptr;
  QObject* l10n = nullptr;
  QObject* locale = nullptr;
  QObject* theme = nullptr;
  QObject* split_tunnel = nullptr;
  QObject* onboarding = nullptr;
  QObject* layout = nullptr;
  QObject* server_list = nullptr;
  QObject* settings = nullptr;
  QObject* panel = nullptr;
  QObject* autostart = nullptr;
  bool system_dark = false;
};

}  // namespace kh::client
