/*
 * Turns each daemon command into one short exchange over a local socket and maps the JSON answer
 * to the typed result the caller wants. Library calls go straight to the loaded binding, and
 * latency measurements are submitted to the workers. sendCommand builds a DaemonExchange, whose
 * socket signals and single timer all lead to finish(), which hands the result to deliverLater.
 * The lambda of each command then decides what a transport failure means: connect, queryStatus and
 * setKillSwitch pass it on as an error, the others fold it into a plain value. Exchanges share no
 * state with one another, so they may overlap.
 */
#include "client/engine/linux_backend.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include "client/engine/linux_paths.h"

namespace kh::client {
namespace {

using std::chrono::milliseconds;

// The longest answer line read from the daemon; its answers are a few hundred bytes, an
// observatory list of a large subscription a few hundred kilobytes.
constexpr qsizetype kMaxReplyBytes = 16 << 20;

// Three significant digits without trailing zeros: 3000 ms gives "3 s", 1500 ms gives "1.5 s".
QString Seconds(milliseconds d) {
  const double s = static_cast<double>(d.count()) / 1000.0;
  return QString::number(s, 'g', 3) + QStringLiteral(" s");
}

// Why connecting failed, in the system's words: Qt reports a missing socket file as an
// "Invalid name", which would send the user looking in the wrong place.
QString ConnectError(const QLocalSocket& socket) {
  int code = 0;
  switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError: code = ENOENT; break;
    case QLocalSocket::ConnectionRefusedError: code = ECONNREFUSED; break;
    case QLocalSocket::SocketAccessError: code = EACCES; break;
    default: return socket.errorString();
  }
  // strerror answers in the locale's encoding, hence fromLocal8Bit. Errors without a matching
  // errno have already returned Qt's own text.
  return QString::fromLocal8Bit(std::strerror(code));
}

// One command on one connection: connect, write the line, read the first answer line, close.
// A child of the backend, so that destroying the backend ends every exchange in flight without
// calling back.
class DaemonExchange : public QObject {
 public:
  DaemonExchange(QObject* parent, QString socketPath, QByteArray line, milliseconds connectTimeout,
                 milliseconds replyTimeout, QObject* context, EngineCallback<QJsonObject> done)
      : QObject(parent),
        socket_path_(std::move(socketPath)),
        line_(std::move(line)),
        connect_timeout_(connectTimeout),
        reply_timeout_(replyTimeout),
        context_(context),
        done_(std::move(done)),
        socket_(new QLocalSocket(this)),
        timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    // Every connection names this object as its receiver, which lets finish() cut them all with
    // one disconnect call.
    QObject::connect(timer_, &QTimer::timeout, this, [this] { onTimeout(); });
    QObject::connect(socket_, &QLocalSocket::connected, this, [this] { onConnected(); });
    QObject::connect(socket_, &QLocalSocket::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket_, &QLocalSocket::disconnected, this, [this] { onEnd(QString()); });
    QObject::connect(socket_, &QLocalSocket::errorOccurred, this,
                     [this](QLocalSocket::LocalSocketError) { onError(); });
  }

  void start() {
    // The timer starts first because connectToServer may report success or failure before it
    // returns. Started afterwards, it would overwrite the reply timeout that onConnected had just
    // set.
    timer_->start(connect_timeout_);
    socket_->connectToServer(socket_path_, QIODevice::ReadWrite);
  }

 private:
  void onConnected() {
    connected_ = true;
    // Restarting the one timer replaces the connect limit, so the reply time counts from here:
    // with a 3 s connect limit and a 30 s reply limit an exchange can last about 33 s.
    timer_->start(reply_timeout_);
    socket_->write(line_);
    socket_->flush();
  }

