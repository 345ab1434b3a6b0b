/*
 * Checks the latency bands, the two list models and the pane state against a real provider set up
 * by ProviderWorld. Tests act through the pane or the search text and then read whole columns of a
 * model, which shows that a change travels through the provider to the other objects. Signal spies
 * tell rows updated in place from a reset list. Only the refresh test uses the network server and
 * has to wait on the event loop; elsewhere results are read right after the call.
 */
#include "client/viewmodels/server_list_models.h"

#include <QSignalSpy>
#include <QtTest>

#include "client/testing/test_registry.h"
#include "client/viewmodels/viewmodel_test_fixture.h"

namespace kh::client {
namespace {

using testing::column;

using testing::makeServer;
using testing::ProviderWorld;

// Sets only the id, name and servers. Other fields keep their defaults, which some tests rely on,
// such as the expiry "Unknown".
Subscription subscription(const QString& id, const QString& name, QList<Server> servers) {
  Subscription s;
  s.id = id;
  s.name = name;
  s.servers = std::move(servers);
  return s;
}

// The leading brace makes it a balanced profile for isBalancedProfile(), and its routing section
// with a balancer is what makes the provider offer the routing mode.
const QString kRoutedConfig = QStringLiteral(
    R"({"remarks":"R","outbounds":[{"protocol":"freedom"}],"routing":{"balancers":[{"tag":"b"}]}})");

}  // namespace

class ServerListModelsTest : public QObject {
  Q_OBJECT

 private slots:
  void pingBands_data() {
    QTest::addColumn<int>("pingMs");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("color");
    // The rows sit on both sides of each limit: -2 and -1 separate failed from not measured, 79
    // and 80 good from fair, 179 and 180 fair from poor.
    QTest::newRow("failed") << -2 << int(PingLevel::unavailable) << "#E5484D";
    QTest::newRow("not measured") << -1 << int(PingLevel::pending) << "";
    QTest::newRow("zero") << 0 << int(PingLevel::good) << "#1FB67A";
    QTest::newRow("79") << 79 << int(PingLevel::good) << "#1FB67A";
    QTest::newRow("80") << 80 << int(PingLevel::fair) << "#FFB020";
    QTest::newRow("179") << 179 << int(PingLevel::fair) << "#FFB020";
    QTest::newRow("180") << 180 << int(PingLevel::poor) << "#E5484D";
    QTest::newRow("very slow") << 5000 << int(PingLevel::poor) << "#E5484D";
  }
  void pingBands() {
    QFETCH(int, pingMs);
    QFETCH(int, level);
    QFETCH(QString, color);
    QCOMPARE(int(pingLevelOf(pingMs)), level);
    QCOMPARE(pingColorOf(pingMs), color);
  }

  void balancedProfileIsAConfigurationObject() {
    // White space before the brace is skipped, while the braces in the next link's fragment do not
    // count because the text starts with a scheme.
    QVERIFY(isBalancedProfile(QStringLiteral(" \n{\"outbounds\":[]}")));
    QVERIFY(!isBalancedProfile(QStringLiteral("vless://id@h:443#{x}")));
    QVERIFY(!isBalancedProfile(QString()));
  }

  // The search ignores case and matches anywhere in the name; an empty search shows all.
  void searchFiltersByDisplayName_data() {
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("visible");
    QTest::newRow("empty") << "" << QStringList{"Germany DE", "Sweden", "France"};
    // "de" is found at the end of "Germany DE" and in the middle of "Sweden", so the match is not
    // tied to the start of the name.
    QTest::newRow("lower case") << "de" << QStringList{"Germany DE", "Sweden"};
    QTest::newRow("upper case") << "DE" << QStringList{"Germany DE", "Sweden"};
    QTest::newRow("no match") << "xyz" << QStringList{};
    // Cyrillic letters are not transliterated, so they do not find the Latin "France".
    QTest::newRow("cyrillic") << "ФРА" << QStringList{};
  }
  void searchFiltersByDisplayName() {
    QFETCH(QString, search);
    QFETCH(QStringList, visible);
    // The latencies rise in document order, so the expected rows are the same whether the list is
    // sorted by speed or left as written.
    ProviderWorld w({subscription("sub_1", "One",
                                  {makeServer("sub_1", 0, "Germany DE", 40),
                                   makeServer("sub_1", 1, "Sweden", 90),
                                   makeServer("sub_1", 2, "France", 200)})});
    ServerListModel model(*w.provider);
    QSignalSpy counts(&model, &ServerListModel::countChanged);
    model.setSearchText(search);
    QCOMPARE(column(model, ServerListModel::DisplayNameRole), visible);
    // The count must be signalled exactly when rows disappear. With the empty search all three
    // stay and setSearchText() returns early, so the spy remains empty.
    QCOMPARE(counts.isEmpty(), visible.size() == 3);
    // Clearing the search must bring back the rows that the filter removed, since reload() starts
    // from the provider's full list.
    model.setSearchText({});
    QCOMPARE(model.count(), 3);
  }

