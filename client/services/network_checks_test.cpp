// The post-connect checks against loopback servers: an HTTP responder for the probe, a real
// OpenSSL TLS server with certificates made here for the DNS server check, and a resolver that
// answers when the test says.
#include <QNetworkAccessManager>
#include <QSslKey>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <mutex>

#include "client/services/network_checks.h"
#include "client/testing/http_responder.h"
#include "client/testing/test_registry.h"
#include "core/transport/internet/tls/testing/test_server.h"

using kh::client::testing::HttpAnswer;
using kh::client::testing::HttpResponder;
namespace tlstest = kh::tls::testing;

// Makes the three enums usable as column types in the data tables below, where QtTest looks a
// value's type up through Qt's metatype system. The macro has to stand outside any namespace,
// hence the full names.
Q_DECLARE_METATYPE(kh::client::ConnectivityStatus)
Q_DECLARE_METATYPE(kh::client::DnsHealthStatus)
Q_DECLARE_METATYPE(kh::client::DnsCertCheckResult)

namespace kh::client {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Starts a check and runs the event loop until its callback has stored a result, so that an
// asynchronous check reads like a plain call. T has to be named by the caller, because a lambda
// does not deduce into a std::function. The checks here get timeouts of 5 s at most, so an empty
// return after 10 s means that the check did not call back at all.
template <typename T>
std::optional<CheckOutcome<T>> waitFor(std::function<void(std::function<void(CheckOutcome<T>)>)> start) {
  std::optional<CheckOutcome<T>> outcome;
  start([&outcome](CheckOutcome<T> o) { outcome = o; });
  (void)QTest::qWaitFor([&] { return outcome.has_value(); }, 10'000);
  return outcome;
}

// Goes through PEM text, the form that both the TLS test helper and Qt understand, so that a
// certificate made here can serve as a trusted root.
QSslCertificate qtCert(const tlstest::TestCert& cert) {
  return QSslCertificate(QByteArray::fromStdString(cert.cert_pem()), QSsl::Pem);
}

// The certificate check of 127.0.0.1 (with `host` as the entry's name unless null) against the
// server on `port`.
std::optional<CheckOutcome<DnsCertCheckResult>> checkCertificate(
    quint16 port, const QString& host, milliseconds timeout,
    const QList<QSslCertificate>& roots = {}) {
  QNetworkAccessManager http;
  NetworkCheckTargets targets;
  targets.certificatePort = port;
  targets.trustedRoots = roots;
  NetworkChecks checks(http, targets);
  DnsCertTarget target{.address = "127.0.0.1"};
  // Null and empty strings differ here: only a null one leaves the optional unset, and then the
  // address is the expected name.
  if (!host.isNull()) target.host = host;
  return waitFor<DnsCertCheckResult>([&](auto done) {
    // The generation 11 has no meaning of its own; dnsCertificate() compares it to see that it is
    // handed back.
    checks.checkDnsServerCertificate(11, target, timeout, std::move(done));
  });
}

// Parsing real JSON keeps the difference between true and "true" that one row depends on. Text
// that does not parse would give an empty object, not an error.
QJsonObject record(const char* json) { return QJsonDocument::fromJson(json).object(); }

}  // namespace

// A slot whose name ends in _data fills the table for the slot without that ending, which QtTest
// then runs once per row. The class has no members: servers, targets and checks are built inside
// the slots, so no row depends on one before it.
class NetworkChecksTest : public QObject {
  Q_OBJECT

