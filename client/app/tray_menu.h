// The tray's logic: the menu built from the connection and subscription state (a pure
// function with a signature that tells when it must be rebuilt), and the handling of its clicks.
// TrayIcon (tray_icon.h) shows it with a QSystemTrayIcon.
#pragma once

#include <QList>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "client/l10n/app_localizations.h"
#include "client/models/server.h"

namespace kh::client {

class HomeBackend;
class LocaleProvider;
class SubscriptionProvider;

struct TrayMenuItem {
  enum class Kind { normal, check, separator, submenu };
  Kind kind = Kind::normal;
  QString key;  // empty for separators and the submenu
  QString label;
  bool enabled = true;
  bool checked = false;
  QList<TrayMenuItem> children;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayState {
  bool connected = false;
  // Connecting or disconnecting: the connection item is disabled.
  bool busy = false;
  QString language = QStringLiteral("en");
  std::optional<QString> selectedServerId;
  QList<Server> servers;
};

// The values the menu is built from; equal signatures give equal menus.
QString traySignature(const TrayState& state);
QList<TrayMenuItem> buildTrayMenu(const TrayState& state, const AppLocalizations& texts);

// "assets/tray/tray_icon_connected.png" or "assets/tray/tray_icon.png", below `assetDir`.
QString trayIconPath(const QString& assetDir, bool connected);

struct TrayHooks {
  std::function<void()> showWindow;
  std::function<QString()> clipboardText;
  // Starts a program with arguments; false when it could not be started. Used for
  // "notify-send"; a missing program means no notice, nothing else.
  std::function<bool(const QString& program, const QStringList& arguments)> runProcess;
  // Ends the application; the daemon's tunnel is left as it is.
  std::function<void()> quit;
  QLocale systemLocale = QLocale::system();
};

class TrayController : public QObject {
  Q_OBJECT
 public:
  // The three objects must outlive the controller. The first menu is computed at once.
  TrayController(HomeBackend& home, SubscriptionProvider& subscriptions, LocaleProvider& locale,
                 TrayHooks hooks, QObject* parent = nullptr);

  TrayState state() const;
  const QList<TrayMenuItem>& menu() const { return menu_; }
  // Whether the connected image is shown; absent before the first update.
  std::optional<bool> iconConnected() const { return icon_connected_; }
  int menuBuilds() const { return menu_builds_; }

  // Recomputes the icon and, when the signature changed, the menu.
  void refresh();
  void click(const QString& key);

 signals:
  void iconChanged(bool connected);
  void menuChanged();

 private:
  const AppLocalizations& texts() const;
  void notify(const QString& message);
  void addFromClipboard();
  void toggleConnection();

  HomeBackend& home_;
  SubscriptionProvider& subscriptions_;
  LocaleProvider& locale_;
  TrayHooks hooks_;
  std::optional<bool> icon_connected_;
  std::optional<QString> signature_;
  QList<TrayMenuItem> menu_;
  int menu_builds_ = 0;
};

}  // namespace kh::client