  void onReadable() {
    if (finished_) return;
    // An answer may arrive in pieces, so the bytes are collected until a line feed shows up;
    // whatever follows that line feed is dropped.
    buffer_ += socket_->readAll();
    const qsizetype eol = buffer_.indexOf('\n');
    if (eol >= 0) {
      finish(parse(buffer_.left(eol)));
    } else if (buffer_.size() > kMaxReplyBytes) {
      // Reached while no line feed has come, so a peer that never ends its line cannot make the
      // buffer grow without end.
      finish(ClientError{QStringLiteral("the VPN daemon's answer is longer than %1 bytes")
                             .arg(kMaxReplyBytes)});
    }
  }

  void onError() {
    if (finished_) return;
    if (!connected_) {
      finish(ClientError{daemonUnreachableMessage(socket_path_, ConnectError(*socket_))});
      return;
    }
    // A close by the peer is an ordinary end and is passed as an empty error; other failures after
    // connecting keep the socket's text.
    onEnd(socket_->error() == QLocalSocket::PeerClosedError ? QString() : socket_->errorString());
  }

  // The daemon closed the connection (or reading failed): what arrived without a line feed is
  // the last, and so the first, line.
  void onEnd(const QString& error) {
    if (finished_) return;
    // Bytes can still be waiting in the socket when the close is reported; without this read the
    // end of an answer would be lost.
    if (socket_->bytesAvailable() > 0) buffer_ += socket_->readAll();
    if (buffer_.indexOf('\n') >= 0 || !buffer_.isEmpty()) {
      const qsizetype eol = buffer_.indexOf('\n');
      finish(parse(eol >= 0 ? buffer_.left(eol) : buffer_));
      return;
    }
    // An end before the connection was made counts as an unreachable daemon, so the user gets the
    // setup advice.
    if (!connected_) {
      finish(ClientError{daemonUnreachableMessage(
          socket_path_, error.isEmpty() ? QStringLiteral("connection closed") : error)});
      return;
    }
    finish(ClientError{error.isEmpty()
                           ? QStringLiteral("the VPN daemon closed the connection without an answer")
                           : QStringLiteral("reading the VPN daemon's answer: ") + error});
  }

  // One timer serves both phases; connected_ tells which limit ran out and so which message fits.
  void onTimeout() {
    if (finished_) return;
    if (!connected_) {
      finish(ClientError{daemonUnreachableMessage(
          socket_path_, QStringLiteral("no connection within ") + Seconds(connect_timeout_))});
    } else {
      finish(ClientError{QStringLiteral("the VPN daemon did not answer within ") +
                         Seconds(reply_timeout_)});
    }
  }

  // Takes the line by value because the carriage return is chopped from it. Valid JSON is not
  // enough: "[]" parses without error and is still refused, since callers look up keys in an
  // object.
  static Result<QJsonObject> parse(QByteArray line) {
    if (line.endsWith('\r')) line.chop(1);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError)
      return ClientError{QStringLiteral("invalid answer from the VPN daemon: ") + error.errorString()};
    if (!doc.isObject())
      return ClientError{QStringLiteral("invalid answer from the VPN daemon: not a JSON object")};
    return doc.object();
  }

  // Ends the exchange, once: done_ is moved away here, so a second call would have no callback
  // left. The handlers test finished_ first for that reason.
  void finish(Result<QJsonObject> result) {
    finished_ = true;
    timer_->stop();
    // Disconnecting comes before abort(), which can itself emit disconnected and would otherwise
    // lead back into onEnd.
    socket_->disconnect(this);
    socket_->abort();
    deliverLater(context_.data(), std::move(done_), std::move(result));
    // Deferred because finish() usually runs inside a signal of socket_ or timer_, both children
    // of this object; deleting at once would destroy the sender in the middle of its signal.
    deleteLater();
  }

  const QString socket_path_;
  const QByteArray line_;
  const milliseconds connect_timeout_;
  const milliseconds reply_timeout_;
  // Becomes null if the context object is destroyed while the exchange is running, so no dangling
  // pointer is handed to deliverLater.
  QPointer<QObject> context_;
  EngineCallback<QJsonObject> done_;
  QLocalSocket* socket_;
  QTimer* timer_;
  QByteArray buffer_;
  // Set once and not cleared when the connection ends: it means the connection was made at some
  // point, which separates "unreachable" from "no answer".
  bool connected_ = false;
  bool finished_ = false;
};