  // A tile shows the flag image only for a code with an asset, the balanced-profile mark for a
  // full configuration, and the check mark for the selected server, which moves on a tap.
  void tilesCarryFlagBalanceAndSelection() {
    // The three servers cover the cases of a tile: a known flag code with 40 ms, the code "ZZ"
    // without an image and a failed measurement, and a full configuration without a flag that is
    // not measured yet.
    ProviderWorld w({subscription("sub_1", "One",
                                  {makeServer("sub_1", 0, "Berlin", 40, {}, "DE"),
                                   makeServer("sub_1", 1, "Nowhere", -2, {}, "ZZ"),
                                   makeServer("sub_1", 2, "Balanced", -1, kRoutedConfig)})});
    ServerListModel model(*w.provider, QStringLiteral("file:///flags/"));
    ServerListPaneState pane(*w.provider);
    // A routed profile puts the list in routing mode: document order.
    QCOMPARE(column(model, ServerListModel::DisplayNameRole),
             (QStringList{"Berlin", "Nowhere", "Balanced"}));
    QCOMPARE(column(model, ServerListModel::FlagSourceRole),
             (QStringList{"file:///flags/de.svg", "", ""}));
    // The column helper gives the values as text, so booleans are compared with "true" and
    // "false".
    QCOMPARE(column(model, ServerListModel::IsBalancedRole),
             (QStringList{"false", "false", "true"}));
    QCOMPARE(column(model, ServerListModel::PingLevelRole),
             (QStringList{"good", "unavailable", "pending"}));
    QCOMPARE(column(model, ServerListModel::IsSelectedRole),
             (QStringList{"false", "false", "false"}));
    QVERIFY(pane.autoSelected());

    // The id is made of the subscription id and the server's index, so this selects "Nowhere".
    pane.selectServer(QStringLiteral("sub_1_1"));
    // The pane does not know the model. The mark moves because the provider signals the selection
    // and the model reloads, all before selectServer() returns.
    QCOMPARE(column(model, ServerListModel::IsSelectedRole),
             (QStringList{"false", "true", "false"}));
    QVERIFY(!pane.autoSelected());
    // Automatic selection clears the id, so no tile may keep a check mark.
    pane.selectAuto();
    QVERIFY(pane.autoSelected());
    QCOMPARE(column(model, ServerListModel::IsSelectedRole),
             (QStringList{"false", "false", "false"}));
  }

  void emptyListShowsBannerAndAutoSelect() {
    // A world without subscriptions has no active id either, so the pane's values come from their
    // empty cases.
    ProviderWorld w;
    SubscriptionListModel subs(*w.provider);
    ServerListModel servers(*w.provider);
    ServerListPaneState pane(*w.provider);
    QCOMPARE(subs.count(), 0);
    QCOMPARE(servers.count(), 0);
    QVERIFY(!pane.hasSubscriptions());
    QVERIFY(pane.autoSelected());
    QVERIFY(!pane.showModeToggle());
    QVERIFY(!pane.showAnnounceCard());
    QVERIFY(!pane.measuring());
    QCOMPARE(pane.selectionMode(), QStringLiteral("fastest"));
  }

