// The subscription manager against a loopback HTTP server (subscriptions and the geolocation
// service) and a latency meter whose answers the test releases.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include "client/models/preference_keys.h"
#include "client/providers/engine_latency_meter.h"
#include "client/models/stored_state.h"
#include "client/providers/subscription_provider.h"
#include "client/testing/http_responder.h"
#include "client/testing/optional_text.h"
#include "client/testing/test_registry.h"
#include "client/utils/http_get.h"
#include "client/utils/subscription_parser.h"

using kh::client::testing::HttpAnswer;
using kh::client::testing::HttpResponder;

namespace kh::client {
namespace {

// Answers from the event loop with the latency given for a config (-1 for an unknown one), or,
// when holding, keeps every request until the test releases it.
class FakeLatencyMeter : public LatencyMeter {
 public:
  // One held request. `done` is the provider's own callback, so a test can also copy the list and
  // answer later, in another order or after the provider is destroyed.
  struct Pending {
    QString config;
    std::function<void(int)> done;
  };

  // Notes the config in `asked` before choosing a path, so that held and answered requests are
  // both counted. Neither path calls `done` before this function returns.
  void pingServer(const QString& config, std::function<void(int)> done) override {
    asked.append(config);
    if (hold) {
      pending.append({config, std::move(done)});
      return;
    }
    const int latency = latencies.value(config, -1);
    // The latency is read now and captured by value, so changing `latencies` afterwards does not
    // alter an answer that is already queued. The zero timer fires from the event loop, once the
    // caller has returned.
    QTimer::singleShot(0, [latency, done = std::move(done)] { done(latency); });
  }

  // Answers the first held request for `config`.
  void release(const QString& config, int latency) {
    for (qsizetype i = 0; i < pending.size(); ++i) {
      if (pending[i].config == config) {
        // The entry leaves the list before its callback runs, because the callback can lead to
        // further requests being appended to `pending`; a reference into the list could then
        // dangle.
        Pending p = pending.takeAt(i);
        p.done(latency);
        return;
      }
    }
    // QFAIL records the failure and returns from this function only; the calling test carries on
    // until it checks something itself.
    QFAIL(qPrintable("no pending measurement for " + config));
  }

  bool hold = false;
  // Keyed by the complete config text, so a test must insert exactly the string the provider will
  // ask for.
  QHash<QString, int> latencies;
  QStringList asked;
  QList<Pending> pending;
};

// An engine that only measures: latencies by config; a config it does not know fails with an
// error, as an engine whose library cannot be opened does.
class MeasuringEngine : public VpnEngine {
 public:
  // Has two ways to report trouble: a stored -1 arrives as a successful result holding a negative
  // number, an unknown config as a ClientError. The engine test expects both to end as the same
  // stored value.
  void pingServer(const QString& config, QObject* context, EngineCallback<int> done) override {
    if (latencies.contains(config)) {
      deliverLater<int>(context, std::move(done), latencies.value(config));
    } else {
      deliverLater<int>(context, std::move(done), ClientError{"libVela.so: cannot open"});
    }
  }
  QHash<QString, int> latencies;

  // The overrides from here on exist because the interface requires them. They ignore their
  // arguments and hand a fixed answer to deliverLater.
  void connect(const QString&, bool, SplitMode, const QStringList&, QObject* c,
               EngineCallback<bool> d) override { deliverLater<bool>(c, std::move(d), false); }
  void disconnect(QObject* c, EngineCallback<bool> d) override { deliverLater<bool>(c, std::move(d), true); }
  void isConnected(QObject* c, EngineCallback<bool> d) override { deliverLater<bool>(c, std::move(d), false); }
  void queryStatus(QObject* c, EngineCallback<DaemonStatus> d) override {
    deliverLater<DaemonStatus>(c, std::move(d), DaemonStatus{});
  }
  void setKillSwitch(bool, QObject* c, EngineCallback<bool> d) override { deliverLater<bool>(c, std::move(d), true); }
  void getObservatoryStatus(QObject* c, EngineCallback<QList<QJsonObject>> d) override {
    deliverLater<QList<QJsonObject>>(c, std::move(d), QList<QJsonObject>{});
  }
  void requestPermission(QObject* c, EngineCallback<bool> d) override { deliverLater<bool>(c, std::move(d), true); }
  void getVersion(QObject* c, EngineCallback<QString> d) override { deliverLater<QString>(c, std::move(d), QString()); }
  void convertShareLinkToOutboundConfig(const QString&, QObject* c, EngineCallback<QJsonObject> d) override {
    deliverLater<QJsonObject>(c, std::move(d), QJsonObject{});
  }
};

// Builds a share link: link("a", "A") ends in "@a:443?security=tls#A". The name is inserted as it
// stands, so a caller that wants a space or an emoji must percent-encode it. Both places are
// filled in one pass, so an escape in the name is not mistaken for a placeholder.
QString link(const QString& host, const QString& name) {
  return QStringLiteral("vless://0b4a7e52-5b0e-4b57-9c0a-6f1f3f1f0a11@%1:443?security=tls#%2")
      .arg(host, name);
}

// One link per line without a final newline, as UTF-8: the plain-text form of a subscription body.
QByteArray document(const QStringList& links) { return links.join(QLatin1Char('\n')).toUtf8(); }

// Receives the answer of an asynchronous call. `result` stays empty until the callback has run,
// which lets a test tell "not yet answered" from "answered with an error".
struct Outcome {
  std::optional<Result<int>> result;
  SubscriptionProvider::CountCallback callback() {
    // The callback stores the address of this object, so the Outcome must stay where it is for as
    // long as the answer may still come.
    return [this](Result<int> r) { result.emplace(std::move(r)); };
  }
};

// The provider's world: a store, the HTTP client, a local server and the meter.
struct Fixture {
  // Short deadlines keep the timeout rows quick. The lambda for `now` captures this fixture and
  // reads `clock` at the moment of the call, so a test can move time forward after the provider
  // has been made.
  explicit Fixture(QJsonObject stored = {}) : store(std::move(stored)) {
    options.fetchTimeout = std::chrono::milliseconds(700);
    options.countryLookupTimeout = std::chrono::milliseconds(700);
    options.geolocationService = server.url(QStringLiteral("/geo"));
    options.autoUpdatePeriod = std::chrono::milliseconds(0);
    options.now = [this] { return clock; };
  }
  // Makes the provider at the first call rather than in the constructor. A test can therefore
  // change the options or replace the store first, but must do so before anything calls
  // provider().
  SubscriptionProvider& provider() {
    if (!made) made = std::make_unique<SubscriptionProvider>(store, http, meter, options);
    return *made;
  }
  // Imports and waits for the outcome.
  Result<int> importUrl(const QString& input, const QString& name = {}, bool autoUpdate = true) {
    Outcome outcome;
    provider().importFromUrl(input, name, autoUpdate, outcome.callback());
    // qWaitFor runs the event loop, without which neither the local server nor the callback would
    // make progress. Its 5 s lie well above the 700 ms fetch deadline, so a timed-out fetch still
    // reports its own error here.
    if (!QTest::qWaitFor([&] { return outcome.result.has_value(); }, 5000)) {
      // A silent provider becomes an ordinary error with its own text, so the caller's comparison
      // fails readably instead of reading an empty optional.
      return ClientError{QStringLiteral("no answer")};
    }
    return *outcome.result;
  }
  // Same waiting scheme as importUrl, for a subscription that is already known by id.
  Result<int> refresh(const QString& id) {
    Outcome outcome;
    provider().refreshSubscription(id, outcome.callback());
    if (!QTest::qWaitFor([&] { return outcome.result.has_value(); }, 5000)) {
      return ClientError{QStringLiteral("no answer")};
    }
    return *outcome.result;
  }
  // Waits until no measurement of this subscription is under way and returns false after 5 s. It
  // is also true at once if none was started, so call it after the import or refresh that starts
  // one.
  bool measured(const QString& id) {
    return QTest::qWaitFor([&] { return !provider().isMeasuring(id); }, 5000);
  }
  // Reads the list back from the store, not from the provider, so a test can tell saved state from
  // state in memory. A missing key gives an empty array.
  QJsonArray storedSubscriptions() const {
    return QJsonDocument::fromJson(
               store.getString(QString::fromLatin1(prefkeys::kSubscriptions)).value_or("").toUtf8())
        .array();
  }