// The daemon's "message", or "unknown error" when it gave none.
ClientError RefusalOf(const QJsonObject& reply) {
  // Also used for an answer with an unexpected status, so the message may be absent, empty or not
  // a string.
  const QJsonValue message = reply.value(u"message");
  if (message.isString() && !message.toString().isEmpty()) return ClientError{message.toString()};
  return ClientError{QStringLiteral("unknown error")};
}

// A missing or non-string status reads as an empty string and so matches none of the names
// compared here.
bool StatusIs(const QJsonObject& reply, QStringView status) {
  return reply.value(u"status").toString() == status;
}

}  // namespace

// The underlying error has to stay last: the stopped-daemon test builds this message with an empty
// error and expects the real one to start with it.
QString daemonUnreachableMessage(const QString& socketPath, const QString& underlyingError) {
  return QStringLiteral("VPN daemon not reachable at ") + socketPath +
         QStringLiteral(". Run the one-time setup once: sudo <plugin>/linux/install-daemon.sh (and "
                        "make sure your user is in the \"keelhaven\" group \u2014 log out/in after "
                        "running it). Underlying error: ") +
         underlyingError;
}

Result<std::unique_ptr<LinuxBackend>> LinuxBackend::create(LinuxBackendOptions options) {
  // The resolved path is stored back into the options because pingRequest later hands the same
  // path to the latency workers.
  if (options.libraryPath.isEmpty()) options.libraryPath = libVelaSoPath();
  Result<LibVelaNative> library = LibVelaNative::open(options.libraryPath);
  if (!library) return ClientError{library.errorMessage()};
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<LinuxBackend>(
      new LinuxBackend(std::move(options), std::move(library).value()));
}

// The worker limit is read from options_, since the parameter has already been moved from. This
// relies on options_ being declared before workers_.
LinuxBackend::LinuxBackend(LinuxBackendOptions options, LibVelaNative library)
    : options_(std::move(options)),
      library_(std::move(library)),
      workers_(std::make_unique<LatencyWorkers>(options_.maxConcurrentPings)) {}

LinuxBackend::~LinuxBackend() = default;

void LinuxBackend::sendCommand(const QJsonObject& command, milliseconds timeout, QObject* context,
                               EngineCallback<QJsonObject> done) {
  // Compact JSON contains no raw line feed, as those inside strings are escaped, so the one
  // appended below is the only one and marks the end of the command.
  QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact);
  line += '\n';
  // Nobody keeps this pointer: the exchange deletes itself in finish(), or goes with the backend
  // as its child.
  auto* exchange = new DaemonExchange(this, options_.socketPath, std::move(line),
                                      options_.timeouts.socketConnect, timeout, context,
                                      std::move(done));
  exchange->start();
}

void LinuxBackend::connect(const QString& config, bool killSwitch, QObject* context,
                           EngineCallback<bool> done) {
  const QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("connect")},
                            {QStringLiteral("config"), config},
                            {QStringLiteral("tunName"), QString::fromUtf16(kTunInterfaceName)},
                            {QStringLiteral("killSwitch"), killSwitch}};
  sendCommand(command, options_.timeouts.connect, context,
              [done = std::move(done)](Result<QJsonObject> reply) {
                // The transport failure is handled first because the reply may be dereferenced
                // only on success.
                if (!reply) return done(ClientError{reply.errorMessage()});
                if (StatusIs(*reply, u"connected")) return done(true);
                done(RefusalOf(*reply));
              });
}

void LinuxBackend::disconnect(QObject* context, EngineCallback<bool> done) {
  sendCommand({{QStringLiteral("cmd"), QStringLiteral("disconnect")}},
              options_.timeouts.disconnect, context,
              [done = std::move(done)](Result<QJsonObject> reply) {
                // A daemon that cannot be reached runs no tunnel of ours.
                done(!reply || StatusIs(*reply, u"disconnected"));
              });
}

