// Test helpers of the engine: a fake daemon on a Unix socket with scripted answers, and a wait
// for one asynchronous engine result.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTest>

#include <functional>
#include <optional>
#include <vector>

#include "client/engine/engine.h"

namespace kh::client::testing {

// Listens on `path` and answers every command line with what `answer` makes of it. Special
// answers: kSilent (read the line, answer nothing, keep the connection open) and kHangUp (close
// without answering). An answer is written as it is, so a test chooses the line feed.
class FakeDaemon : public QObject {
 public:
  static inline const QByteArray kSilent = QByteArrayLiteral("<silent>");
  static inline const QByteArray kHangUp = QByteArrayLiteral("<hang up>");
  using Answer = std::function<QByteArray(const QByteArray& line)>;

  FakeDaemon(const QString& path, Answer answer);
  bool listening() const { return server_.isListening(); }
  // Every line received (line feed included) and what followed it on the same connection.
  const QList<QByteArray>& received() const { return received_; }
  void setAnswer(Answer answer) { answer_ = std::move(answer); }

 private:
  void onConnection();
  QLocalServer server_;
  Answer answer_;
  QList<QByteArray> received_;
};

// Starts an engine operation with a fresh context and waits (running the event loop) until its
// callback has run; absent when it has not within `timeoutMs`.
template <typename T>
std::optional<Result<T>> awaitResult(
    const std::function<void(QObject* context, EngineCallback<T> done)>& start,
    int timeoutMs = 20000) {
  QObject context;
  std::optional<Result<T>> got;
  start(&context, [&got](Result<T> result) { got.emplace(std::move(result)); });
  QTest::qWaitFor([&] { return got.has_value(); }, timeoutMs);
  return got;
}

// "true", "false" or "error: <message>": one column of a table compares a whole outcome.
QString describe(const std::optional<Result<bool>>& outcome);

// A socket file that refuses connections (bound, never listening), or, `stalled`, one that
// listens but never accepts and whose backlog is already full, so that connecting hangs.
class RefusingSocket {
 public:
  explicit RefusingSocket(const QString& path, bool stalled = false);
  ~RefusingSocket();

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace kh::client::testing
