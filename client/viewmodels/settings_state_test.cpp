/*
 * Runs SettingsPageState with real providers and a StoredConnectionSettings, all over one
 * in-memory store. Values are set through the state object and then checked twice, through its
 * getters and in what the store holds. Each test builds its own SettingsWorld, so no setting
 * carries over from one test to the next.
 */
#include "client/viewmodels/settings_state.h"

#include <QSignalSpy>
#include <QtTest>

#include "client/models/preference_keys.h"
#include "client/models/stored_state.h"
#include "client/providers/locale_provider.h"
#include "client/providers/theme_provider.h"
#include "client/testing/test_registry.h"
#include "client/viewmodels/dns_servers_model.h"
#include "client/viewmodels/viewmodel_test_fixture.h"

namespace kh::client {

using testing::makeServer;
using testing::ProviderWorld;

namespace {

// The settings screen's world on one store: the subscription side, theme and language.
struct SettingsWorld {
  explicit SettingsWorld(const QList<Subscription>& subs = {}) : world(subs) {}
  // Must stay the first member: the others take its store or provider by reference, and are
  // destroyed before it.
  ProviderWorld world;
  StoredConnectionSettings connection{world.store};
  ThemeProvider theme{world.store};
  // German is neither of the languages the tests choose.
  LocaleProvider locale{world.store, QLocale(QLocale::German)};
  SettingsPageState state{connection, theme, locale, *world.provider};
};

}  // namespace

// Qt Test runs the private slots one by one; languageLabel_data only fills the rows for
// languageLabel, which runs once per row.
class SettingsStateTest : public QObject {
  Q_OBJECT

 private slots:
  void languageLabel_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("label");
    QTest::newRow("auto") << "" << "Auto";
    QTest::newRow("en") << "en" << "English";
    QTest::newRow("ru") << "ru" << "Русский";
  }
  void languageLabel() {
    QFETCH(QString, code);
    QFETCH(QString, label);
    SettingsWorld w;
    // Stores a choice first, so that the "auto" row has something to remove.
    w.state.setLanguage(QStringLiteral("ru"));
    w.state.setLanguage(code);
    QCOMPARE(w.state.languageLabel(), label);
    QCOMPARE(w.state.language(), code);
    // "Auto / System" removes the stored choice.
    QCOMPARE(w.world.store.getString(QString::fromLatin1(prefkeys::kAppLocale)).has_value(), !code.isEmpty());
  }

  // The switches are stored under the connection's keys; the DNS row counts enabled entries.
  void switchesAndDnsCount() {
    SettingsWorld w;
    QSignalSpy changes(&w.state, &SettingsPageState::changed);
    QVERIFY(!w.state.killSwitch());
    QVERIFY(w.state.dnsAutoSwitch());
    // With nothing stored, the three built-in servers are all enabled.
    QCOMPARE(w.state.enabledDnsCount(), 3);
    w.state.setKillSwitch(true);
    w.state.setDnsAutoSwitch(false);
    QVERIFY(readVpnSettings(w.world.store).killSwitchEnabled);
    QVERIFY(!readVpnSettings(w.world.store).dnsAutoSwitchEnabled);
    // The change is made on the list model and reaches the store through the callback given to it;
    // builtin-google is the first entry, hence front() below.
    QVERIFY(w.state.dnsModel().setEnabled(QStringLiteral("builtin-google"), false));
    QCOMPARE(w.state.enabledDnsCount(), 2);
    QCOMPARE(readVpnSettings(w.world.store).dnsServerEntries.front().enabled, false);
    // One signal for each of the three changes is the minimum; further ones do no harm.
    QVERIFY(changes.count() >= 3);
  }

  void intervalChoices() {
    SettingsWorld w;
    QCOMPARE(w.state.intervalHours(), 24);
    QCOMPARE(w.state.intervalChoices(), (QVariantList{6, 12, 24, 48}));
    // 36 is not offered by the sheet but is accepted, while the 0 below is ignored and leaves 36
    // in place.
    w.state.setIntervalHours(36);
    QCOMPARE(w.state.intervalHours(), 36);
    QVERIFY(!w.state.intervalChoices().contains(36));
    w.state.setIntervalHours(0);
    QCOMPARE(w.state.intervalHours(), 36);
  }

  // Reset brings every setting of the screen back and keeps the subscriptions and selection.
  void resetKeepsSubscriptions() {
    Subscription s;
    s.id = QStringLiteral("sub_1");
    s.name = QStringLiteral("Alpha");
    s.servers = {makeServer("sub_1", 0, "A0"), makeServer("sub_1", 1, "A1")};
    SettingsWorld w({s});
    // makeServer joins subscription id and position, so "sub_1" and 1 give "sub_1_1".
    w.world.provider->selectServer(QStringLiteral("sub_1_1"));
    w.state.setThemeMode(QStringLiteral("dark"));
    w.state.setLanguage(QStringLiteral("ru"));
    w.state.setKillSwitch(true);
    w.state.setDnsAutoSwitch(false);
    w.state.setIntervalHours(6);
    DnsServerForm& form = *qobject_cast<DnsServerForm*>(w.state.dnsForm());
    form.setName(QStringLiteral("Mine"));
    form.setIp(QStringLiteral("192.0.2.1"));
    QVERIFY(form.submit());
    QVERIFY(w.state.dnsModel().setEnabled(QStringLiteral("builtin-google"), false));
    // Three built-in entries and "Mine" make four; the disabled one still counts as a row.
    QCOMPARE(w.state.dnsModel().count(), 4);

    w.state.resetSettings();
    QCOMPARE(w.state.themeMode(), QStringLiteral("system"));
    QCOMPARE(w.state.language(), QString());
    QVERIFY(!w.state.killSwitch());
    QVERIFY(w.state.dnsAutoSwitch());
    QCOMPARE(w.state.intervalHours(), 24);
    // Compares whole entries, so both a left-over "Mine" and a still disabled builtin-google would
    // fail here.
    QCOMPARE(w.state.dnsModel().entries(), builtinDnsServerEntries());
    QCOMPARE(w.state.enabledDnsCount(), 3);
    QCOMPARE(w.world.provider->subscriptions().size(), 1);
    QCOMPARE(w.world.provider->selectedServerId(), QStringLiteral("sub_1_1"));
    // Stored too: a new start sees the defaults.
    QCOMPARE(readVpnSettings(w.world.store).dnsServerEntries, builtinDnsServerEntries());
    QCOMPARE(readSubscriptionState(w.world.store).globalUpdateIntervalHours, 24);
  }
};

}  // namespace kh::client

using kh::client::SettingsStateTest;
KH_CLIENT_TEST(SettingsStateTest);
#include "settings_state_test.moc"
