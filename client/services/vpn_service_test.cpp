#include "client/services/vpn_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <deque>

#include "client/models/preference_keys.h"
#include "client/services/connect_orchestrator.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

using namespace std::chrono_literals;

// Answers later on the event loop, as the daemon's answers arrive.
void Later(std::function<void()> f) {
  // Queued although sender and receiver share a thread: a direct call would run the callback
  // inside the service's own call, an order the daemon's answers do not have. The context is the
  // application object, so a pending function can outlive the Fixture; the callers here capture
  // copies, not references into the fakes.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

// The engine as the service sees it, scripted by the test. Connect answers are taken in order
// (true when the script is empty); with `holdConnects` they wait until the test releases them.
class FakeEngine : public VpnEngine {
 public:
  // An entry has three possible meanings: true (connected), false (refused without a text) or a
  // ClientError with its text.
  std::deque<Result<bool>> connectAnswers;
  bool holdConnects = false;
  // Deliveries that wait, oldest first. The outcome is already fixed when an entry is added; only
  // its arrival is postponed.
  std::deque<std::function<void()>> heldConnects;
  QStringList documents;
  // Status answers in order; once used up, `up`.
  std::deque<Result<bool>> statusAnswers;
  // The pretended tunnel. A successful connect sets it and a successful disconnect clears it; a
  // scripted status answer leaves it alone. A test may set it directly to stand for a tunnel that
  // was there before the service.
  bool up = false;
  // Counts queryStatus calls, not isConnected.
  int statusQuestions = 0;
  int disconnects = 0;
  // Not used up like the scripts above: it answers each disconnect until the test replaces it.
  Result<bool> disconnectAnswer = true;
  QList<bool> killSwitchCalls;
  QList<QJsonObject> observatory;

  void connect(const QString& document, bool, SplitMode, const QStringList&, QObject* context,
               EngineCallback<bool> done) override {
    documents.append(document);
    Result<bool> answer = true;
    if (!connectAnswers.empty()) {
      answer = connectAnswers.front();
      connectAnswers.pop_front();
    }
    // Set at the request, not at the delivery, so a held connect already counts as a tunnel that
    // is up. A refusal or an error leaves the earlier value.
    if (answer.ok() && answer.value()) up = true;
    if (holdConnects) {
      heldConnects.push_back([context, done, answer] { deliverLater(context, done, answer); });
      return;
    }
    deliverLater(context, done, answer);
  }
  // Needs a held connect, since front() of an empty deque is undefined; tests first wait until
  // `documents` has grown, which happens in the same call that adds the entry. The answer still
  // goes through deliverLater, so the service sees it only after the loop has run.
  void releaseConnect() {
    std::function<void()> next = heldConnects.front();
    heldConnects.pop_front();
    next();
  }
  // The call is counted even when it is scripted to fail; in that case the tunnel stays up.
  void disconnect(QObject* context, EngineCallback<bool> done) override {
    ++disconnects;
    if (disconnectAnswer.ok()) up = false;
    deliverLater(context, done, disconnectAnswer);
  }
  void isConnected(QObject* context, EngineCallback<bool> done) override {
    deliverLater(context, done, Result<bool>(up));
  }
  // A scripted answer takes precedence over `up` for one question. With the script {fail} and `up`
  // true, the first question fails and the second reports a running tunnel.
  void queryStatus(QObject* context, EngineCallback<DaemonStatus> done) override {
    ++statusQuestions;
    Result<bool> answer = up;
    if (!statusAnswers.empty()) {
      answer = statusAnswers.front();
      statusAnswers.pop_front();
    }
    if (!answer.ok()) {
      // The error has to be wrapped again because the script holds Result<bool> while the caller
      // expects Result<DaemonStatus>; the text is carried over.
      deliverLater(context, done, Result<DaemonStatus>(ClientError{answer.errorMessage()}));
      return;
    }
    deliverLater(context, done, Result<DaemonStatus>(DaemonStatus{answer.value(), false}));
  }
  // Fails on purpose whatever is asked, so that a test can see the error logged while the chosen
  // setting stays.
  void setKillSwitch(bool enabled, QObject* context, EngineCallback<bool> done) override {
    killSwitchCalls.append(enabled);
    deliverLater(context, done, Result<bool>(ClientError{"kill switch: no table"}));
  }
  void getObservatoryStatus(QObject* context, EngineCallback<QList<QJsonObject>> done) override {
    deliverLater(context, done, Result<QList<QJsonObject>>(observatory));
  }
  void requestPermission(QObject* context, EngineCallback<bool> done) override {
    deliverLater(context, done, Result<bool>(true));
  }
  void getVersion(QObject* context, EngineCallback<QString> done) override {
    deliverLater(context, done, Result<QString>(QString()));
  }
  void pingServer(const QString&, QObject* context, EngineCallback<int> done) override {
    deliverLater(context, done, Result<int>(-1));
  }
  void convertShareLinkToOutboundConfig(const QString& link, QObject* context,
                                        EngineCallback<QJsonObject> done) override {
    if (!link.startsWith(QStringLiteral("vless://"))) {
      deliverLater(context, done, Result<QJsonObject>(ClientError{"unsupported link"}));
      return;
    }
    deliverLater(context, done,
                 Result<QJsonObject>(QJsonObject{
                     {"outbounds", QJsonArray{QJsonObject{{"protocol", "vless"},
                                                          {"tag", link.mid(8)}}}}}));
  }
};

// Checks whose results the test hands out; each call is remembered with its generation.
struct FakeChecks {
  // Read when a DNS check starts, so a change affects later checks and not one already queued.
  std::optional<DnsHealthResult> dnsAnswer = DnsHealthResult{DnsHealthStatus::healthy, 20ms};
  // With no dnsAnswer, the DNS checks wait here: generation and callback.
  std::deque<std::function<void(DnsHealthResult)>> heldDns;
  QStringList certAddresses;
  int connectivityRuns = 0;

  // The three functions capture `this`, so this object has to outlive the service that holds them.
  PostConnectChecks checks() {
    return PostConnectChecks{
        [this](quint64 generation, std::function<void(CheckOutcome<DnsHealthResult>)> done) {
          // Binds the generation at the start of the check. A result released after a later
          // connect therefore still carries the generation of its own connection, which is what
          // the service uses to recognize it as stale.
          auto answer = [generation, done](DnsHealthResult result) {
            done(CheckOutcome<DnsHealthResult>{generation, result});
          };
          if (!dnsAnswer) {
            heldDns.push_back(answer);
            return;
          }
          Later([answer, result = *dnsAnswer] { answer(result); });
        },
        [this](quint64 generation, const DnsCertTarget& target,
               std::function<void(CheckOutcome<DnsCertCheckResult>)> done) {
          // Recorded when the check starts, so entry n belongs to the n-th connect that reached
          // its checks.
          certAddresses.append(target.address);
          Later([generation, done] { done({generation, DnsCertCheckResult::ok}); });
        },
        [this](quint64 generation, std::function<void(CheckOutcome<ConnectivityStatus>)> done) {
          ++connectivityRuns;
          Later([generation, done] { done({generation, ConnectivityStatus::ok}); });
        }};
  }
};

// `config` may be a share link, the text of a JSON document or empty; the tests use all three.
Server Candidate(const QString& id, const QString& config) {
  Server server;
  server.id = id;
  server.displayName = id;
  server.subscriptionId = QStringLiteral("sub_1");
  server.config = config;
  return server;
}

// Joins level and text with one space, so an entry compares as "INFO Connected using Vela
// (libVela)".
QStringList Messages(const QList<VpnLogEntry>& logs) {
  QStringList lines;
  for (const auto& entry : logs) lines << entry.level + u' ' + entry.message;
  return lines;
}

DnsServerEntry Udp(const char* id, const char* ip, bool enabled = true) {
  DnsServerEntry entry;
  entry.id = QString::fromLatin1(id);
  entry.label = entry.id;
  entry.protocol = DnsProtocol::udp;
  entry.ip = QString::fromLatin1(ip);
  entry.enabled = enabled;
  return entry;
}

// Malformed JSON or a missing "dns.servers" gives an empty array instead of an error. Its first()
// then reads as an empty string, so the caller's comparison is what fails.
QJsonArray DnsServersOf(const QString& document) {
  return QJsonDocument::fromJson(document.toUtf8()).object()["dns"].toObject()["servers"].toArray();
}

// `service` is declared last and so destroyed first, while the store, the engine and the checks it
// refers to still exist. Keep that order when adding members.
struct Fixture {
  InMemoryPreferenceStore store;
  FakeEngine engine;
  FakeChecks checks;
  QList<std::chrono::milliseconds> pauses;
  std::unique_ptr<VpnService> service;

  // The default of one hour keeps the poll out of tests that are not about it; otherwise it would
  // ask status questions in between and could notice a tunnel change on its own.
  explicit Fixture(std::chrono::milliseconds poll = 1h) {
    VpnServiceOptions options;
    options.pollInterval = poll;
    options.clockInterval = 5ms;
    // Records the real random pause but returns 1 ms: the range can be checked without waiting
    // through it. The lambda captures `this`, so a Fixture must stay where it was built.
    options.retryDelay = [this] {
      pauses.append(connect_orchestrator::randomConnectRetryDelay());
      return 1ms;
    };
    service = std::make_unique<VpnService>(store, engine, checks.checks(), options);
  }

  // Runs the candidate loop to its end and gives its result.
  bool connect(QList<Server> candidates) {
    std::optional<bool> result;
    service->connectToCandidates(candidates, SplitMode::off, {}, [&](bool ok) { result = ok; });
    // A timeout aborts the process. QVERIFY cannot be used, as it returns without a value, and
    // returning normally would leave the callback with a reference to a dead local.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 5000)) qFatal("no connect result");
    return *result;
  }
  // A finished connect is not the end of the work: checks and DNS switches follow it, and busy()
  // covers them. Gives false after 5 s, so the caller has to verify the result.
  bool settle() {
    return QTest::qWaitFor([&] { return !service->busy(); }, 5000);
  }
};

}  // namespace

