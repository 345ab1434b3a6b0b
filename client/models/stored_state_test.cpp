// Reading the stored state at start, writing it back, the stored keys and subscription ids.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "client/models/preference_keys.h"
#include "client/models/stored_state.h"
#include "client/models/subscription_id.h"
#include "client/testing/test_registry.h"

namespace kh::client {
namespace {

// Builds the smallest readable subscription, with one server when serverId is given and an empty
// server list otherwise. The server's subscriptionId is filled with id, so the back-reference
// matches before any renaming.
QString subscriptionText(const char* id, const char* serverId = nullptr) {
  const QString server =
      serverId ? QString::fromUtf8(R"({"id":"%1","displayName":"n","subscriptionId":"%2",)"
                                   R"("config":"vless://x"})")
                     .arg(QLatin1String(serverId), QLatin1String(id))
               : QString();
  // Both values go into a single arg() call, which replaces the markers in one pass; a marker
  // inside the inserted server text would stay as it is.
  return QString::fromUtf8(R"({"id":"%1","name":"n","url":"","servers":[%2]})")
      .arg(QLatin1String(id), server);
}

// Keeps list order, so the comparisons below check the order of the subscriptions as well as their
// ids.
QStringList idsOf(const QList<Subscription>& list) {
  QStringList ids;
  for (const Subscription& s : list) ids.append(s.id);
  return ids;
}

}  // namespace

// As a QtTest class it pairs each slot with the _data slot of the same name, if there is one, and
// runs it once per row. Slots share no state: each one that needs a store makes its own
// InMemoryPreferenceStore.
class StoredStateTest : public QObject {
  Q_OBJECT

 private slots:
  // One unreadable element costs only itself: the subscriptions after it are kept.
  void subscriptions_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("ids");
    const QString good1 = subscriptionText("sub_1");
    const QString good2 = subscriptionText("sub_2");
    QTest::newRow("empty text") << "" << QStringList();
    QTest::newRow("not JSON") << "[{" << QStringList();
    // The object is a readable subscription, but outside an array it is not a list and gives
    // nothing.
    QTest::newRow("an object") << good1 << QStringList();
    QTest::newRow("two") << "[" + good1 + "," + good2 + "]" << QStringList({"sub_1", "sub_2"});
    // sub_x lacks url and servers, both of which are required, so Subscription::fromJson() refuses
    // it. Its neighbours on both sides must remain, in order.
    QTest::newRow("bad element between")
        << "[" + good1 + R"(,{"id":"sub_x","name":"n"},)" + good2 + "]"
        << QStringList({"sub_1", "sub_2"});
    // 7 is not an object at all; the reader has to go on after it just as it does after an
    // incomplete record.
    QTest::newRow("bad first element") << "[7," + good2 + "]" << QStringList({"sub_2"});
    QTest::newRow("null element") << "[null," + good1 + "]" << QStringList({"sub_1"});
  }
  void subscriptions() {
    QFETCH(QString, text);
    QFETCH(QStringList, ids);
    QCOMPARE(idsOf(decodeStoredSubscriptions(text)), ids);
  }

  // A list stored while ids could repeat is loaded with distinct ids, servers renamed along.
  void repeatedIdsAreMadeUnique() {
    // The first two subscriptions share the id sub_5 and even their server's id. sub_6 stands last
    // on purpose: it is the next number after 5 and is already taken.
    const QString text = "[" + subscriptionText("sub_5", "sub_5_0") + "," +
                         subscriptionText("sub_5", "sub_5_0") + "," +
                         subscriptionText("sub_6") + "]";
    const QList<Subscription> list = decodeStoredSubscriptions(text);
    // The first sub_5 keeps its id. The second tries 6, finds it used by the subscription after it
    // and becomes sub_7; its place in the list does not change.
    QCOMPARE(idsOf(list), QStringList({"sub_5", "sub_7", "sub_6"}));
    QCOMPARE(list[0].servers[0].id, QStringLiteral("sub_5_0"));
    // The server follows its subscription: the prefix "sub_5_" is exchanged and the position 0 at
    // the end is kept.
    QCOMPARE(list[1].servers[0].id, QStringLiteral("sub_7_0"));
    QCOMPARE(list[1].servers[0].subscriptionId, QStringLiteral("sub_7"));

    // Ids at the end of the number range, or not numbers at all, still get a fresh one.
    const QString odd = "[" + subscriptionText("sub_9223372036854775807") + "," +
                        subscriptionText("sub_9223372036854775807") + "," +
                        subscriptionText("custom") + "," + subscriptionText("custom") + "]";
    // 9223372036854775807 is the largest qint64, so counting upward from it is impossible, and the
    // repeat gets the number 2^53 instead. "custom" holds no number, so its repeat starts at 0.
    QCOMPARE(idsOf(decodeStoredSubscriptions(odd)),
             QStringList({"sub_9223372036854775807", "sub_9007199254740992", "custom", "sub_0"}));
  }

