// TrayIcon: the TrayController's icon and menu in the desktop's system tray, and the main
// window's close handling. Closing the window hides it only while the tray icon is really
// shown (a tray host is running and the icon is on it); without a tray host closing ends the
// application like Quit, so the user is never left with an invisible program. Either way the
// daemon's tunnel stays as it is.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>

#include "client/app/tray_menu.h"

namespace kh::client {

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // `controller` must outlive the icon; icons are read from `assetDir`/tray/.
  TrayIcon(TrayController& controller, QString assetDir, QObject* parent = nullptr);

  // Intercepts closing of `window` (prevent-close on).
  void attach(QWindow* window);
  void showWindow();
  // Prevent-close off, the window closed: the application ends.
  void quit();

  // Whether a close now hides the window.
  bool hidesOnClose() const;
  QMenu& menu() { return menu_; }
  QSystemTrayIcon& icon() { return icon_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildMenu();
  void fillMenu(QMenu& menu, const QList<TrayMenuItem>& items);

  TrayController& controller_;
  QString asset_dir_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QPointer<QWindow> window_;
  bool prevent_close_ = false;
};

}  // namespace kh::client