// Qt Test runs the private slots one after another; a slot whose name ends in _data supplies the
// rows for its namesake, which runs once per row. Tests that need a service build their own
// Fixture, so no state passes from one to the next.
class VpnServiceTest : public QObject {
  Q_OBJECT

 private slots:
  // Candidates in order, a random pause of 0.5 to 1.5 s before each but the first; the first
  // that connects ends the loop; after all fail, the last failure is the error.
  void candidateLoop_data() {
    QTest::addColumn<QStringList>("answers");  // per candidate: "ok", "false" or an error text
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("tried");
    QTest::addColumn<QString>("lastError");
    QTest::newRow("first connects") << QStringList{"ok", "ok"} << true << 1 << "";
    // The third answer must stay unused: two candidates are tried, then the loop ends.
    QTest::newRow("second connects") << QStringList{"e1", "ok", "ok"} << true << 2 << "";
    QTest::newRow("all three fail: the third's error")
        << QStringList{"e1", "false", "daemon says no"} << false << 3 << "daemon says no";
    // A plain false brings no text, so the error shown is the service's own.
    QTest::newRow("daemon's plain refusal")
        << QStringList{"false"} << false << 1 << "Failed to connect using libVela";
  }
  void candidateLoop() {
    QFETCH(QStringList, answers);
    QFETCH(bool, connected);
    QFETCH(int, tried);
    QFETCH(QString, lastError);
    Fixture f;
    QList<Server> candidates;
    for (qsizetype i = 0; i < answers.size(); ++i) {
      candidates << Candidate(QString::number(i), QStringLiteral("vless://s%1").arg(i));
      if (answers[i] == "ok") {
        f.engine.connectAnswers.push_back(true);
      } else if (answers[i] == "false") {
        f.engine.connectAnswers.push_back(false);
      } else {
        f.engine.connectAnswers.push_back(ClientError{answers[i]});
      }
    }
    QCOMPARE(f.connect(candidates), connected);
    QCOMPARE(f.engine.documents.size(), tried);
    // One candidate gives no pause, three give two.
    QCOMPARE(f.pauses.size(), tried - 1);
    for (auto pause : f.pauses) QVERIFY(pause >= 500ms && pause <= 1500ms);
    for (int i = 0; i < tried; ++i) {
      const QJsonObject doc = QJsonDocument::fromJson(f.engine.documents[i].toUtf8()).object();
      // The tag identifies the candidate, so this proves the order and not just the number of
      // attempts.
      QCOMPARE(doc["outbounds"].toArray()[0].toObject()["tag"].toString(), QStringLiteral("s%1").arg(i));
    }
    QCOMPARE(f.service->status(), connected ? ConnectionStatus::connected : ConnectionStatus::error);
    QCOMPARE(f.service->lastErrorText(), lastError);
    // Holds the candidate's own configuration (the share link here), not the document built from
    // it, and is kept after a failure too.
    QCOMPARE(f.service->lastConfig(), std::optional<QString>(candidates[tried - 1].config));
    if (!connected) {
      // Each failure leaves two entries, the status change first.
      const QStringList logs = Messages(f.service->logs());
      // Three failed candidates leave six entries; the entry before the last is the final
      // attempt's status change.
      QCOMPARE(logs.size(), 2 * tried);
      QCOMPARE(logs[logs.size() - 2], QStringLiteral("ERROR VPN engine reported an error"));
    }
    QVERIFY(f.settle());
  }