  void selectedServers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size");
    QTest::newRow("texts and null") << R"({"sub_1":"sub_1_3","sub_2":null})" << 2;
    // The pair for sub_1 is fine, but the number beside it empties the whole map, unlike the
    // subscription list, where a bad element costs only itself.
    QTest::newRow("a number value") << R"({"sub_1":"sub_1_3","sub_2":4})" << 0;
    QTest::newRow("an array") << R"(["sub_1"])" << 0;
    QTest::newRow("not JSON") << "{" << 0;
  }
  void selectedServers() {
    QFETCH(QString, text);
    QFETCH(int, size);
    const auto map = decodeSelectedServers(text);
    QCOMPARE(map.size(), size);
    // Only the row with two entries has contents to look at; the others end with the size.
    if (size) {
      QCOMPARE(map.value("sub_1"), QStringLiteral("sub_1_3"));
      // value() gives an empty optional for a missing key too, so contains() is needed to tell a
      // cleared selection from one that was never stored.
      QVERIFY(map.contains("sub_2"));
      QCOMPARE(map.value("sub_2"), std::nullopt);
    }
  }

  void selectionModes() {
    // One mode of each sort: two known names, an unknown name and a value that is not text.
    const auto modes =
        decodeSelectionModes(R"({"a":"routing","b":"fastest","c":"balanced","d":3})");
    // Keys with an unusable mode stay in the map as fastest; dropping them would make this 2.
    QCOMPARE(modes.size(), 4);
    QCOMPARE(modes.value("a"), ServerSelectionMode::routing);
    QCOMPARE(modes.value("b"), ServerSelectionMode::fastest);
    QCOMPARE(modes.value("c"), ServerSelectionMode::fastest);
    QCOMPARE(modes.value("d"), ServerSelectionMode::fastest);
    const QString array = R"(["routing"])";
    // An array and a bare word both fail the isObject() check, so no entry is made for them.
    QVERIFY(decodeSelectionModes(array).isEmpty());
    QVERIFY(decodeSelectionModes("routing").isEmpty());
  }

  // The DNS list is all or nothing: any doubt gives the built-in list.
  void dnsEntries_data() {
    QTest::addColumn<QJsonValue>("stored");  // undefined: nothing stored
    QTest::addColumn<bool>("builtin");
    const QString custom = R"({"id":"custom-1","label":"Home","protocol":"udp","ip":"10.0.0.53"})";
    QTest::newRow("nothing stored") << QJsonValue() << true;
    // The stored value is a text that contains JSON, not a JSON array itself; the last row has the
    // contrast.
    QTest::newRow("custom list") << QJsonValue("[" + custom + "]") << false;
    // The first entry is readable, yet the second one's protocol rejects both. Keeping only the
    // good one would give a list of one entry and fail the comparison.
    QTest::newRow("one entry with protocol tcp")
        << QJsonValue("[" + custom +
                      R"(,{"id":"c2","label":"T","protocol":"tcp","ip":"10.0.0.54"}])")
        << true;
    // The text decodes without an error, but a list without entries counts as absent.
    QTest::newRow("empty list") << QJsonValue("[]") << true;
    QTest::newRow("not JSON") << QJsonValue("[") << true;
    QTest::newRow("stored as an array, not text") << QJsonValue(QJsonArray()) << true;
  }
  void dnsEntries() {
    QFETCH(QJsonValue, stored);
    QFETCH(bool, builtin);
    InMemoryPreferenceStore store;
    if (!stored.isUndefined()) (void)store.write({{"vpn_service.dnsServerEntries", stored}});
    // Goes through readVpnSettings() and not the decoder alone, because the fallback to the
    // built-in list happens there.
    const QList<DnsServerEntry> entries = readVpnSettings(store).dnsServerEntries;
    if (builtin) {
      QCOMPARE(entries, builtinDnsServerEntries());
    } else {
      // The size is checked before entries[0] is used; on a mismatch QCOMPARE leaves the slot.
      QCOMPARE(entries.size(), 1);
      QCOMPARE(entries[0].ip, QStringLiteral("10.0.0.53"));
    }
  }

