/*
 * Accepts loopback connections, gathers each request head as its bytes arrive, records the request
 * and replies with the answer scripted for its path. The progress of a connection is kept in
 * properties on its socket, while the scripted answers and recorded requests are shared by the
 * connections. Everything runs on signals, so the test needs a running event loop and must set an
 * answer before the request for its path arrives.
 */
#include "client/testing/http_responder.h"

#include <QTcpSocket>
#include <QTimer>

namespace kh::client::testing {
namespace {

QByteArray pathOf(const QByteArray& target) {
  const qsizetype query = target.indexOf('?');
  return query < 0 ? target : target.left(query);
}

QByteArray reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

HttpResponder::HttpResponder() {
  // Port 0 lets the system choose a free port, which url() reads back from the server.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(this);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

QUrl HttpResponder::url(const QString& path) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
}

int HttpResponder::count(const QByteArray& path) const {
  int n = 0;
  for (const RecordedRequest& r : requests_) n += pathOf(r.target) == path ? 1 : 0;
  return n;
}

void HttpResponder::serve(QTcpSocket* socket) {
  // Wait for the whole head; the requests of the client carry no body.
  QByteArray head = socket->property("head").toByteArray() + socket->readAll();
  socket->setProperty("head", head);
  // One head may arrive over several readyRead signals, so a part such as "GET /a HT" waits in the
  // property until the blank line follows. Bytes after the answer has begun are ignored.
  if (socket->property("answered").toBool() || !head.contains("\r\n\r\n")) return;
  socket->setProperty("answered", true);

  RecordedRequest request;
  const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
  const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
  request.method = start.value(0);
  request.target = start.value(1);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
  }
  requests_.append(request);

  const HttpAnswer answer =
      answers_.value(pathOf(request.target), HttpAnswer{.status = 404, .body = "not found"});
  QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                     reason(answer.status) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
  if (answer.trickle) {
    reply += "Content-Length: 1000000\r\n\r\n";
    socket->write(reply);
    // As a child of the socket, the timer stops when the closed connection deletes it.
    auto* timer = new QTimer(socket);
    connect(timer, &QTimer::timeout, socket, [socket] { socket->write("a"); });
    timer->start(100);
    return;
  }
  reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body;
  socket->write(reply);
  // Closes only after the pending bytes of the reply are written.
  socket->disconnectFromHost();
}

}  // namespace kh::client::testing