  void conversionFailureIsAnAttemptFailure() {
    Fixture f;
    // One candidate is JSON cut short, the other a link the fake refuses. Both fail before the
    // engine is asked to connect, yet the loop still moves on from the first to the second.
    QVERIFY(!f.connect({Candidate("bad", "{\"outbounds\":"), Candidate("odd", "trojan://x")}));
    QCOMPARE(f.engine.documents.size(), 0);
    const QStringList logs = Messages(f.service->logs());
    QCOMPARE(logs.size(), 4);
    // Only the prefix is compared because the rest is the text of the JSON error. Entries 0 and 2
    // are the status changes.
    QVERIFY(logs[1].startsWith("ERROR Failed to convert share link: "));
    QCOMPARE(logs[3], QStringLiteral("ERROR Failed to convert share link: unsupported link"));
    // The error carries the bare text; the "Failed to convert" prefix belongs to the log alone.
    QCOMPARE(f.service->lastErrorText(), QStringLiteral("unsupported link"));
  }

  // A remote document's control API and statistics never reach the daemon, and the log says so.
  void unusedMembersAreLoggedAndLeftOut() {
    Fixture f;
    // This configuration is a document already: the fake's conversion would refuse it, so a
    // successful connect also shows that it did not go through there.
    QVERIFY(f.connect({Candidate(
        "json", "{\"API\":{\"tag\":\"api\"},\"stats\":{},\"outbounds\":[{\"protocol\":\"vless\"}]}")}));
    QVERIFY(Messages(f.service->logs()).contains(
        "WARNING Left out of the server's configuration (not used by this client): API, stats"));
    const QJsonObject sent = QJsonDocument::fromJson(f.engine.documents[0].toUtf8()).object();
    QVERIFY(!sent.contains("API") && !sent.contains("stats"));
  }

