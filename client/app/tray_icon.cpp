/*
 * Shows the controller's icon state and menu items in the system tray and decides whether closing
 * the main window hides it. Controller signals bring a new image or a rebuilt QMenu, and clicks
 * return to the controller as item keys. Window handling starts with attach(), which installs the
 * event filter.
 */
#include "client/app/tray_icon.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>

namespace kh::client {

TrayIcon::TrayIcon(TrayController& controller, QString assetDir, QObject* parent)
    : QObject(parent), controller_(controller), asset_dir_(std::move(assetDir)) {
  icon_.setToolTip(QStringLiteral("Keelhaven VPN"));
  icon_.setContextMenu(&menu_);
  connect(&controller_, &TrayController::iconChanged, this, [this](bool connected) {
    icon_.setIcon(QIcon(trayIconPath(asset_dir_, connected)));
  });
  connect(&controller_, &TrayController::menuChanged, this, &TrayIcon::rebuildMenu);
  // The controller computed its first state before these connections existed, so the image and the
  // menu are fetched once by hand.
  icon_.setIcon(QIcon(trayIconPath(asset_dir_, controller_.iconConnected().value_or(false))));
  rebuildMenu();
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) showWindow();
  });
  icon_.show();
}

void TrayIcon::attach(QWindow* window) {
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (!window_) return;
  window_->installEventFilter(this);
  prevent_close_ = true;
}

bool TrayIcon::hidesOnClose() const {
  // Asked afresh at each close, because a tray host can come or go while the program runs.
  return prevent_close_ && QSystemTrayIcon::isSystemTrayAvailable() && icon_.isVisible();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close && hidesOnClose()) {
    // Ignoring the event refuses the close; returning true keeps it from reaching the window.
    event->ignore();
    window_->hide();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void TrayIcon::showWindow() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void TrayIcon::quit() {
  // Must precede close(): with the flag still set, eventFilter() would turn the close into a hide.
  prevent_close_ = false;
  if (window_) window_->close();
  QCoreApplication::quit();
}

void TrayIcon::rebuildMenu() {
  menu_.clear();
  fillMenu(menu_, controller_.menu());
}

void TrayIcon::fillMenu(QMenu& menu, const QList<TrayMenuItem>& items) {
  for (const TrayMenuItem& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        menu.addSeparator();
        break;
      case TrayMenuItem::Kind::submenu:
        fillMenu(*menu.addMenu(item.label), item.children);
        break;
      case TrayMenuItem::Kind::normal:
      case TrayMenuItem::Kind::check: {
        QAction* action = menu.addAction(item.label);
        action->setObjectName(item.key);
        action->setEnabled(item.enabled);
        if (item.kind == TrayMenuItem::Kind::check) {
          action->setCheckable(true);
          action->setChecked(item.checked);
        }
        // Copied, because the controller may replace its item list before the queued click runs.
        const QString key = item.key;
        // Queued: a click may rebuild this very menu.
        connect(action, &QAction::triggered, this,
                [this, key] { controller_.click(key); }, Qt::QueuedConnection);
        break;
      }
    }
  }
}

}  // namespace kh::client
