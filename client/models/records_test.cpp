// The records' JSON forms, copies and the enumerations' stored names.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>

#include "client/models/dns_server_entry.h"
#include "client/models/enums.h"
#include "client/models/local_date_time.h"
#include "client/models/server.h"
#include "client/models/subscription.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

// An array document comes back as an array. Whatever else fromJson() yields goes through object(),
// which is an empty object when the text did not parse, so a typing slip in a row reads as a
// record without fields and not as an error of its own.
QJsonValue json(const char* text) {
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray(text));
  if (d.isArray()) return d.array();
  return d.object();
}

// Sorting lets the expected key lists below be written in alphabetical order, whatever order
// keys() gives.
QStringList keysOf(const QJsonObject& o) {
  QStringList keys = o.keys();
  keys.sort();
  return keys;
}

// The compiler joins the two literals into one object. Its values match sampleServer(0), and its
// pingMs and flagCode differ from the defaults of -1 and empty, so a reader that ignored them
// would be noticed.
const char* kServer =
    R"({"id":"sub_1_0","displayName":"Berlin","flagCode":"DE","pingMs":42,)"
    R"("subscriptionId":"sub_1","config":"vless://u@h:443#Berlin"})";

// n changes only the end of the id: sampleServer(5) has the id "sub_1_5" and otherwise equals
// sampleServer(0). Servers in one list thus stay distinguishable when lists are compared.
Server sampleServer(int n = 0) {
  return Server{.id = QStringLiteral("sub_1_%1").arg(n),
                .displayName = QStringLiteral("Berlin"),
                .flagCode = QStringLiteral("DE"),
                .pingMs = 42,
                .subscriptionId = QStringLiteral("sub_1"),
                .config = QStringLiteral("vless://u@h:443#Berlin")};
}

// webPageUrl alone stays absent, so one value exercises present and absent fields together.
// autoUpdate and expiry differ from their defaults, the announcement has non-ASCII letters, and
// the time stops at milliseconds, the finest step a QDateTime holds.
Subscription sampleSubscription() {
  return Subscription{
      .id = QStringLiteral("sub_1"),
      .name = QStringLiteral("Work"),
      .url = QStringLiteral("https://example.invalid/s?token=secret"),
      .autoUpdate = false,
      .expiry = QStringLiteral("2025-01-01"),
      .servers = {sampleServer(0), sampleServer(1)},
      .supportUrl = QStringLiteral("https://t.me/support"),
      .webPageUrl = std::nullopt,
      .announce = QStringLiteral("Привет"),
      .updateIntervalHours = 12,
      .lastRefreshedAt = QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 123), Qt::LocalTime)};
}

}  // namespace