  void connectedStateAndChecks() {
    Fixture f;
    // Has to be set before the connect. The first poll is an hour away, so the list checked below
    // comes from connecting itself.
    f.engine.observatory = {QJsonObject{{"outboundTag", "proxy"}, {"alive", true}}};
    QVERIFY(f.connect({Candidate("a", "vless://a")}));
    QCOMPARE(f.service->engineLabel(), QStringLiteral("Vela (libVela)"));
    QCOMPARE(f.service->observatoryStatus().size(), 1);
    QCOMPARE(f.service->activeBackend()->value("outboundTag").toString(), QStringLiteral("proxy"));
    QVERIFY(f.service->isPolling());
    QVERIFY(f.settle());
    QCOMPARE(f.service->dnsHealthStatus(), std::optional(DnsHealthStatus::healthy));
    QCOMPARE(f.service->dnsCertCheckResult(), std::optional(DnsCertCheckResult::ok));
    QCOMPARE(f.service->connectivityStatus(), std::optional(ConnectivityStatus::ok));
    QCOMPARE(f.checks.certAddresses, QStringList{"8.8.8.8"});
    // Compares the whole log: good check results add no entry.
    QCOMPARE(Messages(f.service->logs()), QStringList{"INFO Connected using Vela (libVela)"});
    // The clock counts whole seconds from the connect.
    QTRY_VERIFY(f.service->connectionDuration() >= 3s);

    f.service->disconnect();
    // The engine's answer is queued, so the status changes later. The values after it are read
    // without a wait and must already be reset when the new status is visible.
    QTRY_COMPARE(f.service->status(), ConnectionStatus::disconnected);
    QVERIFY(!f.service->isPolling());
    QCOMPARE(f.service->connectionDuration(), 0s);
    QVERIFY(f.service->observatoryStatus().isEmpty());
    QVERIFY(!f.service->dnsHealthStatus());
  }

