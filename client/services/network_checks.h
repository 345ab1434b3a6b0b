// The checks run right after the tunnel comes up, when the machine's traffic already flows
// through it: does a real HTTPS request succeed, does name resolution work and how fast, and
// does the first DNS server present a valid certificate (a sign that nobody on the local
// network intercepts DNS). None of them fails: every error is folded into its result.
//
// Each check is started for one connection attempt and hands its result back together with
// that attempt's generation, so that the connection service can drop the result of an earlier
// connect. Results are delivered on the UI thread, never after the checker is destroyed.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

#include "client/models/dns_health_result.h"
#include "client/models/enums.h"

class QNetworkAccessManager;

namespace kh::client {

inline constexpr std::chrono::milliseconds kConnectivityTimeout{8'000};
inline constexpr std::chrono::milliseconds kDnsHealthTimeout{5'000};
inline constexpr std::chrono::milliseconds kDnsSlowThreshold{3'000};
inline constexpr std::chrono::milliseconds kDnsCertificateTimeout{5'000};

// What the checks talk to. The application keeps the defaults; tests point them at their own
// servers.
struct NetworkCheckTargets {
  // Answers 204 to anyone, over HTTPS.
  QUrl probeUrl{QStringLiteral("https://www.gstatic.com/generate_204")};
  QString probeDomain{QStringLiteral("www.google.com")};
  quint16 certificatePort = 443;
  // The roots the DNS server's certificate must chain to; the system's when empty.
  QList<QSslCertificate> trustedRoots{};
};

// The DNS server whose certificate is checked: its address, and the name it serves under when
// the entry has one (then used as the expected name and as SNI).
struct DnsCertTarget {
  QString address{};
  std::optional<QString> host{};
};

// A result with the generation of the connection it was started for.
template <typename T>
struct CheckOutcome {
  quint64 generation = 0;
  T result{};
};

// Not resolved: failed; resolved in more than `slowThreshold`: slow; otherwise healthy.
DnsHealthStatus classifyDnsLookup(std::chrono::microseconds elapsed,
                                  std::chrono::microseconds slowThreshold, bool resolved);

// The outbound in use: the alive record ("alive" true) with the smallest "delayMs" (a missing
// one counts as 2^30), the earlier one on a tie; absent when none is alive.
std::optional<QJsonObject> pickActiveBackend(const QList<QJsonObject>& observatoryStatus);

class NetworkChecks : public QObject {
  Q_OBJECT

 public:
  // Resolves a name and says whether it gave at least one address; the system resolver (any
  // address family) by default. May answer late or never: the check has its own deadline.
  using Resolver = std::function<void(const QString& name, QObject* context,
                                      std::function<void(bool resolved)> done)>;

  explicit NetworkChecks(QNetworkAccessManager& http, NetworkCheckTargets targets = {},
                         Resolver resolver = {}, QObject* parent = nullptr);
  ~NetworkChecks() override;

  const NetworkCheckTargets& targets() const { return targets_; }

  // GET of the probe URL with the client's default headers: a status from 200 to 399 (a
  // redirect is not followed) within `timeout` is ok; anything else, an unusable URL included,
  // failed.
  virtual void checkConnectivity(quint64 generation, std::chrono::milliseconds timeout,
                                 std::function<void(CheckOutcome<ConnectivityStatus>)> done);
  // Resolves the probe domain and times the lookup; no answer within `timeout` is failed.
  virtual void checkDnsHealth(quint64 generation, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds slowThreshold,
                              std::function<void(CheckOutcome<DnsHealthResult>)> done);
  // A TLS handshake with the server on the certificate port, verified against the trusted
  // roots and the expected name (the host when given, else the address). Ok on success (the
  // connection is closed at once); a failed handshake, a certificate that does not verify
  // included, is certificateInvalid; refused, unreachable or out of time is unreachable.
  virtual void checkDnsServerCertificate(
      quint64 generation, const DnsCertTarget& target, std::chrono::milliseconds timeout,
      std::function<void(CheckOutcome<DnsCertCheckResult>)> done);

 private:
  QNetworkAccessManager& http_;
  NetworkCheckTargets targets_;
  Resolver resolver_;
};

}  // namespace kh::client
