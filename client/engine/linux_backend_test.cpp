/*
 * Drives a LinuxBackend through a local socket against a scripted daemon and compares what comes
 * back with an expected text. Run() turns an operation name into a backend call and its
 * asynchronous result into a string, so that tables of answers, silences and connection failures
 * can each share one test body. The socket path is set first, then a fake daemon or a refusing
 * socket takes that path, and only then are commands issued. The remaining tests cover what a
 * single outcome text cannot show: the bytes sent, commands that overlap, and callbacks that must
 * not run.
 */
#include "client/engine/linux_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "client/engine/engine_test_support.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

using std::chrono::milliseconds;
using testing::FakeDaemon;

// A text that does not parse, or is not an object, becomes an empty object, so a comparison with
// expected members fails instead of crashing.
QJsonObject Json(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// One operation of the backend and its outcome as a text: "true", "false", "error: ...", or the
// status and list results written out.
using Operation = std::function<QString(LinuxBackend&)>;

// The name is compared with each known operation in turn. An unknown name yields a text that
// matches no expected outcome, so a mistyped table row fails instead of passing unnoticed.
QString Run(LinuxBackend& b, const QString& op) {
  if (op == "connect")
    return testing::describe(testing::awaitResult<bool>([&](QObject* c, EngineCallback<bool> d) {
      // The arguments are fixed because the tables vary only the daemon's answer; commandLines()
      // makes its own calls where the arguments matter.
      b.connect("{}", true, c, std::move(d));
    }));
  if (op == "disconnect")
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { b.disconnect(c, std::move(d)); }));
  if (op == "isConnected")
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { b.isConnected(c, std::move(d)); }));
  if (op == "setKillSwitch")
    return testing::describe(testing::awaitResult<bool>(
        [&](QObject* c, EngineCallback<bool> d) { b.setKillSwitch(true, c, std::move(d)); }));
  if (op == "queryStatus") {
    auto r = testing::awaitResult<DaemonStatus>(
        [&](QObject* c, EngineCallback<DaemonStatus> d) { b.queryStatus(c, std::move(d)); });
    // Two layers are opened in order: an empty outer value becomes "no answer", a failed Result
    // inside it becomes its message, and only after both checks are the flags read.
    if (!r) return "no answer";
    if (!*r) return "error: " + r->errorMessage();
    return QString("connected=%1 killSwitch=%2")
        .arg((*r)->connected ? "yes" : "no", (*r)->killSwitchEnabled ? "yes" : "no");
  }
  if (op == "observatory") {
    auto r = testing::awaitResult<QList<QJsonObject>>(
        [&](QObject* c, EngineCallback<QList<QJsonObject>> d) {
          b.getObservatoryStatus(c, std::move(d));
        });
    if (!r) return "no answer";
    // There is no error branch here: the tables expect a failed query to arrive as an empty list,
    // written "[]".
    QJsonArray list;
    for (const QJsonObject& o : r->value()) list << o;
    // QJsonObject keeps its members in key order, so an object sent as outboundTag, alive, delayMs
    // is written as alive, delayMs, outboundTag. Expected texts must use that order.
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
  }
  return "unknown operation " + op;
}

}  // namespace