  InMemoryPreferenceStore store;
  QNetworkAccessManager http;
  HttpResponder server;
  FakeLatencyMeter meter;
  SubscriptionProviderOptions options;
  // A fixed instant instead of the real time, so that a refresh stamp can be compared for
  // equality.
  QDateTime clock = QDateTime(QDate(2026, 3, 1), QTime(12, 0));
  // Declared last and so destroyed first, while the store, the HTTP client and the meter it was
  // built on still exist. Keep new members that the provider uses above this one.
  std::unique_ptr<SubscriptionProvider> made;
};

// Ids follow the rule that the tests rely on, subscription id, underscore, position:
// server("sub_1", 3, config) has the id "sub_1_3" and, without a name, is shown as "S3". The
// default ping of -1 means not measured yet.
Server server(const QString& subId, int position, const QString& config, int pingMs = -1,
              const QString& name = {}) {
  return Server{.id = subId + "_" + QString::number(position),
                .displayName = name.isEmpty() ? QStringLiteral("S%1").arg(position) : name,
                .pingMs = pingMs,
                .subscriptionId = subId,
                .config = config};
}

// A store holding these subscriptions, the first one active.
QJsonObject storeWith(const QList<Subscription>& subscriptions,
                      QMap<QString, ServerSelectionMode> modes = {}) {
  // A temporary store is filled through writeSubscriptionState and its raw values are returned, so
  // the tests start from the format that this function writes instead of a hand-made copy of it.
  InMemoryPreferenceStore store;
  StoredSubscriptionState state;
  state.subscriptions = subscriptions;
  // With an empty list there is no first id to take, so the active id stays unset.
  if (!subscriptions.isEmpty()) state.activeId = subscriptions.front().id;
  state.selectionModeBySub = std::move(modes);
  (void)writeSubscriptionState(store, state);
  return store.values();
}

// Turns servers into "name=ping" texts in the order given, so one comparison checks the order, the
// latencies and which servers are present.
QStringList pings(const QList<Server>& servers) {
  QStringList out;
  for (const Server& s : servers) out.append(s.displayName + "=" + QString::number(s.pingMs));
  return out;
}

// A full JSON config with a routing balancer instead of a share link. One server of this kind is
// enough for the provider to report routed JSON and to start in routing mode.
const QString kRoutedConfig = QStringLiteral(
    R"({"remarks":"R","outbounds":[{"protocol":"freedom"}],"routing":{"balancers":[{"tag":"b"}]}})");

}  // namespace

// QtTest runs a test function once for each row of its `_data` function. Tests that need a
// provider build it in their own body, so no subscriptions carry over from one row to the next.
class SubscriptionProviderTest : public QObject {
  Q_OBJECT