  void vpnSettingsDefaults() {
    InMemoryPreferenceStore empty;
    const StoredVpnSettings defaults = readVpnSettings(empty);
    QCOMPARE(defaults.killSwitchEnabled, false);
    QCOMPARE(defaults.dnsAutoSwitchEnabled, true);
    // One value has the right type and the opposite of its default, the other has the wrong type,
    // so the two outcomes are seen side by side.
    InMemoryPreferenceStore stored(QJsonObject{{"vpn_service.killSwitchEnabled", true},
                                               {"vpn_service.dnsAutoSwitchEnabled", "false"}});
    const StoredVpnSettings read = readVpnSettings(stored);
    QCOMPARE(read.killSwitchEnabled, true);
    QCOMPARE(read.dnsAutoSwitchEnabled, true);  // a text is not a boolean
  }

  // The state written after a change reads back as it was, in one write.
  void subscriptionStateRoundTrip() {
    InMemoryPreferenceStore store;
    StoredSubscriptionState state;
    state.subscriptions = decodeStoredSubscriptions(
        "[" + subscriptionText("sub_1", "sub_1_0") + "," + subscriptionText("sub_2") + "]");
    state.activeId = "sub_2";
    // sub_2 has a cleared selection, which must travel as a JSON null and come back as a key with
    // no value, not vanish from the map.
    state.selectedServerBySub = {{"sub_1", "sub_1_0"}, {"sub_2", std::nullopt}};
    state.selectionModeBySub = {{"sub_1", ServerSelectionMode::routing}};
    QVERIFY(writeSubscriptionState(store, state).ok());
    // Subscriptions, active id and both maps go into one write() call, so the store is never left
    // with one of them new and another old.
    QCOMPARE(store.writeCount(), 1);

    const StoredSubscriptionState read = readSubscriptionState(store);
    QCOMPARE(read.subscriptions, state.subscriptions);
    QCOMPARE(read.activeId, state.activeId);
    QCOMPARE(read.selectedServerBySub, state.selectedServerBySub);
    QCOMPARE(read.selectionModeBySub, state.selectionModeBySub);
    // writeSubscriptionState() does not store the interval, so this is still the default.
    QCOMPARE(read.globalUpdateIntervalHours, 24);

    // No active subscription removes the key rather than storing an empty id.
    state.activeId.reset();
    // The store still holds "sub_2" from the first write, so leaving the key out of the new values
    // would not be enough; it has to be listed for removal.
    QVERIFY(writeSubscriptionState(store, state).ok());
    QVERIFY(!store.contains("subscription_provider.active_id"));

    QVERIFY(writeGlobalUpdateIntervalHours(store, 6).ok());
    QCOMPARE(readSubscriptionState(store).globalUpdateIntervalHours, 6);
    // mid(1) leaves out the first built-in entry. Writing the full list would prove nothing, since
    // a failed read falls back to exactly that list.
    QVERIFY(writeDnsServerEntries(store, builtinDnsServerEntries().mid(1)).ok());
    QCOMPARE(readVpnSettings(store).dnsServerEntries, builtinDnsServerEntries().mid(1));
  }

  // The active id is kept as stored even when it names no subscription; a wrongly typed
  // interval falls back to 24 hours.
  void activeIdAndIntervalAsStored() {
    // The keys are spelled out here instead of taken from prefkeys, so a changed constant would
    // make this test fail.
    InMemoryPreferenceStore store(QJsonObject{
        {"subscription_provider.subscriptions", "[" + subscriptionText("sub_1") + "]"},
        {"subscription_provider.active_id", "sub_gone"},
        {"subscription_provider.global_update_interval_hours", "12"}});
    const StoredSubscriptionState state = readSubscriptionState(store);
    QCOMPARE(state.activeId, QStringLiteral("sub_gone"));
    // The text "12" is not converted to a number. A result of 12 here would mean that the type had
    // been ignored.
    QCOMPARE(state.globalUpdateIntervalHours, 24);
  }