// Qt Test runs the private slots as tests and feeds a slot such as answers() one row at a time
// from answers_data(). The helpers stand before the slots section so that they are not run as
// tests.
class LinuxBackendTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // The listener and the backend both take their path from here, so it must be set before either
  // is built. The path is the same for every row, and the "no socket file" row asserts that
  // nothing from an earlier row is left at it.
  QString socket_;

  // Builds a backend on the stub library and the test's socket; without an argument the timeouts
  // keep their defaults. A failed creation ends the whole run through qFatal, as QVERIFY returns
  // without a value and cannot be used in a function that returns one.
  std::unique_ptr<LinuxBackend> Backend(DaemonTimeouts timeouts = {}) {
    LinuxBackendOptions options;
    options.libraryPath = KH_STUB_VELA;
    options.socketPath = socket_;
    options.timeouts = timeouts;
    auto b = LinuxBackend::create(options);
    if (!b) qFatal("backend: %s", qPrintable(b.errorMessage()));
    return std::move(b).value();
  }

  // Cuts the six timeouts to 300 ms so that rows in which nobody answers end soon. The expected
  // texts spell this value as "0.3 s", so the two must change together.
  static DaemonTimeouts Short() {
    DaemonTimeouts t;
    t.socketConnect = t.connect = t.disconnect = t.status = t.setKillSwitch =
        t.observatoryStatus = milliseconds(300);
    return t;
  }

 private slots:
  // Qt Test calls this before each test function and, for those with a table, before each row.
  void init() { socket_ = dir_.filePath("daemon.sock"); }

  // Each command against each kind of answer the daemon (or something in its place) can give.
  void answers_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("outcome");
    // A complete line, so what is wrong with it is its content and not a missing end.
    const QByteArray garbage = "HTTP/1.1 400 Bad Request\r\n";
    // Ends where the parser's own detail begins. The rows that use it fix only this prefix, which
    // is why answers() compares with startsWith.
    const QString invalid = "error: invalid answer from the VPN daemon: ";
    const QString closed = "error: the VPN daemon closed the connection without an answer";

    QTest::newRow("connect: connected") << "connect" << QByteArray(R"({"status":"connected","connected":true})" "\n") << "true";
    QTest::newRow("connect: error without message") << "connect" << QByteArray(R"({"status":"error"})" "\n") << "error: unknown error";
    QTest::newRow("connect: error with message") << "connect" << QByteArray(R"({"status":"error","message":"route setup: no such device"})" "\n") << "error: route setup: no such device";
    QTest::newRow("connect: garbage") << "connect" << garbage << invalid;
    QTest::newRow("connect: JSON that is not an object") << "connect" << QByteArray("[\"connected\"]\n") << "error: invalid answer from the VPN daemon: not a JSON object";
    // This answer has no "connected" member either, so success of a connect is told by the status
    // alone.
    QTest::newRow("connect: last line without line feed") << "connect" << QByteArray(R"({"status":"connected"})") << "true";
    QTest::newRow("connect: only the first line counts") << "connect" << QByteArray("{\"status\":\"connected\"}\r\n{\"status\":\"error\"}\n") << "true";
    QTest::newRow("connect: hang-up") << "connect" << FakeDaemon::kHangUp << closed;

    // An answer that can be read but has another status gives false, while garbage and a hang-up
    // count as disconnected and give true. No row expects an error from this command.
    QTest::newRow("disconnect: disconnected") << "disconnect" << QByteArray(R"({"status":"disconnected"})" "\n") << "true";
    QTest::newRow("disconnect: other status") << "disconnect" << QByteArray(R"({"status":"error","message":"x"})" "\n") << "false";
    QTest::newRow("disconnect: garbage") << "disconnect" << garbage << "true";
    QTest::newRow("disconnect: hang-up") << "disconnect" << FakeDaemon::kHangUp << "true";

    // Only a JSON true counts: an omitted member, the string "true" and an unreadable answer are
    // all expected as false.
    QTest::newRow("isConnected: connected") << "isConnected" << QByteArray(R"({"status":"ok","connected":true})" "\n") << "true";
    QTest::newRow("isConnected: key omitted") << "isConnected" << QByteArray(R"({"status":"ok"})" "\n") << "false";
    QTest::newRow("isConnected: not a boolean") << "isConnected" << QByteArray(R"({"status":"ok","connected":"true"})" "\n") << "false";
    QTest::newRow("isConnected: garbage") << "isConnected" << garbage << "false";

    QTest::newRow("queryStatus: both") << "queryStatus" << QByteArray(R"({"status":"ok","connected":true,"killSwitchEnabled":true})" "\n") << "connected=yes killSwitch=yes";
    QTest::newRow("queryStatus: disconnected") << "queryStatus" << QByteArray(R"({"status":"ok"})" "\n") << "connected=no killSwitch=no";
    // Here the unreadable answer must surface as an error, where isConnected folds it into false.
    // A caller that has to tell "down" from "unknown" needs queryStatus.
    QTest::newRow("queryStatus: garbage is not 'disconnected'") << "queryStatus" << garbage << invalid;
    QTest::newRow("queryStatus: hang-up") << "queryStatus" << FakeDaemon::kHangUp << closed;

    QTest::newRow("setKillSwitch: ok") << "setKillSwitch" << QByteArray(R"({"status":"ok","connected":true,"killSwitchEnabled":true})" "\n") << "true";
    QTest::newRow("setKillSwitch: refused") << "setKillSwitch" << QByteArray(R"({"status":"error","message":"kill switch requires an active connection"})" "\n") << "error: kill switch requires an active connection";
    QTest::newRow("setKillSwitch: error without message") << "setKillSwitch" << QByteArray(R"({"status":"error"})" "\n") << "error: unknown error";
    QTest::newRow("setKillSwitch: garbage") << "setKillSwitch" << garbage << invalid;

    // The bare 7 between the two objects is dropped without losing its neighbours, and the large
    // delayMs passes through unchanged.
    QTest::newRow("observatory: list") << "observatory" << QByteArray(R"({"status":"ok","observatoryStatus":[{"outboundTag":"a","alive":true,"delayMs":12},7,{"outboundTag":"b","alive":false,"delayMs":99999999}]})" "\n") << R"([{"alive":true,"delayMs":12,"outboundTag":"a"},{"alive":false,"delayMs":99999999,"outboundTag":"b"}])";
    QTest::newRow("observatory: none") << "observatory" << QByteArray(R"({"status":"ok"})" "\n") << "[]";
    // An error, garbage and a missing list give the same "[]", so a caller cannot tell them from a
    // daemon with nothing to report.
    QTest::newRow("observatory: error") << "observatory" << QByteArray(R"({"status":"error","message":"observatory status: x"})" "\n") << "[]";
    QTest::newRow("observatory: garbage") << "observatory" << garbage << "[]";
  }
  void answers() {
    QFETCH(QString, op);
    QFETCH(QByteArray, answer);
    QFETCH(QString, outcome);
    // The daemon must listen before a command is run. It holds `answer` by reference, which works
    // because `answer` is declared earlier and so outlives it.
    FakeDaemon daemon(socket_, [&](const QByteArray&) { return answer; });
    QVERIFY(daemon.listening());
    auto backend = Backend();
    const QString got = Run(*backend, op);
    QVERIFY2(got.startsWith(outcome), qPrintable(got));
  }

  // What goes over the wire: one compact JSON line per connection, nothing after it.
  void commandLines() {
    // The same answer serves every command, and the outcomes are ignored: only the received lines
    // are examined.
    FakeDaemon daemon(socket_, [](const QByteArray&) { return QByteArray("{\"status\":\"ok\"}\n"); });
    auto backend = Backend();
    const QString document = R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
    testing::awaitResult<bool>([&](QObject* c, EngineCallback<bool> d) {
      backend->connect(document, true, c, std::move(d));
    });
    // Called directly because Run() passes true for the kill switch, and the false value has to be
    // seen on the wire as well.
    testing::awaitResult<bool>([&](QObject* c, EngineCallback<bool> d) {
      backend->setKillSwitch(false, c, std::move(d));
    });
    Run(*backend, "disconnect");
    Run(*backend, "isConnected");
    Run(*backend, "observatory");
    // The checks by index below rely on the commands having been sent one after another, in the
    // order of the calls above.
    QCOMPARE(daemon.received().size(), 5);
    for (const QByteArray& line : daemon.received()) {
      // A line feed inside the text would split the command in two for a reader that takes one
      // line at a time.
      QVERIFY2(line.endsWith('\n') && line.count('\n') == 1, line.constData());
      // This works because `document` itself contains no ": "; a configuration with that sequence
      // in a string would fail the check although the line is compact.
      QVERIFY2(!line.contains(": ") && !line.contains("\n{"), line.constData());  // compact
    }
    // The configuration travels as a string that holds JSON text, not as a nested object:
    // `document` is a QString here, so its quotes are escaped within the line.
    QCOMPARE(Json(daemon.received()[0]),
             QJsonObject({{"cmd", "connect"}, {"config", document}, {"tunName", "vela0"},
                          {"killSwitch", true}}));
    QCOMPARE(Json(daemon.received()[1]), QJsonObject({{"cmd", "set_kill_switch"}, {"enabled", false}}));
    QCOMPARE(Json(daemon.received()[2]), QJsonObject({{"cmd", "disconnect"}}));
    QCOMPARE(Json(daemon.received()[3]), QJsonObject({{"cmd", "status"}}));
    QCOMPARE(Json(daemon.received()[4]), QJsonObject({{"cmd", "observatory_status"}}));
  }

  // A daemon that reads the command and never answers: each command gives up after its own
  // timeout and falls back as it should.
  void silence_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("outcome");
    // The first three commands report the timeout as an error; the last three turn it into an
    // ordinary value.
    QTest::newRow("connect") << "connect" << "error: the VPN daemon did not answer within 0.3 s";
    QTest::newRow("setKillSwitch") << "setKillSwitch" << "error: the VPN daemon did not answer within 0.3 s";
    QTest::newRow("queryStatus") << "queryStatus" << "error: the VPN daemon did not answer within 0.3 s";
    QTest::newRow("isConnected") << "isConnected" << "false";
    QTest::newRow("disconnect") << "disconnect" << "true";
    QTest::newRow("observatory") << "observatory" << "[]";
  }
  void silence() {
    QFETCH(QString, op);
    QFETCH(QString, outcome);
    FakeDaemon daemon(socket_, [](const QByteArray&) { return FakeDaemon::kSilent; });
    auto backend = Backend(Short());
    // The whole text is compared, since the timeout message has no variable tail.
    QCOMPARE(Run(*backend, op), outcome);
  }

  // No daemon: a missing socket file, one that refuses connections, and one whose listener
  // accepts nothing (a hung daemon) so that connecting takes longer than allowed. The message
  // names the socket path and the group, and carries the socket layer's reason.
  void unreachable_data() {
    QTest::addColumn<QString>("socket");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no socket file") << "none" << "No such file or directory";
    QTest::newRow("connection refused") << "refusing" << "Connection refused";
    QTest::newRow("never accepted") << "stalled" << "no connection within 0.3 s";
  }
  void unreachable() {
    QFETCH(QString, socket);
    QFETCH(QString, reason);
    // Held in an optional so that the "none" row creates no socket, while in the other rows it
    // stays in place until the function ends, through all six commands.
    std::optional<testing::RefusingSocket> refuse;
    if (socket != "none") refuse.emplace(socket_, socket == "stalled");
    // Confirms the setup itself: a socket file is there exactly when the row asks for one.
    QCOMPARE(QFileInfo::exists(socket_), socket != "none");
    auto backend = Backend(Short());
    // With an empty reason this is the fixed part of the message. A result must start with it, be
    // longer than it, and end with the row's reason.
    const QString prefix = "error: " + daemonUnreachableMessage(socket_, QString());
    for (const QString op : {"connect", "setKillSwitch", "queryStatus"}) {
      const QString got = Run(*backend, op);
      QVERIFY2(got.startsWith(prefix) && got.size() > prefix.size(), qPrintable(op + ": " + got));
      QVERIFY2(got.endsWith(reason), qPrintable(op + ": " + got));
    }
    // The prefix comes from daemonUnreachableMessage() itself, so comparing with it would accept
    // any wording. These two checks pin the path and the instructions.
    QVERIFY(prefix.contains("VPN daemon not reachable at " + socket_ + ". Run the one-time setup"));
    QVERIFY(prefix.contains("in the \"keelhaven\" group \u2014 log out/in"));
    QCOMPARE(Run(*backend, "isConnected"), "false");
    QCOMPARE(Run(*backend, "disconnect"), "true");
    QCOMPARE(Run(*backend, "observatory"), "[]");
  }

  // Commands overlap: a status poll is answered while a connect is still waiting for its answer.
  void commandsOverlap() {
    FakeDaemon daemon(socket_, [](const QByteArray& line) {
      // The quotes matter: a bare search for connect would also match "disconnect". A status
      // command does not contain the quoted word and gets the answer below.
      if (line.contains("\"connect\"")) return FakeDaemon::kSilent;
      return QByteArray(R"({"status":"ok","connected":true})" "\n");
    });
    // Default timeouts, because with Short() the waiting connect could give up after 300 ms and
    // fill `connected` before the last check.
    auto backend = Backend();
    QObject context;
    std::optional<Result<bool>> connected;
    backend->connect("{}", false, &context, [&](Result<bool> r) { connected.emplace(r); });
    QCOMPARE(Run(*backend, "isConnected"), "true");
    // Still empty, so the status answer arrived while the connect was pending and was not mistaken
    // for its answer.
    QVERIFY(!connected);
  }

  // A result never reaches a context that is gone, nor one whose backend is gone.
  void lateResultsAreDropped() {
    FakeDaemon daemon(socket_, [](const QByteArray&) {
      return QByteArray(R"({"status":"ok","connected":true})" "\n");
    });
    auto backend = Backend();
    int calls = 0;
    {
      // This context is destroyed at the end of the block, before the event loop has had a chance
      // to deliver the answer.
      QObject context;
      backend->isConnected(&context, [&](Result<bool>) { ++calls; });
    }
    QObject context;
    backend->isConnected(&context, [&](Result<bool>) { ++calls; });
    // Here the context stays alive and the backend goes first, with the command still under way.
    backend.reset();
    // Runs the event loop so that a late callback would have time to arrive; without the wait the
    // count would be 0 whatever the backend did.
    QTest::qWait(300);
    QCOMPARE(calls, 0);
  }
};

KH_CLIENT_TEST(LinuxBackendTest);

}  // namespace kh::client

#include "linux_backend_test.moc"