 private slots:
  // What an import adds, or the message it fails with while adding nothing.
  void importFromUrl_data() {
    QTest::addColumn<QByteArray>("path");  // empty: the input is the share link itself
    QTest::addColumn<QString>("input");
    // Empty means that the import must succeed; the columns after it are checked only in that
    // case.
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expiry");
    QTest::newRow("one VLESS link") << QByteArray() << link("de.example", "Name") << "" << 1
                                    << "Subscription" << "Unknown";
    // Mixes leading blanks, a CRLF between the links and a trailing newline with a space. Both
    // links must still be found.
    QTest::newRow("two links with blanks around") << QByteArray()
        << "  " + link("a.example", "A") + "\r\n" + link("b.example", "B") + "\n " << "" << 2
        << "Subscription" << "Unknown";
    QTest::newRow("200 with headers in mixed case") << QByteArray("/sub") << "" << "" << 2
                                                    << "Provider" << "2025-01-01";
    QTest::newRow("404") << QByteArray("/missing") << "" << "Failed to fetch subscription: HTTP 404"
                         << 0 << "" << "";
    // The server keeps the answer open, so the import ends through the 700 ms deadline and reports
    // the timeout text.
    QTest::newRow("never finishes") << QByteArray("/stall") << "" << kHttpTimedOut << 0 << "" << "";
    // The redirect leads to /sub, so name and expiry match that row. The stored URL must remain
    // the one typed in, not the target of the redirect.
    QTest::newRow("redirect to http") << QByteArray("/moved") << "" << "" << 2 << "Provider"
                                      << "2025-01-01";
    // The network stack does not follow it; the file is never read.
    QTest::newRow("redirect to file:") << QByteArray("/to-file") << ""
                                       << "Failed to fetch subscription: HTTP 302" << 0 << "" << "";
    QTest::newRow("page without servers") << QByteArray("/html") << "" << kNoServersFound << 0
                                          << "" << "";
    QTest::newRow("file URL") << QByteArray() << "file:///etc/passwd" << kInvalidSubscriptionUrl
                              << 0 << "" << "";
    QTest::newRow("qrc URL") << QByteArray() << "qrc:/assets/.env" << kInvalidSubscriptionUrl << 0
                             << "" << "";
    QTest::newRow("ftp URL") << QByteArray() << "ftp://example.test/sub"
                             << kInvalidSubscriptionUrl << 0 << "" << "";
    QTest::newRow("no scheme") << QByteArray() << "example.test/sub" << kInvalidSubscriptionUrl
                               << 0 << "" << "";
    // Schemes of share links are matched in lower case. This text is therefore not read as a link
    // and is refused as a URL instead.
    QTest::newRow("upper-case share scheme") << QByteArray() << "VLESS://id@h:1#x"
                                             << kInvalidSubscriptionUrl << 0 << "" << "";
  }
  void importFromUrl() {
    QFETCH(QByteArray, path);
    QFETCH(QString, input);
    QFETCH(QString, error);
    QFETCH(int, count);
    QFETCH(QString, name);
    QFETCH(QString, expiry);
    Fixture f;
    // With the meter holding, the measurements are still under way when the end of this test looks
    // at them.
    f.meter.hold = true;
    const QByteArray links = document({link("a.example", "A"), link("b.example", "B")});
    // Header names come in different letter cases, the title carries a "base64:" prefix, and the
    // Base64 body has newlines around it. The expire value is in seconds since 1970: 1735689600 is
    // midnight UTC on 2025-01-01, the expiry that the rows expect.
    f.server.answer("/sub", {.headers = {{"Profile-Title", "base64:" + QByteArray("Provider").toBase64()},
                                         {"SUBSCRIPTION-USERINFO", "upload=1; download=2; total=3; expire=1735689600"},
                                         {"Support-Url", "https://t.me/support"},
                                         {"profile-update-interval", "6"},
                                         {"Announce", "Maintenance tonight"}},
                             .body = "\n" + links.toBase64() + "\n"});
    f.server.answer("/stall", {.trickle = true});
    f.server.answer("/to-file", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
    f.server.answer("/moved", {.status = 301, .headers = {{"Location", f.server.url("/sub").toEncoded()}}});
    f.server.answer("/html", {.body = "<html>maintenance</html>"});
    // The address of the local server is known only at run time, so rows that fetch something give
    // a path and the full input is put together here.
    if (!path.isEmpty()) input = f.server.url(QString::fromLatin1(path)).toString();

    const Result<int> result = f.importUrl(input);
    QCOMPARE(result.errorMessage(), error);
    if (!error.isEmpty()) {
      QVERIFY(f.provider().subscriptions().isEmpty());
      // Counts writes instead of looking at the contents: a failed import must not touch the store
      // at all, not even to save an unchanged state.
      QCOMPARE(f.store.writeCount(), 0);
      return;
    }
    QCOMPARE(result.value(), count);
    const QList<Subscription> subs = f.provider().subscriptions();
    QCOMPARE(subs.size(), 1);
    const Subscription& s = subs.front();
    QCOMPARE(s.name, name);
    QCOMPARE(s.url, input);
    QVERIFY(s.autoUpdate);
    QCOMPARE(s.expiry, expiry);
    QCOMPARE(s.servers.size(), count);
    // The stamp comes from the injected clock, which stands still here, so exact equality is
    // possible.
    QCOMPARE(s.lastRefreshedAt, std::optional<QDateTime>(f.clock));
    QCOMPARE(f.provider().activeId(), std::optional<QString>(s.id));
    if (!path.isEmpty()) {
      QCOMPARE(s.supportUrl, std::optional<QString>("https://t.me/support"));
      // The support link is kept as text, and openableSubscriptionLink decides separately whether
      // it may be opened. An https link passes.
      QCOMPARE(openableSubscriptionLink(s.supportUrl), std::optional<QUrl>(QUrl("https://t.me/support")));
      QCOMPARE(s.announce, std::optional<QString>("Maintenance tonight"));
      QCOMPARE(s.updateIntervalHours, std::optional<int>(6));
      // Only the HTTP client's own headers: nothing that names this client or its user.
      for (const auto& [header, value] : f.server.requests().front().headers) {
        // Header names are case-insensitive, hence the lower-casing before the comparison. The
        // message prints the header that was found.
        QVERIFY2(header.toLower() != "authorization" && header.toLower() != "cookie",
                 header.constData());
      }
    }
    // Stored at once, and every server is being measured.
    QCOMPARE(f.storedSubscriptions().size(), 1);
    QCOMPARE(f.store.getString(QString::fromLatin1(prefkeys::kActiveId)), std::optional<QString>(s.id));
    QVERIFY(f.provider().isMeasuringActiveSubscription());
    // The rows import at most two servers, fewer than the five that may be measured at once, so
    // all of them are already waiting in the meter.
    QCOMPARE(f.meter.pending.size(), count);
  }

  // A callback never runs inside the call that started it, nor after dispose(); a measurement
  // that answers after the provider is gone is dropped.
  void lateWorkIsDropped() {
    Fixture f;
    f.meter.hold = true;
    f.server.answer("/stall", {.trickle = true});
    Outcome direct;
    f.provider().importFromUrl(link("a.example", "A"), {}, true, direct.callback());
    // No event loop has run since the call, so a result at this point would mean that the callback
    // ran inside importFromUrl. The same check follows for an input that is refused without a
    // request.
    QVERIFY(!direct.result);
    QTRY_VERIFY(direct.result);
    Outcome invalid;
    f.provider().importFromUrl("file:///etc/passwd", {}, true, invalid.callback());
    QVERIFY(!invalid.result);
    QTRY_VERIFY(invalid.result);

    Outcome stalled;
    f.provider().importFromUrl(f.server.url("/stall").toString(), {}, true, stalled.callback());
    // Disposes while the fetch is still open. The wait after it must outlast the 700 ms deadline,
    // otherwise an empty result would prove nothing.
    f.provider().dispose();
    QTest::qWait(1200);  // past the fetch deadline
    QVERIFY(!stalled.result);
    // The subscriptions can still be read after dispose(): the one from the first import is there,
    // and the stalled import added nothing.
    QCOMPARE(f.provider().subscriptions().size(), 1);
    // A copy of the held callbacks, which is used after the provider has been destroyed. The
    // single entry belongs to the first import.
    const QList<FakeLatencyMeter::Pending> pending = f.meter.pending;
    QCOMPARE(pending.size(), 1);
    f.made.reset();
    // Calls into a provider that no longer exists. There is nothing left to compare; the test
    // passes if the callback notices this and does nothing.
    pending.front().done(10);
  }

  // What one run stored is what the next run starts with.
  void storedStateSurvivesARestart() {
    Fixture f;
    f.meter.hold = true;
    QVERIFY(f.provider().importFromFile(link("a", "A") + "\n" + link("b", "B"), "First").ok());
    QVERIFY(f.provider().importFromFile(link("c", "C"), "Second").ok());
    const QString first = f.provider().subscriptions().front().id;
    f.provider().setActive(first);
    f.provider().selectServer(first + "_1");
    f.provider().setSelectionMode(ServerSelectionMode::routing);
    f.provider().setGlobalUpdateIntervalHours(6);
    // A second provider on the same store, while the first is still alive and without any closing
    // call. It can see only what the setters above have already written.
    SubscriptionProvider again(f.store, f.http, f.meter, f.options);
    QCOMPARE(again.subscriptions(), f.provider().subscriptions());
    QCOMPARE(again.activeId(), std::optional<QString>(first));
    QCOMPARE(again.selectedServerId(), std::optional<QString>(first + "_1"));
    QCOMPARE(again.selectedServer()->displayName, QStringLiteral("B"));
    QCOMPARE(again.globalUpdateIntervalHours(), 6);
    // Only the subscription whose mode was set has an entry; the second one does not appear with a
    // default.
    QCOMPARE(f.store.getString(QString::fromLatin1(prefkeys::kSelectionModeBySub)),
             std::optional<QString>(QStringLiteral("{\"%1\":\"routing\"}").arg(first)));
    // Clearing the selection stores an explicit null under the subscription's id. The key is not
    // removed, so a cleared selection differs in the store from one that was never made.
    f.provider().selectServer(std::nullopt);
    QCOMPARE(f.store.getString(QString::fromLatin1(prefkeys::kSelectedServerBySub)),
             std::optional<QString>(QStringLiteral("{\"%1\":null}").arg(first)));
  }

  void importFromFileAndRefreshIt() {
    Fixture f;
    f.meter.hold = true;
    const Result<int> imported =
        f.provider().importFromFile(QString::fromUtf8(document({link("a.example", "A")})), "Mine");
    QCOMPARE(imported.value(), 1);
    const Subscription before = f.provider().subscriptions().front();
    QCOMPARE(before.url, QString());
    QVERIFY(!before.autoUpdate);
    QCOMPARE(before.name, QStringLiteral("Mine"));
    // An import from a file has an empty URL, so there is nothing to fetch and the refresh fails
    // with the invalid URL message. The checks after it demand that the subscription is unchanged
    // and no longer marked as refreshing.
    QCOMPARE(f.refresh(before.id).errorMessage(), QString::fromLatin1(kInvalidSubscriptionUrl));
    QCOMPARE(f.provider().subscriptions().front(), before);
    QVERIFY(!f.provider().isRefreshing(before.id));
    QCOMPARE(f.provider().importFromFile("no links here", "x").errorMessage(),
             QString::fromLatin1(kNoServersFound));
  }

  // A refresh replaces the servers; a header that the new response lacks keeps its old value.
  void refreshKeepsMissingHeaders() {
    Fixture f;
    f.meter.hold = true;
    f.server.answer("/sub", {.headers = {{"announce", "old news"}, {"profile-update-interval", "3"}},
                             .body = document({link("a.example", "A")})});
    QVERIFY(f.importUrl(f.server.url("/sub").toString()).ok());
    const QString id = f.provider().subscriptions().front().id;
    // Replaces the earlier answer for the same path. This one has two servers and none of the
    // subscription headers.
    f.server.answer("/sub", {.body = document({link("a.example", "A"), link("b.example", "B")})});
    // Moves the clock by an hour, so the stamp checked below can only come from the refresh and
    // not from the import.
    f.clock = f.clock.addSecs(3600);
    // Created after the import, so it records only the signals that the refresh causes.
    QSignalSpy changes(&f.provider(), &SubscriptionProvider::changed);
    QCOMPARE(f.refresh(id).value(), 2);
    const Subscription s = f.provider().subscriptions().front();
    QCOMPARE(s.servers.size(), 2);
    QCOMPARE(s.announce, std::optional<QString>("old news"));
    QCOMPARE(s.updateIntervalHours, std::optional<int>(3));
    QCOMPARE(s.lastRefreshedAt, std::optional<QDateTime>(f.clock));
    QVERIFY(!f.provider().isRefreshing(id));
    QVERIFY(changes.size() >= 2);  // refreshing on, then the new servers
    // An unknown id is not an error: the callback still runs, with a count of 0.
    QCOMPARE(f.refresh("sub_unknown").value(), 0);
  }

  // Server ids are positions: after a refresh the selection follows the server it named.
  void selectionFollowsItsServer_data() {
    QTest::addColumn<QStringList>("before");  // "host:name" per server
    QTest::addColumn<int>("selected");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("expected");  // position in `after`, -1: cleared
    QTest::newRow("unchanged") << QStringList{"a:A", "b:B"} << 1 << QStringList{"a:A", "b:B"} << 1;
    QTest::newRow("moved down") << QStringList{"a:A", "b:B"} << 0
                                << QStringList{"c:C", "b:B", "a:A"} << 2;
    // No new server has the old config of B, so the name decides: B now stands at position 0 under
    // another address.
    QTest::newRow("new address, same name") << QStringList{"a:A", "b:B"} << 1
                                            << QStringList{"b2:B", "a:A"} << 0;
    // Position 0 has the old name and position 1 the old config. The selection goes to 1, so a
    // match by config must be looked for in the whole list before names are tried.
    QTest::newRow("config beats name") << QStringList{"a:A", "b:B"} << 0
                                       << QStringList{"x:A", "a:A"} << 1;
    QTest::newRow("gone") << QStringList{"a:A", "b:B"} << 1 << QStringList{"a:A", "c:C"} << -1;
  }
  void selectionFollowsItsServer() {
    QFETCH(QStringList, before);
    QFETCH(int, selected);
    QFETCH(QStringList, after);
    QFETCH(int, expected);
    // Splits "b2:B" at the first colon into host and name. The same function later gives the
    // config expected at a position.
    const auto links = [](const QStringList& rows) {
      QStringList out;
      for (const QString& row : rows) out.append(link(row.section(':', 0, 0), row.section(':', 1)));
      return out;
    };
    Fixture f;
    f.server.answer("/sub", {.body = document(links(before))});
    QVERIFY(f.importUrl(f.server.url("/sub").toString()).ok());
    const QString id = f.provider().subscriptions().front().id;
    // Lets the measurements of the import finish first, so that none of them overlaps with the
    // selection and the refresh.
    QVERIFY(f.measured(id));
    f.provider().selectServer(id + "_" + QString::number(selected));
    f.server.answer("/sub", {.body = document(links(after))});
    QVERIFY(f.refresh(id).ok());
    const std::optional<QString> want =
        expected < 0 ? std::nullopt : std::optional<QString>(id + "_" + QString::number(expected));
    QCOMPARE(f.provider().selectedServerId(), want);
    // The id alone proves little, since it is just a position. Comparing the config shows that the
    // id leads to the intended server.
    if (want) QCOMPARE(f.provider().selectedServer()->config, links(after)[expected]);
    const QJsonObject stored =
        QJsonDocument::fromJson(f.store.getString(QString::fromLatin1(prefkeys::kSelectedServerBySub))
                                    ->toUtf8())
            .object();
    // A selection that lost its server must be null in the store as well, otherwise a restart
    // would bring back an id that now means another server.
    QCOMPARE(stored.value(id), want ? QJsonValue(*want) : QJsonValue(QJsonValue::Null));
  }

  // A measurement that finishes after a refresh lands only on a server whose config is the one
  // measured.
  void lateMeasurementAfterRefresh_data() {
    QTest::addColumn<QStringList>("after");  // hosts after the refresh
    QTest::addColumn<QStringList>("expected");
    // The old run measured a (50 ms) and b (70 ms); results come after the refresh.
    QTest::newRow("same servers") << QStringList{"a", "b"} << QStringList{"a=50", "b=70"};
    // A result is tied to the position it was asked for. The 50 ms of a return to position 0,
    // where b now stands, and are dropped; they do not follow a to position 1.
    QTest::newRow("order swapped") << QStringList{"b", "a"} << QStringList{"b=-1", "a=-1"};
    QTest::newRow("first replaced") << QStringList{"c", "b"} << QStringList{"c=-1", "b=70"};
    // The 70 ms of b belong to position 1, which no longer exists. Although b is still there at
    // position 0, it stays unmeasured.
    QTest::newRow("list shrank") << QStringList{"b"} << QStringList{"b=-1"};
  }
  void lateMeasurementAfterRefresh() {
    QFETCH(QStringList, after);
    QFETCH(QStringList, expected);
    // Names with a flag, so that no country lookup stands between a result and its storing.
    const auto flagged = [](const QString& host) {
      // The escapes are a flag emoji and a space in front of the name. The country is then known
      // from the name, and a result is stored without waiting for the geolocation service.
      return link(host, "%F0%9F%87%A9%F0%9F%87%AA%20" + host.toUpper());
    };
    // Labels the servers by the host in their config, because the display names carry the flag.
    const auto hostPings = [](const QList<Server>& servers) {
      QStringList out;
      for (const Server& s : servers) out.append(QUrl(s.config).host() + "=" + QString::number(s.pingMs));
      return out;
    };
    Fixture f;
    f.meter.hold = true;
    f.server.answer("/sub", {.body = document({flagged("a"), flagged("b")})});
    QVERIFY(f.importUrl(f.server.url("/sub").toString()).ok());
    const QString id = f.provider().subscriptions().front().id;
    QCOMPARE(f.meter.pending.size(), 2);
    // Keeps the callbacks of the first run, then empties the meter so that the requests of the
    // refresh cannot be mixed up with them.
    const QList<FakeLatencyMeter::Pending> oldRun = f.meter.pending;
    f.meter.pending.clear();

    QStringList links;
    for (const QString& host : after) links.append(flagged(host));
    f.server.answer("/sub", {.body = document(links)});
    QVERIFY(f.refresh(id).ok());
    f.meter.pending.clear();  // the refresh's own run never answers in this test
    // Called directly, not through the event loop. With no lookup in between, the results must be
    // in place as soon as these calls return.
    oldRun[0].done(50);
    oldRun[1].done(70);
    QCOMPARE(hostPings(f.provider().subscriptions().front().servers), expected);
    QCOMPARE(f.server.count("/geo/a") + f.server.count("/geo/b"), 0);
  }

  void fastestOrderAndRouting() {
    const QString id = QStringLiteral("sub_1");
    Subscription plain{.id = id, .name = "P", .url = "https://example.test/p"};
    // One server for each case of the order: two measured, one unmeasured (-1), one failed (-2)
    // and one with a scheme that is not supported. The last has the lowest ping, 10, so it would
    // come first if servers() did not leave it out.
    plain.servers = {server(id, 0, link("a", "A"), 120, "120"), server(id, 1, link("b", "B"), -1, "unmeasured"),
                     server(id, 2, link("c", "C"), -2, "failed"), server(id, 3, link("d", "D"), 80, "80"),
                     server(id, 4, "wireguard://x@h:1", 10, "unsupported")};
    Fixture f(storeWith({plain}));
    QSignalSpy loaded(&f.provider(), &SubscriptionProvider::changed);
    // The first change signal comes from the event loop after construction, which is why a spy
    // attached after the provider was made still sees it. It must arrive once.
    QVERIFY(loaded.wait(1000));
    QCOMPARE(loaded.size(), 1);
    // A plain sort by number would put -2 and -1 in front. Measured servers come first in rising
    // order, then the unmeasured one, then the failed one.
    QCOMPARE(pings(f.provider().servers()),
             (QStringList{"80=80", "120=120", "unmeasured=-1", "failed=-2"}));
    QCOMPARE(f.provider().selectionMode(), ServerSelectionMode::fastest);
    // Without routed configs the mode stays fastest whatever is stored.
    f.provider().setSelectionMode(ServerSelectionMode::routing);
    QCOMPARE(f.provider().selectionMode(), ServerSelectionMode::fastest);

    const QString rid = QStringLiteral("sub_2");
    Subscription routed{.id = rid, .name = "R", .url = "https://example.test/r"};
    routed.servers = {server(rid, 0, kRoutedConfig, 300, "slow"), server(rid, 1, link("e", "E"), 20, "quick")};
    Fixture g(storeWith({routed}));
    QVERIFY(g.provider().activeSubscriptionHasRoutedJson());
    // No mode was stored for this subscription, so routing is the default that follows from its
    // routed config. In this mode the servers keep their stored order, 300 before 20.
    QCOMPARE(g.provider().selectionMode(), ServerSelectionMode::routing);
    QCOMPARE(g.provider().property("selectionMode").toString(), QStringLiteral("routing"));
    QCOMPARE(g.provider().property("activeId").toString(), rid);
    QCOMPARE(pings(g.provider().servers()), (QStringList{"slow=300", "quick=20"}));
    g.provider().setSelectionMode(ServerSelectionMode::fastest);
    QCOMPARE(g.provider().selectionMode(), ServerSelectionMode::fastest);
    QCOMPARE(g.provider().property("selectionMode").toString(), QStringLiteral("fastest"));
    // Switching to fastest sorts the same two servers by latency, so the quick one moves to the
    // front.
    QCOMPARE(pings(g.provider().servers()), (QStringList{"quick=20", "slow=300"}));
    const QJsonObject modes =
        QJsonDocument::fromJson(g.store.getString(QString::fromLatin1(prefkeys::kSelectionModeBySub))
                                    ->toUtf8())
            .object();
    QCOMPARE(modes, (QJsonObject{{rid, "fastest"}}));
  }

  void removal_data() {
    QTest::addColumn<int>("active");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QString>("activeAfter");  // null: none
    // The active one, sub_2, is removed, and the first of the remaining subscriptions becomes
    // active.
    QTest::newRow("active middle one") << 1 << 1 << "sub_1";
    QTest::newRow("another one") << 0 << 2 << "sub_1";
    // The null string stands for no active subscription. The test also uses it to recognise the
    // row that needs a single subscription.
    QTest::newRow("the only one") << 0 << 0 << QString();
  }
  void removal() {
    QFETCH(int, active);
    QFETCH(int, removed);
    QFETCH(QString, activeAfter);
    QList<Subscription> subs;
    // One subscription for the row that removes the last one, otherwise three, so that the indexes
    // 0 to 2 used by the rows exist.
    const int n = removed == 0 && activeAfter.isNull() ? 1 : 3;
    for (int i = 1; i <= n; ++i) {
      const QString id = QStringLiteral("sub_%1").arg(i);
      subs.append(Subscription{.id = id, .name = id, .url = "https://example.test/" + id,
                               .servers = {server(id, 0, link("h", "H"))}});
    }
    Fixture f(storeWith(subs));
    f.provider().setActive(subs[active].id);
    // Gives the active subscription a stored selection. Where the active one is also the one
    // removed, the check below shows that its entry goes with it.
    f.provider().selectServer(subs[active].id + "_0");
    f.provider().setSelectionMode(ServerSelectionMode::routing);
    f.provider().removeSubscription(subs[removed].id);
    QCOMPARE(f.provider().subscriptions().size(), n - 1);
    QCOMPARE(f.provider().activeId(), testing_optional(activeAfter));
    // With nothing left, the key itself must be absent from the store, not present with an empty
    // text.
    QCOMPARE(f.store.getString(QString::fromLatin1(prefkeys::kActiveId)), testing_optional(activeAfter));
    const QJsonObject selected =
        QJsonDocument::fromJson(f.store.getString(QString::fromLatin1(prefkeys::kSelectedServerBySub))
                                    ->toUtf8())
            .object();
    QVERIFY(!selected.contains(subs[removed].id));
    QCOMPARE(f.storedSubscriptions().size(), n - 1);
  }

  // What the geolocation service answers, and the flag a server ends with.
  void countryLookup_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("flag");
    QTest::newRow("found") << 200 << QByteArray(R"({"success":true,"country_code":"NL"})") << "NL";
    // A missing success member counts as success; only an explicit false rejects the answer.
    QTest::newRow("no success member") << 200 << QByteArray(R"({"country_code":"NL"})") << "NL";
    QTest::newRow("not successful") << 200 << QByteArray(R"({"success":false,"country_code":"NL"})") << "";
    QTest::newRow("three letters") << 200 << QByteArray(R"({"success":true,"country_code":"NLD"})") << "";
    QTest::newRow("number") << 200 << QByteArray(R"({"success":true,"country_code":31})") << "";
    QTest::newRow("not JSON") << 200 << QByteArray("NL") << "";
    // The body is a good answer, so this row shows that the HTTP status is checked before the body
    // is believed.
    QTest::newRow("500") << 500 << QByteArray(R"({"success":true,"country_code":"NL"})") << "";
  }
  void countryLookup() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, flag);
    Fixture f;
    f.server.answer("/geo/198.51.100.7", {.status = status, .body = body});
    // Two servers on one host, a third that already has a flag from its name.
    (void)f.provider().importFromFile(
        document({link("198.51.100.7", "A"), link("198.51.100.7", "B"),
                  link("198.51.100.7", "%F0%9F%87%A9%F0%9F%87%AA%20C")}),
        "x");
    const QString id = f.provider().subscriptions().front().id;
    QVERIFY(f.measured(id));
    const QList<Server> servers = f.provider().subscriptions().front().servers;
    QCOMPARE(servers[0].flagCode, flag);
    QCOMPARE(servers[1].flagCode, flag);
    QCOMPARE(servers[2].flagCode, QStringLiteral("DE"));
    // The meter knows none of these configs and answers -1, which is stored as the failure value.
    // The flags are set all the same, so the country lookup does not depend on a successful
    // measurement.
    QCOMPARE(servers[0].pingMs, Server::kMeasurementFailed);
    // One request for the host, even with both lookups under way at once.
    QCOMPARE(f.server.count("/geo/198.51.100.7"), 1);
    QVERIFY(f.server.requests().front().target.endsWith("?fields=success,country_code"));
    // Only a good answer is kept: a failed one is asked again next time.
    f.provider().refreshAllPings();
    QVERIFY(f.measured(id));
    // A known country is reused, so the count stays at 1. After a failed lookup the second round
    // asks once more, which makes 2, again with one request for both servers.
    QCOMPARE(f.server.count("/geo/198.51.100.7"), flag.isEmpty() ? 2 : 1);
  }

  // A VMess link holds the user's id in its Base64 JSON: only its address is looked up.
  void countryLookupOfVmessSendsOnlyTheAddress() {
    Fixture f;
    // The address is inside the encoded JSON, so it has to be decoded before the lookup. Using the
    // text after the scheme as the host would send the user's id along with it.
    const QByteArray json =
        R"({"v":"2","ps":"V","add":"203.0.113.9","port":443,"id":"6f1f3f1f-0a11-4b57-9c0a-0b4a7e525b0e"})";
    f.server.answer("/geo/203.0.113.9", {.body = R"({"success":true,"country_code":"FI"})"});
    // The meter finds latencies by exact text, so this key repeats the config that is imported
    // next.
    f.meter.latencies.insert("vmess://" + QString::fromLatin1(json.toBase64()), 42);
    (void)f.provider().importFromFile("vmess://" + QString::fromLatin1(json.toBase64()), "v");
    const QString id = f.provider().subscriptions().front().id;
    QVERIFY(f.measured(id));
    QCOMPARE(f.provider().subscriptions().front().servers.front().flagCode, QStringLiteral("FI"));
    QCOMPARE(f.provider().subscriptions().front().servers.front().pingMs, 42);
    QCOMPARE(f.server.requests().size(), 1);
    // The start of the id is enough to show that no part of the decoded JSON with the id got into
    // the request.
    QVERIFY(!f.server.requests().front().target.contains("6f1f3f1f"));
  }

  void measurementConcurrency() {
    Fixture f;
    f.meter.hold = true;
    QStringList links;
    // Twelve different hosts, so no two servers can share a country lookup. That exceeds the limit
    // of five and leaves seven waiting at the start.
    for (int i = 0; i < 12; ++i) links.append(link(QStringLiteral("h%1").arg(i), QString::number(i)));
    (void)f.provider().importFromFile(QString::fromUtf8(document(links)), "many");
    const QString id = f.provider().subscriptions().front().id;
    // Five at a time; each answer starts the next.
    QCOMPARE(f.meter.pending.size(), 5);
    for (int i = 0; i < 12; ++i) {
      // The next one starts once the country lookup of the last one is answered.
      QTRY_VERIFY(!f.meter.pending.isEmpty());
      QVERIFY(f.provider().isMeasuring(id));
      QVERIFY(f.meter.pending.size() <= 5);
      // Answering the oldest request frees one place. Over the twelve rounds the seven waiting
      // servers move up, and the check above holds the number under way at five or fewer.
      f.meter.release(f.meter.pending.front().config, i);
    }
    QVERIFY(f.meter.pending.isEmpty());
    QVERIFY(f.measured(id));
    // Twelve requests for twelve servers: none was skipped and none was measured twice.
    QCOMPARE(f.meter.asked.size(), 12);
    // Measures a single server again, found by the position in its id: "_3" must ask for the
    // fourth link and leave the other servers alone.
    f.provider().refreshPing(id + "_3");
    QCOMPARE(f.meter.pending.size(), 1);
    QCOMPARE(f.meter.pending.front().config, links[3]);
  }

  // Through the engine: its latency is stored, a measurement it reports as failed or cannot
  // run at all becomes -2.
  void measurementsThroughTheEngine() {
    MeasuringEngine engine;
    const QString fast = link("198.51.100.1", "Fast");
    const QString broken = link("198.51.100.2", "Broken");
    const QString unknown = link("198.51.100.3", "Unknown");
    // The third link is left out on purpose, so that the engine reports an error for it instead of
    // a number.
    engine.latencies = {{fast, 35}, {broken, -1}};
    EngineLatencyMeter meter(engine);
    InMemoryPreferenceStore store;
    QNetworkAccessManager http;
    HttpResponder geo;
    SubscriptionProviderOptions options;
    options.geolocationService = geo.url("/geo");
    options.autoUpdatePeriod = std::chrono::milliseconds(0);
    // Built by hand because Fixture is tied to the fake meter. The provider is declared after the
    // things it uses and is therefore destroyed before them.
    SubscriptionProvider provider(store, http, meter, options);
    QVERIFY(provider.importFromFile(QStringList{fast, broken, unknown}.join('\n'), "e").ok());
    const QString id = provider.subscriptions().front().id;
    QTRY_VERIFY(!provider.isMeasuring(id));
    // The two failures have the same value and stay in the order of the import.
    QCOMPARE(pings(provider.servers()), (QStringList{"Fast=35", "Broken=-2", "Unknown=-2"}));
    // Stored with the results.
    const QJsonArray stored = QJsonDocument::fromJson(
        store.getString(QString::fromLatin1(prefkeys::kSubscriptions))->toUtf8()).array();
    QCOMPARE(stored[0].toObject()["servers"].toArray()[0].toObject()["pingMs"].toInt(), 35);
  }

  void dueForAutoUpdate_data() {
    QTest::addColumn<bool>("autoUpdate");
    QTest::addColumn<int>("hoursAgo");  // -1: never refreshed
    QTest::addColumn<int>("ownInterval");  // 0: none
    QTest::addColumn<bool>("due");
    QTest::newRow("23 h, global 24") << true << 23 << 0 << false;
    QTest::newRow("24 h, global 24") << true << 24 << 0 << true;
    QTest::newRow("never refreshed") << true << -1 << 0 << true;
    // The subscription's own interval wins over the global 24 hours: 3 hours are enough for an
    // interval of 2. In the next row 30 hours are past 24 but short of its own 48.
    QTest::newRow("3 h, own 2") << true << 3 << 2 << true;
    QTest::newRow("30 h, own 48") << true << 30 << 48 << false;
    QTest::newRow("auto-update off") << false << 100 << 0 << false;
  }
  void dueForAutoUpdate() {
    QFETCH(bool, autoUpdate);
    QFETCH(int, hoursAgo);
    QFETCH(int, ownInterval);
    QFETCH(bool, due);
    const QDateTime now(QDate(2026, 3, 1), QTime(12, 0));
    Subscription s{.id = "sub_1", .name = "s", .url = "https://example.test", .autoUpdate = autoUpdate};
    // Leaves the stamp unset for -1. A subscription that was never refreshed counts as due.
    if (hoursAgo >= 0) s.lastRefreshedAt = now.addSecs(-3600 * hoursAgo);
    if (ownInterval > 0) s.updateIntervalHours = ownInterval;
    QCOMPARE(isDueForAutoUpdate(s, now, 24), due);
    // 59 minutes short of the hour is still not a whole hour.
    if (hoursAgo == 24) QVERIFY(!isDueForAutoUpdate(s, now.addSecs(-60), 24));
  }

  // The periodic refresh: only due subscriptions, in order, a failure does not stop the rest.
  void autoUpdateRefreshesTheDueOnes() {
    Fixture f;
    // Has to be set before the first provider() call, because the options are handed over when the
    // provider is made.
    f.options.autoUpdatePeriod = std::chrono::milliseconds(50);
    const QDateTime start = f.clock;
    QList<Subscription> subs;
    // Adds a subscription with one server. The answers below have two, so the number of servers
    // shows whether a refresh was applied.
    const auto add = [&](const QString& id, const QString& path, int hoursAgo, bool autoUpdate) {
      subs.append(Subscription{.id = id, .name = id, .url = f.server.url(path).toString(),
                               .autoUpdate = autoUpdate,
                               .servers = {server(id, 0, link("h", "H"))},
                               .lastRefreshedAt = start.addSecs(-3600 * hoursAgo)});
    };
    add("sub_1", "/fails", 30, true);
    add("sub_2", "/recent", 23, true);
    add("sub_3", "/due", 24, true);
    add("sub_4", "/manual", 99, false);
    // The URLs contain the address of the fixture's own server, so the store can be filled only
    // after the fixture exists. No provider has been made yet, so replacing it here is still
    // possible.
    f.store = InMemoryPreferenceStore(storeWith(subs));
    f.server.answer("/fails", {.status = 503});
    for (const char* path : {"/recent", "/due", "/manual"}) {
      f.server.answer(path, {.body = document({link("n1", "N1"), link("n2", "N2")})});
    }
    // Called for its effect: this makes the provider, and with it the periodic refresh begins.
    f.provider();
    QTRY_COMPARE(f.server.count("/due"), 1);
    QVERIFY(f.server.count("/fails") >= 1);  // still due at every tick: it keeps failing
    QCOMPARE(f.server.count("/recent"), 0);
    QCOMPARE(f.server.count("/manual"), 0);
    // The requests follow the order of the list: sub_1 is asked first, and its 503 does not keep
    // sub_3 from being asked next.
    QCOMPARE(f.server.requests()[0].target, QByteArray("/fails"));
    QCOMPARE(f.server.requests()[1].target, QByteArray("/due"));
    // The server counts a request before the provider has handled the answer, so the new servers
    // have to be waited for.
    QTRY_COMPARE(f.provider().subscriptions()[2].servers.size(), 2);
    // An hour later sub_2 is due too; sub_3 was refreshed just now.
    f.clock = start.addSecs(3600);
    QTRY_COMPARE(f.server.count("/recent"), 1);
    QCOMPARE(f.server.count("/due"), 1);
    f.provider().dispose();
  }

  void openableLinks_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.test/help" << true;
    // The scheme is compared without regard to letter case, unlike that of the share links in the
    // import rows.
    QTest::newRow("HTTP upper case") << "HTTP://example.test/" << true;
    QTest::newRow("telegram") << "tg://resolve?domain=support" << true;
    QTest::newRow("file") << "file:///home/user/.ssh/id_ed25519" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("bare path") << "/etc/passwd" << false;
    QTest::newRow("absent") << QString() << false;
  }
  void openableLinks() {
    QFETCH(QString, link);
    QFETCH(bool, opened);
    // A null string becomes an absent link. An empty string that is not null would be passed on as
    // a value.
    const std::optional<QString> value = link.isNull() ? std::nullopt : std::optional<QString>(link);
    QCOMPARE(openableSubscriptionLink(value).has_value(), opened);
  }

 private:
  // Lets a data row write "no value" as QString(). It tests for null and not for empty, so an
  // empty text remains a value.
  static std::optional<QString> testing_optional(const QString& text) {
    return text.isNull() ? std::nullopt : std::optional<QString>(text);
  }
};

KH_CLIENT_TEST(SubscriptionProviderTest);

}  // namespace kh::client

#include "subscription_provider_test.moc"
