// keelhaven_app: the desktop client. Start-up order: the user-interface framework, the
// start-up configuration, the onboarding state, the connection-side services and the
// subscription and language providers, then the window.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QProcess>
#include <QQuickWindow>
#include <QNetworkAccessManager>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QUrl>

#include "client/app/app_services.h"
#include "client/app/app_setup.h"
#include "client/app/autostart.h"
#include "client/app/connect_panel.h"
#include "client/app/home_backend.h"
#include "client/app/single_instance.h"
#include "client/app/tray_icon.h"
#include "client/app/tray_menu.h"
#include "client/app/form_factor.h"
#include "client/engine/vpnclient_libvela_engine.h"
#include "client/l10n/localizer.h"
#include "client/models/json_file_preference_store.h"
#include "client/providers/engine_latency_meter.h"
#include "client/providers/locale_provider.h"
#include "client/providers/split_tunnel_provider.h"
#include "client/providers/subscription_provider.h"
#include "client/providers/theme_provider.h"
#include "client/services/config_service.h"
#include "client/services/connect_orchestrator.h"
#include "client/services/network_checks.h"
#include "client/services/vpn_service.h"
#include "client/services/onboarding_service.h"
#include "client/viewmodels/server_list_models.h"
#include "client/viewmodels/settings_state.h"

using namespace kh::client;

int main(int argc, char** argv) {
  // 1. The user-interface framework.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("keelhaven"));
  QApplication::setDesktopFileName(QStringLiteral("keelhaven"));
  applyBrandFont();

  // A second start shows the running window and ends.
  SingleInstance instance(QStringLiteral("keelhaven_app"));
  if (instance.forwardToRunning()) return 0;
  instance.listen();

  // 2. The start-up configuration; a missing file leaves the defaults.
  ConfigService config(ConfigService::defaultEnvFilePath());
  config.initialize();
  QApplication::setApplicationDisplayName(config.appName());

  // 3. The onboarding state.
  JsonFilePreferenceStore store(JsonFilePreferenceStore::defaultDirectory());
  OnboardingService onboarding(store);
  onboarding.initialize();

  // 4. The engine, the subscription provider and the language.
  VpnclientLibvelaEngine engine(engineOptionsFromConfig(config));
  QNetworkAccessManager http;
  EngineLatencyMeter meter(engine);
  SubscriptionProviderOptions providerOptions;
  if (auto geo = config.value(QStringLiteral("GEOLOCATION_URL")); geo && !geo->isEmpty())
    providerOptions.geolocationService = QUrl(*geo);
  SubscriptionProvider subscriptions(store, http, meter, providerOptions);
  LocaleProvider locale(store);

  // The connection service: the daemon through the engine, the post-connect checks aimed where
  // the start-up configuration says. It adopts a tunnel that outlived an earlier run.
  NetworkCheckTargets targets;
  if (auto url = config.value(QStringLiteral("CONNECTIVITY_PROBE_URL")); url && !url->isEmpty())
    targets.probeUrl = QUrl(*url);
  if (auto domain = config.value(QStringLiteral("DNS_PROBE_DOMAIN")); domain && !domain->isEmpty())
    targets.probeDomain = *domain;
  NetworkChecks checks(http, targets);
  VpnServiceOptions serviceOptions;
  serviceOptions.enableLogging = config.enableLogging();
  serviceOptions.debugMode = config.debugMode();
  VpnService vpn(store, engine, PostConnectChecks::from(checks), serviceOptions);
  vpn.initialize();

  // 5. The home screen's and the tray's view of the connection, and the tray.
  SplitTunnelProvider splitTunnel(store);
  ConnectionHooks hooks;
  hooks.read = [&vpn](PanelInputs& in) {
    in.status = vpn.status();
    in.isDisconnecting = vpn.isDisconnecting();
    in.formattedConnectionTime = vpn.formattedConnectionTime();
    in.activeBackend = vpn.activeBackend();
    in.connectivity = vpn.connectivityStatus();
    in.dnsHealth = vpn.dnsHealthStatus();
    in.dnsCertificate = vpn.dnsCertCheckResult();
  };
  hooks.lastError = [&vpn] { return vpn.lastError(); };
  // The panel's connect follows the stored split-tunnel choice; the tray's connects without it.
  hooks.connectToCandidates = [&vpn, &splitTunnel](QList<Server> candidates, bool useSplitTunnel,
                                                   std::function<void(bool)> done) {
    connect_orchestrator::connectToCandidates(vpn, std::move(candidates), useSplitTunnel ? &splitTunnel : nullptr,
                                              std::move(done));
  };
  hooks.disconnect = [&vpn] { vpn.disconnect(); };
  ProviderHomeBackend home(subscriptions, hooks);
  QObject::connect(&vpn, &VpnService::changed, &home, &HomeBackend::changed);
  TrayIcon* trayIcon = nullptr;
  TrayHooks trayHooks;
  trayHooks.showWindow = [&trayIcon] { if (trayIcon) trayIcon->showWindow(); };
  trayHooks.clipboardText = [] { return QGuiApplication::clipboard()->text(); };
  trayHooks.runProcess = [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  trayHooks.quit = [&trayIcon] { if (trayIcon) trayIcon->quit(); };
  TrayController tray(home, subscriptions, locale, trayHooks);
  TrayIcon icon(tray, QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets")));
  trayIcon = &icon;
  QObject::connect(&instance, &SingleInstance::showRequested, &icon, &TrayIcon::showWindow);

  // The objects made on first use elsewhere are cheap; they are made here with the others.
  ThemeProvider theme(store);
  Localizer l10n(locale);
  ShellLayout layout;
  ServerListViewModels serverList(subscriptions,
                                  QStringLiteral("file:///usr/share/iso-flags-svg/country-4x3/"),
                                  std::chrono::milliseconds(700));
  ServiceConnectionSettings connectionSettings(vpn);
  SettingsPageState settings(connectionSettings, theme, locale, subscriptions);
  ConnectPanelModel panel(home, l10n);
  Autostart autostart(Autostart::defaultConfigDir(), QCoreApplication::applicationFilePath());

  // 6. Every screen reaches the objects through `services`.
  AppServices services;
  services.app_name = config.appName();
  services.subscriptions = &subscriptions;
  services.l10n = &l10n;
  services.locale = &locale;
  services.theme = &theme;
  services.split_tunnel = &splitTunnel;
  services.onboarding = &onboarding;
  services.layout = &layout;
  services.server_list = &serverList;
  services.settings = &settings;
  services.panel = &panel;
  services.autostart = &autostart;
  services.system_dark = QGuiApplication::palette().window().color().lightness() < 128;

  QQmlApplicationEngine qml;
  exposeServices(qml, services);
  qml.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  if (qml.rootObjects().isEmpty()) return 1;
  icon.attach(qobject_cast<QQuickWindow*>(qml.rootObjects().first()));

  const int rc = QApplication::exec();
  vpn.dispose();
  subscriptions.dispose();
  return rc;
}
