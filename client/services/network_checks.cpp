/*
 * Runs three checks of the network: an HTTP probe, a timed DNS lookup and a TLS handshake with a
 * DNS server. Each check reports through its callback, with the caller's generation number copied
 * into the outcome so that it can be matched to its request. The lookup and the handshake each
 * have a deadline timer and a flag that lets only the first result through. Two plain functions
 * beside the class grade a lookup and choose a backend.
 */
#include "client/services/network_checks.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <memory>

#include "client/utils/http_get.h"

namespace kh::client {
namespace {

void systemResolve(const QString& name, QObject* context, std::function<void(bool)> done) {
  QHostInfo::lookupHost(name, context, [done = std::move(done)](const QHostInfo& info) {
    done(info.error() == QHostInfo::NoError && !info.addresses().isEmpty());
  });
}

}  // namespace

DnsHealthStatus classifyDnsLookup(std::chrono::microseconds elapsed,
                                  std::chrono::microseconds slowThreshold, bool resolved) {
  // A lookup that failed is never called slow, however long it took. A time of exactly the
  // threshold is still healthy.
  if (!resolved) return DnsHealthStatus::failed;
  return elapsed > slowThreshold ? DnsHealthStatus::slow : DnsHealthStatus::healthy;
}

std::optional<QJsonObject> pickActiveBackend(const QList<QJsonObject>& observatoryStatus) {
  // Used for a delay that is missing or no whole number, so a backend with a measured delay, say
  // 80, is preferred, yet one without is still picked when no other is alive.
  constexpr qint64 kUnknownDelay = qint64(1) << 30;
  std::optional<QJsonObject> best;
  qint64 bestDelay = 0;
  for (const QJsonObject& record : observatoryStatus) {
    if (record.value(QLatin1String("alive")) != QJsonValue(true)) continue;
    const QJsonValue delay = record.value(QLatin1String("delayMs"));
    const qint64 ms = delay.isDouble() ? delay.toInteger(kUnknownDelay) : kUnknownDelay;
    // The strict comparison keeps the earlier record on equal delays.
    if (!best || ms < bestDelay) {
      best = record;
      bestDelay = ms;
    }
  }
  return best;
}

// An empty resolver is replaced by the system lookup, so resolver_ can be called without a test.
NetworkChecks::NetworkChecks(QNetworkAccessManager& http, NetworkCheckTargets targets,
                             Resolver resolver, QObject* parent)
    : QObject(parent),
      http_(http),
      targets_(std::move(targets)),
      resolver_(resolver ? std::move(resolver) : Resolver(systemResolve)) {}

NetworkChecks::~NetworkChecks() = default;

void NetworkChecks::checkConnectivity(quint64 generation, std::chrono::milliseconds timeout,
                                      std::function<void(CheckOutcome<ConnectivityStatus>)> done) {
  if (!isHttpUrl(targets_.probeUrl)) {
    // Reported from the event loop, not from inside this call, so the caller is not re-entered
    // before checkConnectivity() returns.
    QTimer::singleShot(0, this, [generation, done = std::move(done)] {
      done({generation, ConnectivityStatus::failed});
    });
    return;
  }
  HttpGetOptions get;
  get.timeout = timeout;
  get.maxBodyBytes = 1024 * 1024;
  // A redirect is an answer in itself: its 3xx status falls within the 200 to 399 accepted below,
  // so it is not followed.
  get.followRedirects = false;
  httpGet(http_, targets_.probeUrl, get, this,
          [generation, done = std::move(done)](Result<HttpResponse> response) {
            const bool ok = response && response->status >= 200 && response->status <= 399;
            done({generation, ok ? ConnectivityStatus::ok : ConnectivityStatus::failed});
          });
}

void NetworkChecks::checkDnsHealth(quint64 generation, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds slowThreshold,
                                   std::function<void(CheckOutcome<DnsHealthResult>)> done) {
  struct Lookup {
    QElapsedTimer stopwatch;
    bool finished = false;
    std::function<void(CheckOutcome<DnsHealthResult>)> done;
  };
  auto lookup = std::make_shared<Lookup>();
  lookup->done = std::move(done);
  const auto finish = [lookup, generation, slowThreshold](bool resolved) {
    // The deadline and the resolver both end here; whichever comes second is dropped, so a late
    // answer cannot report again.
    if (lookup->finished) return;
    lookup->finished = true;
    const std::chrono::microseconds elapsed(lookup->stopwatch.nsecsElapsed() / 1000);
    lookup->done({generation, {classifyDnsLookup(elapsed, slowThreshold, resolved), elapsed}});
  };
  auto* deadline = new QTimer(this);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this, [finish, deadline] {
    deadline->deleteLater();
    finish(false);
  });
  lookup->stopwatch.start();
  deadline->start(timeout);
  // Becomes null once the timer is deleted, so a resolver that answers after the deadline does not
  // touch a dead object.
  QPointer<QTimer> timer(deadline);
  resolver_(targets_.probeDomain, this, [finish, timer](bool resolved) {
    if (timer) {
      timer->stop();
      timer->deleteLater();
    }
    finish(resolved);
  });
}

void NetworkChecks::checkDnsServerCertificate(
    quint64 generation, const DnsCertTarget& target, std::chrono::milliseconds timeout,
    std::function<void(CheckOutcome<DnsCertCheckResult>)> done) {
  auto* socket = new QSslSocket(this);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Given roots replace the default ones; they are not added to them.
  if (!targets_.trustedRoots.isEmpty()) tls.setCaCertificates(targets_.trustedRoots);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(tls);

  // Reported once; the socket goes with it.
  auto finished = std::make_shared<bool>(false);
  const auto finish = [socket, finished, generation,
                       done = std::move(done)](DnsCertCheckResult result) {
    if (*finished) return;
    *finished = true;
    // Signals are cut first, because abort() could emit more of them into the handlers below.
    // Deletion waits for the event loop, since this can run inside one of the socket's own
    // signals.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    done({generation, result});
  };
  // A certificate that does not verify shows as an error list, then as a failed handshake.
  auto handshakeFailed = std::make_shared<bool>(false);
  // The errors are only noted, not ignored, so the handshake goes on to fail and errorOccurred
  // reports the result.
  connect(socket, &QSslSocket::sslErrors, this,
          [handshakeFailed](const QList<QSslError>&) { *handshakeFailed = true; });
  connect(socket, &QSslSocket::encrypted, this,
          [finish] { finish(DnsCertCheckResult::ok); });
  connect(socket, &QAbstractSocket::errorOccurred, this,
          [finish, handshakeFailed](QAbstractSocket::SocketError error) {
            const bool tlsFailure = *handshakeFailed ||
                                    error == QAbstractSocket::SslHandshakeFailedError ||
                                    error == QAbstractSocket::SslInternalError ||
                                    error == QAbstractSocket::SslInvalidUserDataError;
            finish(tlsFailure ? DnsCertCheckResult::certificateInvalid
                              : DnsCertCheckResult::unreachable);
          });
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this,
          [finish] { finish(DnsCertCheckResult::unreachable); });
  // Started before connecting, so one time limit covers both the connection and the handshake.
  deadline->start(timeout);

  // The name the certificate must carry, also sent as SNI when it is not an address.
  const QString expectedName = target.host && !target.host->isEmpty() ? *target.host : target.address;
  // The connection goes to the address even when a host is given; the host serves only as the name
  // to verify.
  socket->connectToHostEncrypted(target.address, targets_.certificatePort, expectedName);
}

}  // namespace kh::client