  // Unhealthy DNS moves the next enabled server to the front and connects again, until DNS is
  // healthy or every enabled server has been first once.
  void dnsAutoSwitch_data() {
    QTest::addColumn<int>("enabled");
    QTest::addColumn<bool>("autoSwitch");
    QTest::addColumn<int>("health");
    QTest::addColumn<QStringList>("switchLogs");
    // The first connect counts as attempt 1, so the first switch reads "2/2". With n enabled
    // servers there are at most n - 1 switches.
    QTest::newRow("two servers, failed: one switch")
        << 2 << true << int(DnsHealthStatus::failed)
        << QStringList{"INFO Switching DNS provider (attempt 2/2)..."};
    QTest::newRow("three servers, slow: two switches")
        << 3 << true << int(DnsHealthStatus::slow)
        << QStringList{"INFO Switching DNS provider (attempt 2/3)...",
                       "INFO Switching DNS provider (attempt 3/3)..."};
    QTest::newRow("one server: none") << 1 << true << int(DnsHealthStatus::failed) << QStringList{};
    QTest::newRow("switched off: none") << 3 << false << int(DnsHealthStatus::failed) << QStringList{};
    QTest::newRow("healthy: none") << 3 << true << int(DnsHealthStatus::healthy) << QStringList{};
  }
  void dnsAutoSwitch() {
    QFETCH(int, enabled);
    QFETCH(bool, autoSwitch);
    QFETCH(int, health);
    QFETCH(QStringList, switchLogs);
    Fixture f;
    QList<DnsServerEntry> entries{Udp("a", "192.0.2.1"), Udp("off", "192.0.2.9", false)};
    if (enabled > 1) entries << Udp("b", "192.0.2.2");
    if (enabled > 2) entries << Udp("c", "2001:db8::3");
    f.service->setDnsServerEntries(entries);
    f.service->setDnsAutoSwitchEnabled(autoSwitch);
    // The same result answers the check of each connect, so switching never helps and ends only
    // when the servers run out. The 3001 ms matter just for the text of the warning; the fake sets
    // the status itself.
    f.checks.dnsAnswer = DnsHealthResult{DnsHealthStatus(health), 3001ms};
    // From the first connect on, the service reads busy until the last switch is done: a
    // caller waiting for it (the command line) never reports between two DNS attempts.
    bool connected = false, idleTooEarly = false;
    // Looks at every changed(), since a short idle moment between two attempts would be missed by
    // a look at the end. With two expected switches, being idle before the third document is too
    // early.
    QObject::connect(f.service.get(), &VpnService::changed, [&] {
      if (connected && !f.service->busy() && f.engine.documents.size() < 1 + switchLogs.size())
        idleTooEarly = true;
    });
    // Called directly instead of through Fixture::connect, so that `connected` is set inside the
    // callback and no changed() after it goes unobserved.
    f.service->connectToCandidates({Candidate("a", "vless://a")}, SplitMode::off, {},
                                   [&](bool ok) { connected = ok; });
    QTRY_VERIFY(connected);
    QVERIFY(f.settle());
    QVERIFY(!idleTooEarly);
    QStringList switches;
    for (const QString& line : Messages(f.service->logs())) {
      if (line.contains("Switching")) switches << line;
    }
    QCOMPARE(switches, switchLogs);
    // A switch is a complete new connect with its own document: two switches make three documents.
    QCOMPARE(f.engine.documents.size(), 1 + switchLogs.size());
    // Attempt n puts the n-th enabled server first, in the document and in the certificate check.
    const QStringList firsts{"192.0.2.1", "192.0.2.2", "2001:db8::3"};
    for (int i = 0; i < f.engine.documents.size(); ++i) {
      QCOMPARE(DnsServersOf(f.engine.documents[i]).first().toString(), firsts[i]);
      QCOMPARE(f.checks.certAddresses[i], firsts[i]);
    }
    // Counts switches from zero while the log counts attempts from one: after "attempt 3/3" this
    // is 2.
    QCOMPARE(f.service->dnsAttempt(), switchLogs.size());
    // DNS that stays unhealthy after the last server does not end the tunnel.
    QCOMPARE(f.service->status(), ConnectionStatus::connected);
    if (health == int(DnsHealthStatus::slow)) {
      QVERIFY(Messages(f.service->logs()).contains(
          "WARNING DNS resolution through this server is slow (3001ms)"));
    }
  }

