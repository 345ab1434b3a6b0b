/*
 * Turns connection, subscription and language state into a list of menu items and acts on the keys
 * of clicked items. Change signals lead to refresh(), which takes a snapshot with state(), reports
 * the icon if the connected flag changed, and rebuilds the menu only if the snapshot's signature
 * differs from the last one. Clicks call the backend, the provider or a hook and never edit the
 * menu; it follows through the change signals.
 */
#include "client/app/tray_menu.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include "client/app/connect_panel.h"
#include "client/providers/locale_provider.h"
#include "client/providers/subscription_provider.h"

namespace kh::client {

QString traySignature(const TrayState& state) {
  // A JSON array: ids and names are quoted, so a name holding ":" or "," cannot make two
  // different server lists read alike.
  QJsonArray servers;
  for (const Server& s : state.servers) servers.append(QJsonArray{s.id, s.displayName});
  // Null keeps automatic selection apart from a selected id that is an empty string. An idle,
  // disconnected English state without servers reads [false,false,"en",null,[]].
  const QJsonArray signature{state.connected, state.busy, state.language,
                             state.selectedServerId ? QJsonValue(*state.selectedServerId)
                                                    : QJsonValue(QJsonValue::Null),
                             servers};
  return QString::fromUtf8(QJsonDocument(signature).toJson(QJsonDocument::Compact));
}

QList<TrayMenuItem> buildTrayMenu(const TrayState& state, const AppLocalizations& texts) {
  using Kind = TrayMenuItem::Kind;
  TrayMenuItem server{Kind::submenu, {}, texts.text(Text::kServer)};
  // Checked exactly when no server is selected. A selected id that is missing from the list
  // therefore leaves no entry checked.
  server.children << TrayMenuItem{Kind::check, "server_auto", texts.text(Text::kAutoSelect), true,
                                  !state.selectedServerId.has_value()};
  if (!state.servers.isEmpty()) server.children << TrayMenuItem{Kind::separator};
  for (const Server& s : state.servers) {
    server.children << TrayMenuItem{Kind::check, "server_" + s.id, s.displayName, true,
                                    state.selectedServerId == s.id};
  }
  // While connecting, `connected` is still false, so the connection item reads Connect and is
  // disabled; during a disconnect with the status still connected it reads Disconnect, also
  // disabled.
  return {
      {Kind::normal, "show_window", texts.text(Text::kShowWindow)},
      {Kind::normal, "add_from_clipboard", texts.text(Text::kAddFromClipboard)},
      {Kind::separator},
      {Kind::normal, "toggle_connection",
       texts.text(state.connected ? Text::kDisconnect : Text::kConnect), !state.busy},
      server,
      {Kind::separator},
      {Kind::normal, "quit", texts.text(Text::kQuit)},
  };
}

QString trayIconPath(const QString& assetDir, bool connected) {
  return QDir(assetDir).filePath(connected ? QStringLiteral("tray/tray_icon_connected.png")
                                           : QStringLiteral("tray/tray_icon.png"));
}

TrayController::TrayController(HomeBackend& home, SubscriptionProvider& subscriptions,
                               LocaleProvider& locale, TrayHooks hooks, QObject* parent)
    : QObject(parent), home_(home), subscriptions_(subscriptions), locale_(locale),
      hooks_(std::move(hooks)) {
  connect(&home_, &HomeBackend::changed, this, &TrayController::refresh);
  connect(&subscriptions_, &SubscriptionProvider::changed, this, &TrayController::refresh);
  connect(&locale_, &LocaleProvider::languageChanged, this, &TrayController::refresh);
  // Fills the icon state and the menu before the constructor returns. Nobody can be connected to
  // this object's signals yet, so its users read iconConnected() and menu() for the first state.
  refresh();
}

TrayState TrayController::state() const {
  const PanelInputs in = home_.inputs();
  TrayState s;
  s.connected = in.status == ConnectionStatus::connected;
  s.busy = in.status == ConnectionStatus::connecting || in.isDisconnecting;
  // The resolved language, as in texts(), so the signature follows the language really shown and
  // not the raw setting.
  s.language = resolveLanguage(locale_.language(), hooks_.systemLocale);
  s.selectedServerId = subscriptions_.selectedServerId();
  s.servers = subscriptions_.servers();
  return s;
}

const AppLocalizations& TrayController::texts() const {
  return lookupAppLocalizations(resolveLanguage(locale_.language(), hooks_.systemLocale));
}

void TrayController::refresh() {
  const TrayState s = state();
  // An empty optional equals neither true nor false, so the first call always stores and reports
  // the icon.
  if (icon_connected_ != s.connected) {
    icon_connected_ = s.connected;
    emit iconChanged(s.connected);
  }
  QString signature = traySignature(s);
  if (signature_ == signature) return;
  // Stored before menuChanged() goes out, which comes last so that its receivers find the new list
  // in menu().
  signature_ = std::move(signature);
  menu_ = buildTrayMenu(s, texts());
  ++menu_builds_;
  emit menuChanged();
}

// "server_auto" must be tested before the "server_" prefix, or it would select a server with the
// id "auto". An unknown key does nothing.
void TrayController::click(const QString& key) {
  if (key == QLatin1String("show_window")) {
    if (hooks_.showWindow) hooks_.showWindow();
  } else if (key == QLatin1String("add_from_clipboard")) {
    addFromClipboard();
  } else if (key == QLatin1String("toggle_connection")) {
    toggleConnection();
  } else if (key == QLatin1String("server_auto")) {
    subscriptions_.selectServer(std::nullopt);
  } else if (key.startsWith(QLatin1String("server_"))) {
    // Cuts the seven characters of "server_": "server_b" selects "b".
    subscriptions_.selectServer(key.mid(7));
  } else if (key == QLatin1String("quit")) {
    if (hooks_.quit) hooks_.quit();
  }
}

void TrayController::notify(const QString& message) {
  if (hooks_.runProcess)
    hooks_.runProcess(QStringLiteral("notify-send"), {QStringLiteral("Keelhaven VPN"), message});
}

void TrayController::addFromClipboard() {
  // A missing hook and a clipboard of blanks both end as an empty text and give the same notice.
  const QString text = hooks_.clipboardText ? hooks_.clipboardText().trimmed() : QString();
  if (text.isEmpty()) {
    notify(texts().text(Text::kClipboardEmpty));
    return;
  }
  // The result may arrive after the controller is gone, so the callback holds a QPointer and
  // checks it first.
  subscriptions_.importFromUrl(text, QString(), true,
                               [self = QPointer(this)](Result<int> count) {
                                 if (!self) return;
                                 self->notify(count ? self->texts().serversImported(count.value())
                                                    : self->texts().addFailed(count.errorMessage()));
                               });
}

void TrayController::toggleConnection() {
  // Read now and not taken from the menu's snapshot. A click that arrives while connecting,
  // although the item is disabled then, counts as a disconnect.
  const ConnectionStatus status = home_.inputs().status;
  if (status == ConnectionStatus::connected || status == ConnectionStatus::connecting) {
    home_.disconnect();
    return;
  }
  // Without candidates the click does nothing. A connect from the tray passes false for split
  // tunnelling.
  QList<Server> candidates = home_.candidates();
  // Failures are not reported here: the home screen shows the status.
  if (!candidates.isEmpty()) home_.connectToCandidates(std::move(candidates), false, [](bool) {});
}

}  // namespace kh::client