 private slots:
  void connectivity_data() {
    QTest::addColumn<QString>("probe");  // a path of the responder, or a whole URL
    QTest::addColumn<ConnectivityStatus>("status");
    QTest::newRow("200") << "/ok" << ConnectivityStatus::ok;
    QTest::newRow("204") << "/empty" << ConnectivityStatus::ok;
    QTest::newRow("301 is not followed") << "/moved" << ConnectivityStatus::ok;
    // connectivity() registers no answer for this path, so the row relies on how the responder
    // treats an unknown one.
    QTest::newRow("404") << "/missing" << ConnectivityStatus::failed;
    QTest::newRow("never finishes") << "/stall" << ConnectivityStatus::failed;
    QTest::newRow("refused") << "http://127.0.0.1:1/" << ConnectivityStatus::failed;
    QTest::newRow("not a URL") << "::" << ConnectivityStatus::failed;
    // QNetworkAccessManager can read local files too, and such a reply has no HTTP status. It must
    // not pass for a working connection.
    QTest::newRow("file URL") << "file:///etc/hostname" << ConnectivityStatus::failed;
  }
  void connectivity() {
    QFETCH(QString, probe);
    QFETCH(ConnectivityStatus, status);
    HttpResponder server;
    server.answer("/ok", {.body = "fine"});
    server.answer("/empty", {.status = 204});
    // Its target does not exist: following it would fail the check.
    server.answer("/moved", {.status = 301, .headers = {{"Location", "/gone"}}});
    // The reply does not finish, so the 500 ms given to the check decide this row.
    server.answer("/stall", {.trickle = true});
    QNetworkAccessManager http;
    NetworkCheckTargets targets;
    // The responder's URL is known only once it runs, so the table holds bare paths and they are
    // completed here.
    targets.probeUrl = probe.startsWith('/') ? server.url(probe) : QUrl(probe);
    NetworkChecks checks(http, targets);
    const auto outcome = waitFor<ConnectivityStatus>([&](auto done) {
      checks.checkConnectivity(7, milliseconds(500), std::move(done));
    });
    // QVERIFY leaves the slot on failure, which keeps the lines below from dereferencing an empty
    // optional.
    QVERIFY(outcome);
    QCOMPARE(outcome->generation, quint64(7));
    QCOMPARE(outcome->result, status);
    // Asks the server itself: no request for the redirect's target may have arrived.
    if (probe == "/moved") QCOMPARE(server.count("/gone"), 0);
  }