// QtTest runs each private slot as a test, except those ending in _data: such a slot fills a
// table, and the slot of the same name without the ending runs once per row. QFETCH takes a column
// by name and type, so both must match addColumn().
class RecordsTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows with valid false leave flagCode and pingMs at the helper's defaults, because
  // serverFromJson() returns before it looks at them.
  void serverFromJson_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("flagCode");
    QTest::addColumn<int>("pingMs");
    // The default flag and ping are the values expected for absent fields, so a row that ends in
    // true checks that flagCode becomes empty and pingMs becomes -1.
    const auto row = [](const char* name, const char* text, bool valid, const char* flag = "",
                        int ping = -1) {
      QTest::newRow(name) << QString::fromUtf8(text) << valid << QString::fromLatin1(flag)
                          << ping;
    };
    row("complete", kServer, true, "DE", 42);
    row("no pingMs, no flagCode",
        R"({"id":"a","displayName":"n","subscriptionId":"s","config":"{}"})", true);
    // null counts as absent for these two fields, while a null id further down rejects the server.
    row("null pingMs and flagCode",
        R"({"id":"a","displayName":"n","flagCode":null,"pingMs":null,"subscriptionId":"s",)"
        R"("config":"{}"})",
        true);
    // -2 is kMeasurementFailed and must survive as read, not collapse into the -1 of a server that
    // was never measured.
    row("failed measurement",
        R"({"id":"a","displayName":"n","pingMs":-2,"subscriptionId":"s","config":"{}"})", true,
        "", -2);
    row("pingMs as text",
        R"({"id":"a","displayName":"n","pingMs":"12","subscriptionId":"s","config":"{}"})",
        false);
    // A fraction is refused, not rounded to 12 or 13.
    row("pingMs with a fraction",
        R"({"id":"a","displayName":"n","pingMs":12.5,"subscriptionId":"s","config":"{}"})",
        false);
    // 1e12 is a whole number but lies above 2147483647, the maximum of a 32-bit int, and is
    // rejected instead of being cut down to fit.
    row("pingMs beyond int",
        R"({"id":"a","displayName":"n","pingMs":1e12,"subscriptionId":"s","config":"{}"})",
        false);
    row("flagCode as number",
        R"({"id":"a","displayName":"n","flagCode":49,"subscriptionId":"s","config":"{}"})",
        false);
    row("missing id", R"({"displayName":"n","subscriptionId":"s","config":"{}"})", false);
    row("null id", R"({"id":null,"displayName":"n","subscriptionId":"s","config":"{}"})",
        false);
    // Keys are matched by exact case, so "Id" leaves the required id missing.
    row("id under another case", R"({"Id":"a","displayName":"n","subscriptionId":"s",)"
                                 R"("config":"{}"})",
        false);
    row("displayName as number",
        R"({"id":"a","displayName":7,"subscriptionId":"s","config":"{}"})", false);
    row("missing subscriptionId", R"({"id":"a","displayName":"n","config":"{}"})", false);
    row("missing config", R"({"id":"a","displayName":"n","subscriptionId":"s"})", false);
    // json() passes this on as an array, which is what reaches the isObject() check at the start
    // of Server::fromJson().
    row("not an object", R"(["id","a"])", false);
  }
  void serverFromJson() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<Server> server = Server::fromJson(json(text.toUtf8().constData()));
    // A failed QCOMPARE returns from the slot, so the dereferences below run only when there is a
    // value.
    QCOMPARE(server.has_value(), valid);
    if (!valid) return;
    QFETCH(QString, flagCode);
    QFETCH(int, pingMs);
    QCOMPARE(server->flagCode, flagCode);
    QCOMPARE(server->pingMs, pingMs);
  }

  // A broken field has one of two effects in these rows: a wrong type in a setting or in the
  // server list rejects the whole subscription, while a bad lastRefreshedAt costs only the refresh
  // time.
  void subscriptionFromJson_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("autoUpdate");
    QTest::addColumn<QString>("expiry");
    QTest::addColumn<bool>("hasRefreshTime");
    // Here members is the text of the whole object. The defaults state what absent fields become:
    // autoUpdate true, expiry "Unknown" and no refresh time.
    const auto row = [](const char* name, const char* members, bool valid, bool autoUpdate = true,
                        const char* expiry = "Unknown", bool refreshed = false) {
      QTest::newRow(name) << QString::fromUtf8(members) << valid << autoUpdate
                          << QString::fromLatin1(expiry) << refreshed;
    };
    // An empty url is accepted as long as the key is there; the "missing url" row below is the
    // contrast.
    row("minimal", R"({"id":"sub_1","name":"n","url":"","servers":[]})", true);
    row("autoUpdate null, expiry null",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"autoUpdate":null,"expiry":null})",
        true);
    row("autoUpdate false, expiry given",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"autoUpdate":false,)"
        R"("expiry":"2025-01-01"})",
        true, false, "2025-01-01");
    // The time has microseconds, more than a QDateTime can keep, and must still be read.
    row("refresh time valid",
        R"({"id":"sub_1","name":"n","url":"","servers":[],)"
        R"("lastRefreshedAt":"2025-03-01T14:05:09.123456"})",
        true, true, "Unknown", true);
    row("refresh time not a date",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"lastRefreshedAt":"yesterday"})",
        true);
    // A number is not taken as seconds since the epoch: the time is absent and the subscription
    // stays valid.
    row("refresh time as number",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"lastRefreshedAt":1735689600})",
        true);
    row("autoUpdate as text",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"autoUpdate":"yes"})", false);
    row("interval as text",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"updateIntervalHours":"12"})", false);
    row("announce as number",
        R"({"id":"sub_1","name":"n","url":"","servers":[],"announce":5})", false);
    row("missing url", R"({"id":"sub_1","name":"n","servers":[]})", false);
    row("missing servers", R"({"id":"sub_1","name":"n","url":""})", false);
    row("servers not an array", R"({"id":"sub_1","name":"n","url":"","servers":{}})", false);
    // The server has an id but lacks its other required fields. One such server rejects its
    // subscription, whereas decodeStoredSubscriptions() skips a bad subscription and keeps the
    // rest of the list.
    row("one unreadable server",
        R"({"id":"sub_1","name":"n","url":"","servers":[{"id":"sub_1_0"}]})", false);
  }
  void subscriptionFromJson() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<Subscription> s = Subscription::fromJson(json(text.toUtf8().constData()));
    QCOMPARE(s.has_value(), valid);
    if (!valid) return;
    QFETCH(bool, autoUpdate);
    QFETCH(QString, expiry);
    QFETCH(bool, hasRefreshTime);
    QCOMPARE(s->autoUpdate, autoUpdate);
    QCOMPARE(s->expiry, expiry);
    // Only the presence of the time is compared here; roundTrips() and lenientDateTimes() compare
    // its value.
    QCOMPARE(s->lastRefreshedAt.has_value(), hasRefreshTime);
  }

  void dnsServerEntryFromJson_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("builtin");
    // An entry that says nothing about the two flags is enabled and not built in.
    const auto row = [](const char* name, const char* text, bool valid, bool enabled = true,
                        bool builtin = false) {
      QTest::newRow(name) << QString::fromUtf8(text) << valid << enabled << builtin;
    };
    row("defaults", R"({"id":"c","label":"L","protocol":"udp","ip":"10.0.0.1"})", true);
    row("nulls", R"({"id":"c","label":"L","protocol":"dot","ip":"::1","host":null,)"
                 R"("enabled":null,"builtin":null})",
        true);
    // Both flags are the opposite of their defaults, so a reader that ignored them would fail
    // here.
    row("given", R"({"id":"c","label":"L","protocol":"doh","ip":"1.1.1.1","host":"one.one",)"
                 R"("enabled":false,"builtin":true})",
        true, false, true);
    // The known names are udp, dot and doh. Any other one makes the entry unreadable; there is no
    // fallback protocol.
    row("protocol tcp", R"({"id":"c","label":"L","protocol":"tcp","ip":"1.1.1.1"})", false);
    // "DoH" is the form dnsProtocolLabel() gives for display. The stored name is "doh", and case
    // matters.
    row("protocol in upper case", R"({"id":"c","label":"L","protocol":"DoH","ip":"1.1.1.1"})",
        false);
    row("protocol as number", R"({"id":"c","label":"L","protocol":2,"ip":"1.1.1.1"})", false);
    row("missing ip", R"({"id":"c","label":"L","protocol":"udp"})", false);
    row("enabled as text",
        R"({"id":"c","label":"L","protocol":"udp","ip":"1.1.1.1","enabled":"true"})", false);
    row("host as number", R"({"id":"c","label":"L","protocol":"udp","ip":"1.1.1.1","host":1})",
        false);
  }
  void dnsServerEntryFromJson() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<DnsServerEntry> e =
        DnsServerEntry::fromJson(json(text.toUtf8().constData()));
    QCOMPARE(e.has_value(), valid);
    if (!valid) return;
    QFETCH(bool, enabled);
    QFETCH(bool, builtin);
    QCOMPARE(e->enabled, enabled);
    QCOMPARE(e->builtin, builtin);
  }

  // Each record survives being written as JSON text and read back, and writes every key,
  // absent values as null.
  void roundTrips() {
    // Goes through bytes instead of handing the object straight back, so the test covers what JSON
    // text can carry, such as numbers and non-ASCII letters.
    const auto viaText = [](const QJsonObject& o) {
      return QJsonDocument::fromJson(QJsonDocument(o).toJson(QJsonDocument::Compact)).object();
    };
    const Server server = sampleServer();
    // fromJson() gives an optional, and an empty one never equals a record, so this also proves
    // that the text was readable.
    QCOMPARE(Server::fromJson(viaText(server.toJson())), server);
    QCOMPARE(keysOf(server.toJson()),
             QStringList({"config", "displayName", "flagCode", "id", "pingMs",
                          "subscriptionId"}));

    const Subscription full = sampleSubscription();
    QCOMPARE(Subscription::fromJson(viaText(full.toJson())), full);
    // Fields not named here keep their initialisers, which leaves the optional ones absent.
    const Subscription bare{.id = "sub_2", .name = "Subscription", .url = ""};
    const QJsonObject bareJson = bare.toJson();
    QCOMPARE(Subscription::fromJson(viaText(bareJson)), bare);
    // The list is exact: a key added to or dropped from toJson() fails here even when the round
    // trip still works.
    QCOMPARE(keysOf(bareJson),
             QStringList({"announce", "autoUpdate", "expiry", "id", "lastRefreshedAt", "name",
                          "servers", "supportUrl", "updateIntervalHours", "url",
                          "webPageUrl"}));
    for (const char* key : {"announce", "lastRefreshedAt", "supportUrl", "updateIntervalHours",
                            "webPageUrl"}) {
      // value() gives undefined for a missing key, and isNull() is false for undefined, so this
      // passes only when the key is present and holds null.
      QVERIFY2(bareJson.value(QLatin1String(key)).isNull(), key);
    }
    // 123 ms are written with six fraction digits, as 123000. There is no zone in the text, so it
    // has to be read back as local time.
    QCOMPARE(full.toJson().value("lastRefreshedAt").toString(),
             QStringLiteral("2025-03-01T14:05:09.123000"));
    QCOMPARE(full.toJson().value("servers").toArray().size(), 2);

    for (const DnsServerEntry& entry : builtinDnsServerEntries()) {
      QCOMPARE(DnsServerEntry::fromJson(viaText(entry.toJson())), entry);
    }
    // Covers what the built-in entries lack: a protocol other than doh, a host, an IPv6 address,
    // and both flags false.
    const DnsServerEntry custom{.id = "custom-1", .label = "Mine", .protocol = DnsProtocol::dot,
                                .ip = "2606:4700:4700::1111", .host = "one.one.one.one",
                                .enabled = false, .builtin = false};
    QCOMPARE(DnsServerEntry::fromJson(viaText(custom.toJson())), custom);
    QCOMPARE(custom.toJson().value("protocol").toString(), QStringLiteral("dot"));
    QVERIFY(builtinDnsServerEntries()[0].toJson().value("host").isNull());
  }

  void copies() {
    const Server server = sampleServer();
    // The expected copies are made by assigning fields by hand and are compared as whole records,
    // so a field that copyWith() dropped or altered would show.
    Server expected = server;
    expected.flagCode = "NL";
    expected.pingMs = -2;
    QCOMPARE(server.copyWith("NL", -2), expected);

    const Subscription s = sampleSubscription();
    // One server with the id "sub_1_5" replaces the two of the sample, so the old list cannot pass
    // for the new one.
    const QList<Server> fresh{sampleServer(5)};
    // Nothing optional given: every optional field keeps its value, also the absent ones.
    Subscription kept = s;
    kept.servers = fresh;
    QCOMPARE(s.copyWith(fresh), kept);
    // Given fields replace; id, name, url and autoUpdate never change.
    const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    // Each value given here differs from the sample's, and webPageUrl goes from absent to present.
    const Subscription updated = s.copyWith(
        fresh, {.expiry = "2027-01-01", .announce = "new", .supportUrl = "s", .webPageUrl = "w",
                .updateIntervalHours = 6, .lastRefreshedAt = now});
    // Starts from kept because that copy already holds the new servers.
    Subscription expectedUpdate = kept;
    expectedUpdate.expiry = "2027-01-01";
    expectedUpdate.announce = "new";
    expectedUpdate.supportUrl = "s";
    expectedUpdate.webPageUrl = "w";
    expectedUpdate.updateIntervalHours = 6;
    expectedUpdate.lastRefreshedAt = now;
    QCOMPARE(updated, expectedUpdate);

    const DnsServerEntry entry = builtinDnsServerEntries()[1];
    DnsServerEntry disabled = entry;
    disabled.enabled = false;
    QCOMPARE(entry.copyWith(false), disabled);
  }

  void builtinDnsList() {
    const QList<DnsServerEntry> list = builtinDnsServerEntries();
    // The size is compared first: a failed QCOMPARE ends the slot before the loop could index past
    // the list.
    QCOMPARE(list.size(), 3);
    // Order is part of the check, since entry i must carry the id, label and address at position i
    // of these lists.
    const QStringList ids{"builtin-google", "builtin-cloudflare", "builtin-quad9"};
    const QStringList labels{"Google", "Cloudflare", "Quad9"};
    const QStringList ips{"8.8.8.8", "1.1.1.1", "9.9.9.9"};
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(list[i].id, ids[i]);
      QCOMPARE(list[i].label, labels[i]);
      QCOMPARE(list[i].ip, ips[i]);
      QCOMPARE(list[i].protocol, DnsProtocol::doh);
      // The entries use DoH and yet have no host, so code that reads them must cope with an absent
      // one.
      QCOMPARE(list[i].host, std::nullopt);
      QVERIFY(list[i].enabled);
      QVERIFY(list[i].builtin);
    }
  }

  // The names are stored and shown; their order is the declaration order.
  void enumerationNames() {
    // The argument only tells the compiler which enumeration E is; its value is unused. The list
    // follows allValues(), so a value that is added, renamed or moved fails its comparison below.
    const auto names = []<typename E>(E) {
      QStringList list;
      for (E value : allValues<E>()) list.append(nameOf(value));
      return list;
    };
    QCOMPARE(names(ConnectionStatus{}),
             QStringList({"disconnected", "connecting", "connected", "error"}));
    QCOMPARE(names(ServerSelectionMode{}), QStringList({"fastest", "routing"}));
    QCOMPARE(names(ConnectivityStatus{}), QStringList({"ok", "failed"}));
    QCOMPARE(names(DnsHealthStatus{}), QStringList({"healthy", "slow", "failed"}));
    QCOMPARE(names(DnsCertCheckResult{}),
             QStringList({"ok", "certificateInvalid", "unreachable"}));
    QCOMPARE(names(DnsProtocol{}), QStringList({"udp", "dot", "doh"}));
    QCOMPARE(names(SplitMode{}), QStringList({"off", "bypass", "only"}));
    QCOMPARE(names(FormFactor{}), QStringList({"phone", "tablet", "desktop"}));
    QCOMPARE(names(ThemeMode{}), QStringList({"system", "light", "dark"}));
    QCOMPARE(fromName<SplitMode>("bypass"), SplitMode::bypass);
    QCOMPARE(fromName<SplitMode>("Bypass"), std::nullopt);
    // An unknown name gives no value, and the caller picks the fallback, as decodeSelectionModes()
    // does with fastest.
    QCOMPARE(fromName<ServerSelectionMode>("balanced"), std::nullopt);
    // Labels are for display and differ from the stored names, "DoT" against "dot", so one cannot
    // be used in place of the other.
    QCOMPARE(dnsProtocolLabel(DnsProtocol::udp), QStringLiteral("UDP"));
    QCOMPARE(dnsProtocolLabel(DnsProtocol::dot), QStringLiteral("DoT"));
    QCOMPARE(dnsProtocolLabel(DnsProtocol::doh), QStringLiteral("DoH"));
  }

  void lenientDateTimes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");  // invalid: absent
    const QDate day(2025, 3, 1);
    const auto local = [day](int h, int m, int s, int ms) {
      return QDateTime(day, QTime(h, m, s, ms), Qt::LocalTime);
    };
    // Takes the wall time at the given offset and converts it to local time, so the rows hold in
    // whatever zone the test runs. 14:05 with 3 * 3600 seconds is 11:05 UTC; with -19800, five and
    // a half hours behind, it is 19:35 UTC.
    const auto utc = [day](int h, int m, int offsetSeconds) {
      return QDateTime(day, QTime(h, m), QTimeZone(offsetSeconds)).toLocalTime();
    };
    // Digits beyond milliseconds are cut, so a fraction of 123456 becomes 123 ms.
    QTest::newRow("stored form") << "2025-03-01T14:05:09.123456" << local(14, 5, 9, 123);
    QTest::newRow("date only") << "2025-03-01" << local(0, 0, 0, 0);
    QTest::newRow("compact") << "20250301T140509" << local(14, 5, 9, 0);
    QTest::newRow("space, minutes") << "2025-03-01 14:05" << local(14, 5, 0, 0);
    // The digits are a decimal fraction: .5 means 500 ms, not 5 ms.
    QTest::newRow("one fraction digit") << "2025-03-01T14:05:09.5" << local(14, 5, 9, 500);
    QTest::newRow("comma fraction") << "2025-03-01T14:05:09,25" << local(14, 5, 9, 250);
    QTest::newRow("UTC") << "2025-03-01T14:05Z" << utc(14, 5, 0);
    QTest::newRow("offset") << "2025-03-01T14:05+03:00" << utc(14, 5, 3 * 3600);
    QTest::newRow("compact offset") << "2025-03-01T14:05-0530" << utc(14, 5, -19800);
    // A default QDateTime is invalid, which in this column means that the parser must return
    // nothing.
    QTest::newRow("empty") << "" << QDateTime();
    QTest::newRow("words") << "yesterday" << QDateTime();
    // The day is refused, not rolled over into March.
    QTest::newRow("no such day") << "2025-02-30" << QDateTime();
    QTest::newRow("hour 25") << "2025-03-01T25:00" << QDateTime();
    // A readable beginning is not enough; the whole text must fit.
    QTest::newRow("trailing text") << "2025-03-01T14:05:09 later" << QDateTime();
  }
  void lenientDateTimes() {
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const std::optional<QDateTime> parsed = parseDateTimeLeniently(text);
    QCOMPARE(parsed.has_value(), expected.isValid());
    if (parsed) QCOMPARE(*parsed, expected);
  }
};

}  // namespace kh::client

using kh::client::RecordsTest;
// Q_OBJECT stands in a .cpp file here, so the code that moc generates is included below, where the
// class is complete.
KH_CLIENT_TEST(RecordsTest);
#include "records_test.moc"