  // A DNS result of an earlier connect that arrives after a later connect is dropped: it
  // neither shows as the new connection's result nor switches its DNS.
  void staleCheckResultIsDropped() {
    Fixture f;
    // Two enabled servers are needed: with one, a stale failure could not cause a switch and the
    // test would prove nothing.
    f.service->setDnsServerEntries({Udp("a", "192.0.2.1"), Udp("b", "192.0.2.2")});
    f.checks.dnsAnswer.reset();
    QVERIFY(f.connect({Candidate("a", "vless://a")}));
    QTRY_COMPARE(f.checks.heldDns.size(), size_t(1));
    // Accepted although the first connection's DNS check is still open: a pending check makes the
    // service busy but does not block a new connect.
    QVERIFY(f.connect({Candidate("b", "vless://b")}));
    QTRY_COMPARE(f.checks.heldDns.size(), size_t(2));
    f.checks.heldDns.front()({DnsHealthStatus::failed, 5000ms});
    // A switch that must not happen cannot be waited for, so the loop gets 20 ms in which a wrong
    // one would send a third document.
    QTest::qWait(20);
    QCOMPARE(f.engine.documents.size(), 2);
    QVERIFY(!f.service->dnsHealthStatus());
    // The stale answer must not be counted as the new connection's result, whose own DNS check is
    // still open.
    QVERIFY(f.service->busy());
    f.checks.heldDns.back()({DnsHealthStatus::healthy, 10ms});
    QVERIFY(f.settle());
    QCOMPARE(f.service->dnsHealthStatus(), std::optional(DnsHealthStatus::healthy));
  }

  // A second connect while the first is still on its way is refused; the status never shows a
  // connecting state.
  void secondConnectIsRefused() {
    Fixture f;
    f.engine.holdConnects = true;
    std::optional<bool> first, second;
    f.service->connectToCandidates({Candidate("a", "vless://a")}, SplitMode::off, {},
                                   [&](bool ok) { first = ok; });
    QTRY_COMPARE(f.engine.documents.size(), 1);
    QCOMPARE(f.service->status(), ConnectionStatus::disconnected);
    f.service->connectToCandidates({Candidate("b", "vless://b")}, SplitMode::off, {},
                                   [&](bool ok) { second = ok; });
    // Read without running the loop: the refusal arrives inside the call.
    QCOMPARE(second, std::optional(false));
    QCOMPARE(f.service->status(), ConnectionStatus::disconnected);
    f.engine.releaseConnect();
    QTRY_COMPARE(first, std::optional(true));
    // Still one document: the refused candidate was not queued for later.
    QCOMPARE(f.engine.documents.size(), 1);
    QCOMPARE(f.service->status(), ConnectionStatus::connected);
  }