  // Rows follow the active id; a tap on a row activates it and the server tiles follow.
  void rowsFollowTheActiveSubscription() {
    Subscription a = subscription("sub_1", "Alpha", {makeServer("sub_1", 0, "A0")});
    // Only the first subscription gets an expiry, which lets the column show both a set value and
    // the default.
    a.expiry = QStringLiteral("2027-01-31");
    ProviderWorld w({a, subscription("sub_2", "Beta",
                                     {makeServer("sub_2", 0, "B0"), makeServer("sub_2", 1, "B1")})});
    SubscriptionListModel subs(*w.provider);
    ServerListModel servers(*w.provider);
    ServerListPaneState pane(*w.provider);
    QCOMPARE(column(subs, SubscriptionListModel::NameRole), (QStringList{"Alpha", "Beta"}));
    QCOMPARE(column(subs, SubscriptionListModel::ServerCountRole), (QStringList{"1", "2"}));
    QCOMPARE(column(subs, SubscriptionListModel::ExpiryRole), (QStringList{"2027-01-31", "Unknown"}));
    QCOMPARE(column(subs, SubscriptionListModel::IsActiveRole), (QStringList{"true", "false"}));
    // Nothing was activated yet: the first subscription is active from the start and supplies the
    // tiles.
    QCOMPARE(column(servers, ServerListModel::DisplayNameRole), QStringList{"A0"});

    // Activating changes the rows in place: the delegates (and a menu open on one) stay.
    QSignalSpy resets(&subs, &QAbstractItemModel::modelReset);
    // Both spies are created before the tap, so they record how the subscription rows react to it.
    // The ids stay "sub_1" and "sub_2" in the same order, so dataChanged is expected and a reset
    // is not.
    QSignalSpy updates(&subs, &QAbstractItemModel::dataChanged);
    pane.activate(QStringLiteral("sub_2"));
    QCOMPARE(resets.count(), 0);
    QVERIFY(!updates.isEmpty());
    QCOMPARE(column(subs, SubscriptionListModel::IsActiveRole), (QStringList{"false", "true"}));
    // The server ids do change here, so this model replaces its rows while the subscription rows
    // stay.
    QCOMPARE(column(servers, ServerListModel::DisplayNameRole), (QStringList{"B0", "B1"}));
    QCOMPARE(subs.nameOf(QStringLiteral("sub_1")), QStringLiteral("Alpha"));
    QCOMPARE(subs.nameOf(QStringLiteral("sub_9")), QString());

    QSignalSpy counts(&subs, &SubscriptionListModel::countChanged);
    // The removed subscription is also the active one. The list of ids gets shorter, which takes
    // the reset path and signals the count; any further notification with the same ids would not
    // signal it again.
    pane.removeSubscription(QStringLiteral("sub_2"));
    QCOMPARE(column(subs, SubscriptionListModel::NameRole), QStringList{"Alpha"});
    QCOMPARE(counts.count(), 1);
  }

  // The card shows for an announcement or a link the desktop may open; a link of another
  // scheme is never offered.
  void announceCard_data() {
    QTest::addColumn<QString>("announce");
    QTest::addColumn<QString>("support");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("link");
    QTest::newRow("nothing") << "" << "" << false << "";
    QTest::newRow("announce only") << "Maintenance at 3" << "" << true << "";
    QTest::newRow("telegram link") << "" << "tg://resolve?domain=help" << true
                                   << "tg://resolve?domain=help";
    QTest::newRow("https link") << "News" << "https://help.example/" << true
                                << "https://help.example/";
    // A refused link alone leaves the card with no content, so it is hidden. In the next row the
    // text still shows the card, but its link stays empty.
    QTest::newRow("script link") << "" << "javascript:alert(1)" << false << "";
    QTest::newRow("file link with text") << "News" << "file:///etc/passwd" << true << "";
  }
  void announceCard() {
    QFETCH(QString, announce);
    QFETCH(QString, support);
    QFETCH(bool, shown);
    QFETCH(QString, link);
    Subscription a = subscription("sub_1", "Alpha", {makeServer("sub_1", 0, "A0")});
    // An empty column leaves the optional field unset, so these rows test a missing value and not
    // an empty string.
    if (!announce.isEmpty()) a.announce = announce;
    if (!support.isEmpty()) a.supportUrl = support;
    Subscription plain = subscription("sub_2", "Beta", {makeServer("sub_2", 0, "B0")});
    ProviderWorld w({a, plain});
    ServerListPaneState pane(*w.provider);
    QCOMPARE(pane.showAnnounceCard(), shown);
    QCOMPARE(pane.supportUrl(), link);
    QCOMPARE(pane.announce(), announce);
    // Only the active subscription's card is shown.
    pane.activate(QStringLiteral("sub_2"));
    // The second subscription has neither text nor link, so anything still shown would come from
    // the one that is no longer active.
    QVERIFY(!pane.showAnnounceCard());
  }

