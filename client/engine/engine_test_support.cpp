/*
 * Plays the far end of the engine's socket for tests, either as a server with scripted replies or
 * as a socket that cannot be reached. FakeDaemon runs on the event loop: a connection gets its own
 * entry in the received list and at most one reply, sent once its first line is complete.
 * RefusingSocket uses plain system calls and needs no event loop.
 */
#include "client/engine/engine_test_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>

#include <cstring>

namespace kh::client::testing {

FakeDaemon::FakeDaemon(const QString& path, Answer answer) : answer_(std::move(answer)) {
  QLocalServer::removeServer(path);
  server_.listen(path);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { onConnection(); });
}

void FakeDaemon::onConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    // The handler keeps the index, not a reference, because a later connection's append can move
    // the list's elements.
    const qsizetype index = received_.size();
    received_.append(QByteArray());
    auto answered = std::make_shared<bool>(false);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, index, answered] {
      received_[index] += socket->readAll();
      // Bytes after the first line are still recorded but not answered: "a\nb" is stored whole,
      // while the answer function gets "a\n".
      if (*answered || !received_[index].contains('\n')) return;
      *answered = true;
      const QByteArray line = received_[index].left(received_[index].indexOf('\n') + 1);
      const QByteArray reply = answer_(line);
      if (reply == kSilent) return;
      if (reply != kHangUp) {
        socket->write(reply);
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}

QString describe(const std::optional<Result<bool>>& outcome) {
  if (!outcome) return QStringLiteral("no answer");
  if (!outcome->ok()) return QStringLiteral("error: ") + outcome->errorMessage();
  return outcome->value() ? QStringLiteral("true") : QStringLiteral("false");
}

RefusingSocket::RefusingSocket(const QString& path, bool stalled) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path);
  std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
  ::unlink(p.constData());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (!stalled) return;
  ::listen(fd_, 0);
  // Connect without accepting until the kernel queues no more: the next connect waits.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that the connect that finds the queue full fails at once and ends the loop;
    // a blocking one would hang the constructor.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    fillers_.push_back(c);
  }
}

RefusingSocket::~RefusingSocket() {
  for (int c : fillers_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kh::client::testing