  // A disconnect while a connect is on its way: the late success does not mark the service
  // connected, and the tunnel it brought up is taken down again.
  void disconnectDuringConnect() {
    Fixture f;
    f.engine.holdConnects = true;
    std::optional<bool> result;
    // The second candidate is there to show that the disconnect ends the whole loop and not just
    // the attempt in progress.
    f.service->connectToCandidates({Candidate("a", "vless://a"), Candidate("b", "vless://b")},
                                   SplitMode::off, {}, [&](bool ok) { result = ok; });
    QTRY_COMPARE(f.engine.documents.size(), 1);
    f.service->disconnect();
    QTRY_COMPARE(f.engine.disconnects, 1);
    f.engine.releaseConnect();
    QTRY_COMPARE(result, std::optional(false));
    // The first disconnect is the user's, the second removes the tunnel reported by the late
    // answer.
    QCOMPARE(f.engine.disconnects, 2);
    QCOMPARE(f.engine.documents.size(), 1);
    QCOMPARE(f.service->status(), ConnectionStatus::disconnected);
  }

  // The poll: "connected": false ends the tunnel at once; a failed question counts only when
  // the next one fails too.
  void poll_data() {
    QTest::addColumn<QStringList>("answers");  // "up", "down" or "fail"
    QTest::addColumn<bool>("stillConnected");
    QTest::newRow("one failure is not a lost tunnel") << QStringList{"fail", "up"} << true;
    // A good answer sets the count back: 1, 0, 1, 0, so the limit of two is not reached.
    QTest::newRow("failures apart do not add up") << QStringList{"fail", "up", "fail", "up"} << true;
    QTest::newRow("two in a row end it") << QStringList{"up", "fail", "fail"} << false;
    QTest::newRow("down ends it at once") << QStringList{"down"} << false;
  }
  void poll() {
    QFETCH(QStringList, answers);
    QFETCH(bool, stillConnected);
    Fixture f(10ms);
    QVERIFY(f.connect({Candidate("a", "vless://a")}));
    QVERIFY(f.settle());
    // Polls may already have run during settle(). No loop runs between this line and the end of
    // the script's setup, so no question can slip in between.
    const int before = f.engine.statusQuestions;
    for (const QString& a : answers) {
      if (a == "up") f.engine.statusAnswers.push_back(true);
      if (a == "down") f.engine.statusAnswers.push_back(false);
      if (a == "fail") f.engine.statusAnswers.push_back(ClientError{"no answer within 3 s"});
    }
    if (stillConnected) {
      // Waits for one question beyond the script, so that the whole script has been used: for two
      // answers, three questions.
      QTRY_VERIFY(f.engine.statusQuestions >= before + answers.size() + 1);
      QCOMPARE(f.service->status(), ConnectionStatus::connected);
      QVERIFY(f.service->isPolling());
    } else {
      QTRY_COMPARE(f.service->status(), ConnectionStatus::disconnected);
      QVERIFY(!f.service->isPolling());
      QCOMPARE(f.service->connectionDuration(), 0s);
      // The deciding answer is the last one asked for: "up, fail, fail" takes exactly three
      // questions, then the poll stops.
      QCOMPARE(f.engine.statusQuestions, before + int(answers.size()));
    }
  }