  // Ids made in the same millisecond differ; ids in use are skipped; a clock that goes back
  // never brings an earlier id back.
  void subscriptionIds() {
    // The clock counts microseconds while ids use milliseconds. The 999 at the end shows that the
    // rest is cut and not rounded: the id ends in 123, not 124.
    qint64 micros = 1735689600123999;
    // The lambda captures micros by reference, so the assignments below move the clock of the same
    // source.
    SubscriptionIdSource source([&micros] { return micros; });
    QCOMPARE(source.next(), QStringLiteral("sub_1735689600123"));
    // The clock has not moved, so the id is the previous one plus 1.
    QCOMPARE(source.next(), QStringLiteral("sub_1735689600124"));
    micros = 1735689600000000;
    // The clock is now 123 ms behind the first reading, but the source goes on from its last id
    // and gives 125.
    QCOMPARE(source.next(), QStringLiteral("sub_1735689600125"));
    micros = 1735689700000000;
    // The new time is ahead again and would give 1735689700000; that and the following number are
    // passed in as used, so the result ends in 002.
    QCOMPARE(source.next({"sub_1735689700000", "sub_1735689700001"}),
             QStringLiteral("sub_1735689700002"));
    // A clock reading of -1 gives 0, so no minus sign gets into an id.
    QCOMPARE(SubscriptionIdSource([] { return qint64(-1); }).next(), QStringLiteral("sub_0"));
    // Without an argument the source uses its own clock, so the value is not predictable and only
    // its form is checked.
    const QString a = SubscriptionIdSource().next();
    QVERIFY(subscriptionIdMillis(a).has_value());
  }

  // The stored keys are the contract with every earlier and later version of the client.
  void storedKeys() {
    using prefkeys::Kind;
    // Order counts as well: the loop below compares entry i of this list with entry i of
    // allKeys(), so a new key must be added at the same position in both.
    const QList<std::pair<QString, Kind>> expected{
        {"subscription_provider.subscriptions", Kind::text},
        {"subscription_provider.active_id", Kind::text},
        {"subscription_provider.global_update_interval_hours", Kind::integer},
        {"subscription_provider.selected_server_by_sub", Kind::text},
        {"subscription_provider.selection_mode_by_sub", Kind::text},
        {"vpn_service.killSwitchEnabled", Kind::boolean},
        {"vpn_service.dnsAutoSwitchEnabled", Kind::boolean},
        {"vpn_service.dnsServerEntries", Kind::text},
        {"app_locale", Kind::text},
        {"themeMode", Kind::text},
        {"isDarkTheme", Kind::boolean},
        {"splitTunnelMode", Kind::text},
        {"splitTunnelPackages", Kind::textList},
        {"notification_permission.asked", Kind::boolean},
        {"vpnclient_onboarding_completed", Kind::boolean},
        {"vpnclient_onboarding_skipped", Kind::boolean},
        {"vpnclient_last_onboarding_version", Kind::text},
        {"vpnclient_current_onboarding_step", Kind::integer},
    };
    const QList<prefkeys::KeyInfo>& keys = prefkeys::allKeys();
    // Guards the loop: with fewer expected entries, expected[i] would run past the end.
    QCOMPARE(keys.size(), expected.size());
    for (qsizetype i = 0; i < keys.size(); ++i) {
      QCOMPARE(keys[i].key, expected[i].first);
      // The message names the key, since a bare failure inside the loop would not tell which entry
      // was wrong.
      QVERIFY2(keys[i].kind == expected[i].second, qPrintable(keys[i].key));
      QVERIFY(!keys[i].owner.isEmpty());
    }
    // The defaults that are values read back through the same decoders as stored values.
    const auto defaultOf = [&keys](const char* key) {
      for (const auto& k : keys) {
        if (k.key == QLatin1String(key)) return k.defaultValue;
      }
      return QJsonValue();
    };
    QCOMPARE(defaultOf("subscription_provider.global_update_interval_hours").toInt(), 24);
    // This default is a JSON text like a stored value, so it has to decode to the same entries
    // that builtinDnsServerEntries() returns.
    QCOMPARE(decodeDnsServerEntries(defaultOf("vpn_service.dnsServerEntries").toString()),
             builtinDnsServerEntries());
    QCOMPARE(defaultOf("vpn_service.dnsAutoSwitchEnabled"), QJsonValue(true));
    QCOMPARE(defaultOf("splitTunnelMode"), QJsonValue("off"));
    QVERIFY(defaultOf("app_locale").isUndefined());
  }
};

}  // namespace kh::client

using kh::client::StoredStateTest;
// The moc output included below needs the complete class, because Q_OBJECT is used in a .cpp file.
KH_CLIENT_TEST(StoredStateTest);
#include "stored_state_test.moc"