  // The threshold belongs to the healthy side: 3,000,000 µs equal 3000 ms and are healthy,
  // 3,000,001 µs are slow. The last row takes 1 ms, far below the limit, so it fails only if
  // `resolved` is looked at before the time.
  void classify_data() {
    QTest::addColumn<qint64>("elapsedUs");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<DnsHealthStatus>("status");
    QTest::newRow("quick") << qint64(40'000) << true << DnsHealthStatus::healthy;
    QTest::newRow("exactly the threshold") << qint64(3'000'000) << true << DnsHealthStatus::healthy;
    QTest::newRow("a microsecond over") << qint64(3'000'001) << true << DnsHealthStatus::slow;
    QTest::newRow("3.001 s") << qint64(3'001'000) << true << DnsHealthStatus::slow;
    QTest::newRow("not resolved, quick") << qint64(1'000) << false << DnsHealthStatus::failed;
  }
  void classify() {
    QFETCH(qint64, elapsedUs);
    QFETCH(bool, resolved);
    QFETCH(DnsHealthStatus, status);
    // The milliseconds convert to the microseconds parameter without loss: 3000 ms become
    // 3,000,000 µs.
    QCOMPARE(classifyDnsLookup(microseconds(elapsedUs), milliseconds(3000), resolved), status);
  }

  // The probe through a resolver that answers after `delayMs` (never when negative).
  void dnsHealth_data() {
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<DnsHealthStatus>("status");
    QTest::newRow("answer at once") << 0 << true << DnsHealthStatus::healthy;
    // The 150 ms lie between the 100 ms threshold and the 400 ms timeout that dnsHealth() passes,
    // so the answer is late but still counts.
    QTest::newRow("answer past the threshold") << 150 << true << DnsHealthStatus::slow;
    QTest::newRow("no address") << 0 << false << DnsHealthStatus::failed;
    // With a negative delay the resolver below does not call back, so `resolved` has no effect and
    // the check's own deadline gives the result.
    QTest::newRow("no answer in time") << -1 << true << DnsHealthStatus::failed;
  }
  void dnsHealth() {
    QFETCH(int, delayMs);
    QFETCH(bool, resolved);
    QFETCH(DnsHealthStatus, status);
    QNetworkAccessManager http;
    NetworkCheckTargets targets;
    targets.probeDomain = QStringLiteral("probe.test");
    QStringList asked;
    NetworkChecks checks(http, targets,
                         [&](const QString& name, QObject* context, std::function<void(bool)> done) {
                           asked.append(name);
                           if (delayMs >= 0) {
                             // Even a delay of 0 answers from the event loop and not inside the
                             // resolver call. The context drops the timer if that object is
                             // destroyed first.
                             QTimer::singleShot(delayMs, context, [done, resolved] { done(resolved); });
                           }
                         });
    const auto outcome = waitFor<DnsHealthResult>([&](auto done) {
      checks.checkDnsHealth(3, milliseconds(400), milliseconds(100), std::move(done));
    });
    QVERIFY(outcome);
    QCOMPARE(outcome->generation, quint64(3));
    QCOMPARE(outcome->result.status, status);
    // Comparing the whole list shows both that the configured domain was used and that it was
    // looked up once.
    QCOMPARE(asked, QStringList{"probe.test"});
    // Only a delayed answer gives a known lower bound: the 150 ms must be part of the measured
    // time.
    if (delayMs > 0) QVERIFY(outcome->result.elapsed >= milliseconds(delayMs));
  }

  // The system resolver, with a name that /etc/hosts answers.
  void dnsHealthWithTheSystemResolver() {
    QNetworkAccessManager http;
    NetworkCheckTargets targets;
    targets.probeDomain = QStringLiteral("localhost");
    NetworkChecks checks(http, targets);
    const auto outcome = waitFor<DnsHealthResult>([&](auto done) {
      checks.checkDnsHealth(1, milliseconds(5000), milliseconds(3000), std::move(done));
    });
    QVERIFY(outcome);
    QCOMPARE(outcome->result.status, DnsHealthStatus::healthy);
    // A zero would mean that the lookup was not timed.
    QVERIFY(outcome->result.elapsed > microseconds(0));
  }

  // The DNS server's certificate, from a real TLS server on loopback.
  void dnsCertificate_data() {
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("host");  // null: the entry has no host
    QTest::addColumn<DnsCertCheckResult>("result");
    QTest::newRow("address in the certificate") << "ip" << QString() << DnsCertCheckResult::ok;
    QTest::newRow("only a name, checked as address") << "name" << QString()
                                                     << DnsCertCheckResult::certificateInvalid;
    QTest::newRow("only a name, entry with that host") << "name" << "dns.example.test"
                                                       << DnsCertCheckResult::ok;
    QTest::newRow("entry with another host") << "name" << "other.example.test"
                                             << DnsCertCheckResult::certificateInvalid;
    // This certificate carries the right address, so the missing link to the trusted root is the
    // only reason to reject it. The expired one likewise has the right address and issuer, and
    // only its dates are wrong.
    QTest::newRow("issuer not trusted") << "self-signed" << QString()
                                        << DnsCertCheckResult::certificateInvalid;
    QTest::newRow("expired") << "expired" << QString() << DnsCertCheckResult::certificateInvalid;
  }
  void dnsCertificate() {
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(DnsCertCheckResult, result);
    tlstest::CertOptions root;
    root.dns_names = {};
    root.ca = true;
    root.common_name = "Test root";
    const tlstest::TestCert ca = tlstest::MakeCert(root);
    tlstest::CertOptions leaf;
    // Starts without names, so that the certificate carries just the address or the name set below
    // for its kind.
    leaf.dns_names = {};
    if (certificate == "ip" || certificate == "self-signed" || certificate == "expired") {
      leaf.ip_addresses = {"127.0.0.1"};
    }
    if (certificate == "name") leaf.dns_names = {"dns.example.test"};
    if (certificate == "expired") {
      // Both offsets are negative, so the whole validity period lies in the past.
      leaf.not_before_offset = -7200;
      leaf.not_after_offset = -3600;
    }
    const tlstest::TestCert cert =
        certificate == "self-signed" ? tlstest::MakeCert(leaf) : tlstest::MakeCert(leaf, &ca);

    tlstest::ServerOptions options;
    options.cert = cert;
    tlstest::TestServer server(options, tlstest::EchoSession);
    // The test root must be passed here: with an empty list the check would use the system's
    // roots, which do not know it, and the rows that expect ok would fail.
    const auto outcome = checkCertificate(server.port(), host, milliseconds(5000), {qtCert(ca)});
    QVERIFY(outcome);
    QCOMPARE(outcome->generation, quint64(11));
    QCOMPARE(outcome->result, result);
  }

  // The entry's host goes out as the server name; an address never does.
  void dnsCertificateServerName_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("entry with a host") << "dns.example.test";
    QTest::newRow("address only") << QString();
  }
  void dnsCertificateServerName() {
    QFETCH(QString, host);
    // Guards `hello`, which the peer's callback writes and this slot reads while the peer still
    // exists.
    std::mutex mu;
    std::string hello;
    tlstest::ScriptedPeer peer([&](kh::tls::ByteView record) {
      std::lock_guard lock(mu);
      // The first record of a handshake carries the server name as plain text, so keeping the raw
      // bytes and searching them is enough.
      hello.assign(record.begin(), record.end());
      return kh::tls::Bytes{};
    });
    // The peer answers nothing: the check runs out of time.
    const auto outcome = checkCertificate(peer.port(), host, milliseconds(500));
    QVERIFY(outcome);
    QCOMPARE(outcome->result, DnsCertCheckResult::unreachable);
    std::lock_guard lock(mu);
    // Without this the next comparison would also pass if nothing had been received.
    QVERIFY(!hello.empty());
    QCOMPARE(hello.find("127.0.0.1") != std::string::npos, false);
    if (!host.isNull()) QVERIFY(hello.find(host.toStdString()) != std::string::npos);
  }

  void dnsCertificateUnreachable_data() {
    QTest::addColumn<bool>("listening");
    QTest::newRow("refused") << false;
    QTest::newRow("accepts, never answers") << true;
  }
  void dnsCertificateUnreachable() {
    QFETCH(bool, listening);
    // The system completes the TCP connection for a listening socket by itself. Nothing here reads
    // from it, so the TLS handshake gets no answer.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    // Read before close(), since a server that no longer listens reports port 0. The closed port
    // then refuses the connection.
    const quint16 port = silent.serverPort();
    if (!listening) silent.close();
    const auto outcome = checkCertificate(port, QString(), milliseconds(400));
    QVERIFY(outcome);
    QCOMPARE(outcome->result, DnsCertCheckResult::unreachable);
  }

  void activeBackend_data() {
    QTest::addColumn<QList<QJsonObject>>("records");
    QTest::addColumn<QString>("picked");  // its outboundTag, null: none
    // Three rules in one row: b is fastest with 10 ms but dead, c is alive but its missing delay
    // counts as 2^30, so a wins with 120 ms.
    QTest::newRow("alive beats faster dead, and a missing delay")
        << QList<QJsonObject>{record(R"({"alive":true,"delayMs":120,"outboundTag":"a"})"),
                              record(R"({"alive":false,"delayMs":10,"outboundTag":"b"})"),
                              record(R"({"alive":true,"outboundTag":"c"})")}
        << "a";
    QTest::newRow("smallest delay") << QList<QJsonObject>{record(R"({"alive":true,"delayMs":90,"outboundTag":"a"})"),
                                                          record(R"({"alive":true,"delayMs":30,"outboundTag":"b"})")}
                                    << "b";
    QTest::newRow("tie: the earlier") << QList<QJsonObject>{record(R"({"alive":true,"delayMs":30,"outboundTag":"a"})"),
                                                            record(R"({"alive":true,"delayMs":30,"outboundTag":"b"})")}
                                      << "a";
    // Only the JSON value true counts as alive, so even a delay of 1 ms does not help this record.
    QTest::newRow("alive as text is not alive")
        << QList<QJsonObject>{record(R"({"alive":"true","delayMs":1,"outboundTag":"a"})")} << QString();
    QTest::newRow("empty list") << QList<QJsonObject>{} << QString();
  }
  void activeBackend() {
    QFETCH(QList<QJsonObject>, records);
    QFETCH(QString, picked);
    const std::optional<QJsonObject> best = pickActiveBackend(records);
    // A null `picked` stands for no backend; the tag is compared only when there is one.
    QCOMPARE(best.has_value(), !picked.isNull());
    if (best) QCOMPARE(best->value("outboundTag").toString(), picked);
  }
};

KH_CLIENT_TEST(NetworkChecksTest);

}  // namespace kh::client

#include "network_checks_test.moc"