  // A tunnel that outlived an earlier run is adopted: connected and polled, but not checked,
  // and without a configuration to switch DNS with.
  void adoptsRunningTunnel() {
    Fixture f;
    // Written to the store directly, so the service can only know the value by reading it in
    // initialize().
    f.store.setBool(prefkeys::kKillSwitchEnabled, true);
    f.engine.up = true;
    bool initialized = false;
    f.service->initialize([&] { initialized = true; });
    QTRY_VERIFY(initialized);
    QCOMPARE(f.service->status(), ConnectionStatus::connected);
    QVERIFY(f.service->killSwitchEnabled());
    QVERIFY(f.service->isPolling());
    QVERIFY(!f.service->lastConfig());
    // Gives a wrongly started check time to show; connectivityRuns grows at the start of a check,
    // not at its answer.
    QTest::qWait(20);
    QCOMPARE(f.checks.connectivityRuns, 0);
    QVERIFY(!f.service->busy());
  }

  void settingsAreStored() {
    Fixture f;
    QVERIFY(f.connect({Candidate("a", "vless://a")}));
    f.service->setKillSwitchEnabled(true);
    // The store and the engine are reached within the call, so no wait is needed here; only the
    // engine's failure arrives later.
    QCOMPARE(f.store.getBool(prefkeys::kKillSwitchEnabled), std::optional(true));
    QCOMPARE(f.engine.killSwitchCalls, QList<bool>{true});
    QTRY_VERIFY(Messages(f.service->logs()).contains("ERROR Kill switch error: kill switch: no table"));
    // The daemon's failure does not undo the user's choice.
    QVERIFY(f.service->killSwitchEnabled());
    f.service->setDnsAutoSwitchEnabled(false);
    QCOMPARE(f.store.getBool(prefkeys::kDnsAutoSwitchEnabled), std::optional(false));
    f.service->setDnsServerEntries({Udp("a", "192.0.2.1")});
    QVERIFY(f.store.getString(prefkeys::kDnsServerEntries)->contains("192.0.2.1"));
  }

  void failedDisconnectKeepsStatusAndLogIsCapped() {
    Fixture f;
    QVERIFY(f.connect({Candidate("a", "vless://a")}));
    QVERIFY(f.settle());
    // The connect entry and 101 errors (0 to 100) make 102 entries. The cap of 100 drops the two
    // oldest, the connect entry and error 0, so the log starts at error 1.
    for (int i = 0; i < VpnService::kMaxLogEntries + 1; ++i) {
      f.engine.disconnectAnswer = ClientError{QString::number(i)};
      bool done = false;
      f.service->disconnect([&] { done = true; });
      QTRY_VERIFY(done);
    }
    QCOMPARE(f.service->status(), ConnectionStatus::connected);
    QVERIFY(!f.service->isDisconnecting());
    const QStringList logs = Messages(f.service->logs());
    QCOMPARE(logs.size(), VpnService::kMaxLogEntries);
    QCOMPARE(logs.first(), QStringLiteral("ERROR Disconnection error: 1"));
    QCOMPARE(logs.last(), QStringLiteral("ERROR Disconnection error: 100"));
  }

  void formattedTime_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << "00:00:00";
    QTest::newRow("59 s") << 59 << "00:00:59";
    QTest::newRow("1 h 1 min 1 s") << 3661 << "01:01:01";
    // 360123 s: hours neither roll over into days nor lose their third digit.
    QTest::newRow("100 h 2 min 3 s") << 100 * 3600 + 123 << "100:02:03";
  }
  void formattedTime() {
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(VpnService::formatDuration(std::chrono::seconds(seconds)), text);
  }

  void candidates() {
    const Server a = Candidate("a", "vless://a"), empty = Candidate("e", ""),
                 b = Candidate("b", "{}");
    // With no server chosen, the list keeps its order and loses the entry without a configuration;
    // with one chosen, as below, that server is the only candidate.
    QCOMPARE(connect_orchestrator::candidateServersFor(std::nullopt, {a, empty, b}),
             (QList<Server>{a, b}));
    QCOMPARE(connect_orchestrator::candidateServersFor(b, {a, empty, b}), QList<Server>{b});
  }
};

KH_CLIENT_TEST(VpnServiceTest);

}  // namespace kh::client

#include "vpn_service_test.moc"
