#include "client/app/single_instance.h"

#include <QLocalSocket>
#include <QtGlobal>

#include <unistd.h>

namespace kh::client {

namespace {
constexpr char kShow[] = "show\n";
}

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent) {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  display.replace(QLatin1Char('/'), QLatin1Char('_'));
  socket_name_ = QStringLiteral("%1-%2-%3").arg(name).arg(::getuid()).arg(display);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // Only the one command is understood; anything else is dropped with the connection.
        if (peer->readAll().startsWith("show")) emit showRequested();
        peer->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::forwardToRunning() {
  QLocalSocket socket;
  socket.connectToServer(socket_name_);
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kShow);
  socket.waitForBytesWritten(1000);
  socket.waitForDisconnected(1000);
  return true;
}

bool SingleInstance::listen() {
  // Only the owner may connect; a socket left by a crashed instance is removed first (a live
  // one answered forwardToRunning()).
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(socket_name_);
  return server_.listen(socket_name_);
}

}  // namespace kh::client