void LinuxBackend::queryStatus(QObject* context, EngineCallback<DaemonStatus> done) {
  sendCommand({{QStringLiteral("cmd"), QStringLiteral("status")}}, options_.timeouts.status,
              context, [done = std::move(done)](Result<QJsonObject> reply) {
                if (!reply) return done(ClientError{reply.errorMessage()});
                if (!StatusIs(*reply, u"ok")) return done(RefusalOf(*reply));
                // Comparing with a JSON true accepts nothing else: a missing key, 1 or "true" all
                // count as false.
                done(DaemonStatus{reply->value(u"connected") == QJsonValue(true),
                                  reply->value(u"killSwitchEnabled") == QJsonValue(true)});
              });
}

void LinuxBackend::isConnected(QObject* context, EngineCallback<bool> done) {
  sendCommand({{QStringLiteral("cmd"), QStringLiteral("status")}}, options_.timeouts.status,
              context, [done = std::move(done)](Result<QJsonObject> reply) {
                // Sends the same command as queryStatus but gives no error: a daemon that fails to
                // answer counts as not connected.
                done(reply.ok() && reply->value(u"connected") == QJsonValue(true));
              });
}

void LinuxBackend::setKillSwitch(bool enabled, QObject* context, EngineCallback<bool> done) {
  sendCommand({{QStringLiteral("cmd"), QStringLiteral("set_kill_switch")},
               {QStringLiteral("enabled"), enabled}},
              options_.timeouts.setKillSwitch, context,
              [done = std::move(done)](Result<QJsonObject> reply) {
                if (!reply) return done(ClientError{reply.errorMessage()});
                if (StatusIs(*reply, u"ok")) return done(true);
                done(RefusalOf(*reply));
              });
}

void LinuxBackend::getObservatoryStatus(QObject* context, EngineCallback<QList<QJsonObject>> done) {
  sendCommand({{QStringLiteral("cmd"), QStringLiteral("observatory_status")}},
              options_.timeouts.observatoryStatus, context,
              [done = std::move(done)](Result<QJsonObject> reply) {
                // Stays empty when the exchange fails or the key is missing, so the caller gets a
                // list in every case. Entries that are not objects are skipped: [{"a":1}, 5]
                // yields one.
                QList<QJsonObject> statuses;
                if (reply) {
                  for (const QJsonValue& entry : reply->value(u"observatoryStatus").toArray()) {
                    if (entry.isObject()) statuses << entry.toObject();
                  }
                }
                done(std::move(statuses));
              });
}

Result<QString> LinuxBackend::getVersion() const { return velaVersionText(library_); }

Result<QString> LinuxBackend::convertShareLinkToOutboundJson(const QString& link) const {
  // The qualified name is needed: inside the class the plain one finds this one-argument member
  // and hides the free function.
  return kh::client::convertShareLinkToOutboundJson(library_, link);
}

PingRequest LinuxBackend::pingRequest(const QString& config) const {
  PingRequest request;
  request.libraryPath = options_.libraryPath;
  // The directory is made absolute: "/opt/app/libVela.so" gives "/opt/app", and a relative path is
  // resolved against the current directory.
  request.libraryDir = QFileInfo(options_.libraryPath).absolutePath();
  request.config = config;
  request.timeoutSeconds = kLatencyProbeTimeoutSeconds;
  request.probeUrl = options_.probeUrl;
  request.documentDir = options_.probeDocumentDir;
  request.runProgram = options_.runProgram;
  return request;
}

void LinuxBackend::pingServer(const QString& config, QObject* context, EngineCallback<int> done) {
  // The workers report a plain int, so a failed measurement reaches the caller as the value -1 and
  // not as an error.
  workers_->submit(pingRequest(config), context,
                   [done = std::move(done)](int ms) { done(ms); });
}

}  // namespace kh::client