  void routedSubscriptionOffersTheModeToggle() {
    // One routed profile among the servers is enough to offer the toggle and to start in routing
    // mode; the plain server beside it does not prevent that.
    ProviderWorld w({subscription("sub_1", "Routed",
                                  {makeServer("sub_1", 0, "R", -1, kRoutedConfig),
                                   makeServer("sub_1", 1, "Plain")})});
    ServerListPaneState pane(*w.provider);
    QSignalSpy changes(&pane, &ServerListPaneState::changed);
    QVERIFY(pane.showModeToggle());
    QCOMPARE(pane.selectionMode(), QStringLiteral("routing"));
    pane.setSelectionMode(QStringLiteral("fastest"));
    QCOMPARE(pane.selectionMode(), QStringLiteral("fastest"));
    QVERIFY(!changes.isEmpty());
    // The name cannot be parsed, so the call is dropped and the mode set before remains.
    pane.setSelectionMode(QStringLiteral("nonsense"));
    QCOMPARE(pane.selectionMode(), QStringLiteral("fastest"));
  }

  // A refresh that fails is announced with the failure's text; one that works is not.
  void refreshFailureIsAnnounced() {
    // The world starts without subscriptions because their addresses depend on its running server;
    // start() hands them over once they are built.
    ProviderWorld w;
    Subscription broken = subscription("sub_1", "Broken", {makeServer("sub_1", 0, "A0")});
    broken.url = w.server.url(QStringLiteral("/gone")).toString();
    Subscription fine = subscription("sub_2", "Fine", {makeServer("sub_2", 0, "B0")});
    fine.url = w.server.url(QStringLiteral("/sub")).toString();
    // Both answers are registered before any refresh asks for them.
    w.server.answer("/gone", {.status = 503});
    w.server.answer("/sub", {.body = testing::shareLink(QStringLiteral("b.example"), "B0").toUtf8()});
    w.start({broken, fine});
    ServerListPaneState pane(*w.provider);
    SubscriptionListModel subs(*w.provider);
    QSignalSpy failures(&pane, &ServerListPaneState::refreshFailed);

    pane.refresh(QStringLiteral("sub_1"));
    // The request is under way but the event loop has not run, so the mark is seen before the
    // reply can clear it. Only the refreshed row carries it.
    QCOMPARE(column(subs, SubscriptionListModel::IsRefreshingRole), (QStringList{"true", "false"}));
    QVERIFY(failures.wait(5000));
    // Taking the entry out empties the spy, so the check at the end concerns the second refresh
    // alone.
    QCOMPARE(failures.takeFirst().at(0).toString(),
             QStringLiteral("Exception: Failed to fetch subscription: HTTP 503"));
    // A failed refresh must clear the mark as well, or the row would look busy for good.
    QCOMPARE(column(subs, SubscriptionListModel::IsRefreshingRole), (QStringList{"false", "false"}));

    pane.refresh(QStringLiteral("sub_2"));
    // Success has no signal of its own on the pane, so the end is recognised by the provider's
    // refreshing state.
    QVERIFY(QTest::qWaitFor([&] { return !w.provider->isRefreshing(QStringLiteral("sub_2")); }, 5000));
    // Lets events that are still pending run, so that a failure reported just after the state
    // changed would be caught.
    QTest::qWait(0);
    QVERIFY(failures.isEmpty());
  }
};

}  // namespace kh::client

using kh::client::ServerListModelsTest;
KH_CLIENT_TEST(ServerListModelsTest);
#include "server_list_models_test.moc"
