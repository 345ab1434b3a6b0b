/*
 * Sets the application-wide font and publishes the services object to QML.
 */
#include "client/app/app_setup.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtDebug>

#include "client/app/app_services.h"

namespace kh::client {

void applyBrandFont() {
  const QString family = QStringLiteral("Inter");
  if (!QFontDatabase::families().contains(family))
    qWarning().noquote() << "font" << family << "is not installed; the screens fall back";
  QFont font(family);
  font.setPixelSize(14);
  QGuiApplication::setFont(font);
}

void exposeServices(QQmlEngine& engine, AppServices& services) {
  // The engine stores only the pointer, so `services` must outlive its use by QML. Bindings look
  // it up by this exact name.
  engine.rootContext()->setContextProperty(QStringLiteral("services"), &services);
}

}  // namespace kh::client
