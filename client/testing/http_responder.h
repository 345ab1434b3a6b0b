// HttpResponder: a small HTTP/1.1 server on a loopback port for the client's tests. Each path
// has a scripted answer; every request is recorded with its headers. One request per
// connection, closed after the answer.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

namespace kh::client::testing {

struct HttpAnswer {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers{};
  QByteArray body{};
  // Sends the status line, headers announcing a long body and then one byte every 100 ms,
  // without end: a server that is never done but never silent either.
  bool trickle = false;
};

struct RecordedRequest {
  QByteArray method;
  // Path and query as sent.
  QByteArray target;
  // Header lines as sent, names in their original case.
  QList<QPair<QByteArray, QByteArray>> headers;
};

class HttpResponder : public QObject {
  Q_OBJECT

 public:
  HttpResponder();

  // "http://127.0.0.1:<port>" + path.
  QUrl url(const QString& path) const;
  quint16 port() const { return server_.serverPort(); }

  // The answer for a path (without query); unknown paths get 404.
  void answer(const QByteArray& path, HttpAnswer answer) { answers_.insert(path, std::move(answer)); }
  const QList<RecordedRequest>& requests() const { return requests_; }
  // How many requests asked for `path` (query ignored).
  int count(const QByteArray& path) const;

 private:
  void serve(QTcpSocket* socket);

  QTcpServer server_;
  QHash<QByteArray, HttpAnswer> answers_;
  QList<RecordedRequest> requests_;
};

}  // namespace kh::client::testing
