// One application per user and display: the first start listens on a local socket; a second
// start finds it, asks the first to show its window, and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kh::client {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `name` identifies the application (the user and display are added).
  explicit SingleInstance(const QString& name, QObject* parent = nullptr);

  // True when another instance is running: it has been asked to show its window.
  bool forwardToRunning();
  // Starts listening; false when the socket cannot be made.
  bool listen();
  QString socketName() const { return socket_name_; }

 signals:
  void showRequested();

 private:
  QString socket_name_;
  QLocalServer server_;
};

}  // namespace kh::client
