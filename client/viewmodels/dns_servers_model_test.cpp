/*
 * Runs the list model and the add form against an in-memory owner that stores what it is given and
 * counts the writes. The count separates a refused change from one that was carried out, which the
 * model's rows alone would not show. Form tests supply their own clock, which makes the generated
 * ids predictable.
 */
#include "client/viewmodels/dns_servers_model.h"

#include <QSignalSpy>
#include <QtTest>

#include "client/l10n/app_localizations.h"
#include "client/testing/test_registry.h"
#include "client/viewmodels/viewmodel_test_fixture.h"

namespace kh::client {
namespace {

using testing::column;

// The owner of the list as the connection service is: it keeps what it is given.
struct Owner {
  // The entries must be declared before the model: members are initialised in this order, and the
  // model's constructor already calls the read function.
  QList<DnsServerEntry> entries = builtinDnsServerEntries();
  int writes = 0;
  // Both functions capture this owner's address. That holds because the model, a QObject, makes
  // the owner impossible to copy or move.
  DnsServerListModel model{[this] { return entries; },
                           [this](QList<DnsServerEntry> e) {
                             entries = std::move(e);
                             ++writes;
                           }};
};

}  // namespace

class DnsServersModelTest : public QObject {
  Q_OBJECT

 private slots:
  // The built-in list has three enabled entries and no delete; turning two off locks the last
  // switch, and turning that one off is refused with the explanation.
  void builtinListAndTheLastSwitch() {
    Owner o;
    QCOMPARE(o.model.count(), 3);
    QCOMPARE(o.model.enabledCount(), 3);
    QCOMPARE(column(o.model, DnsServerListModel::BuiltinRole), (QStringList{"true", "true", "true"}));
    // Six characters cover the protocol and the separator, which leaves the address out of the
    // check.
    QCOMPARE(column(o.model, DnsServerListModel::DetailRole).front().left(6), QStringLiteral("DoH · "));
    // A built-in entry cannot be deleted, and the refusal must not reach the owner.
    QVERIFY(!o.model.remove(QStringLiteral("builtin-google")));
    QCOMPARE(o.writes, 0);

    QVERIFY(o.model.setEnabled(QStringLiteral("builtin-google"), false));
    QVERIFY(o.model.setEnabled(QStringLiteral("builtin-cloudflare"), false));
    QCOMPARE(o.model.enabledCount(), 1);
    // Only the entry still enabled is locked; the two that are off can be turned on again.
    QCOMPARE(column(o.model, DnsServerListModel::SwitchLockedRole),
             (QStringList{"false", "false", "true"}));

    QSignalSpy refusals(&o.model, &DnsServerListModel::refused);
    QVERIFY(!o.model.setEnabled(QStringLiteral("builtin-quad9"), false));
    QCOMPARE(refusals.count(), 1);
    QCOMPARE(refusals.front().at(0).toString(), textKey(Text::kKeepOneDnsServerEnabled));
    // The owner's own list is checked as well as the signal: the last entry is still on, and the
    // two writes are those of the accepted changes.
    QCOMPARE(o.entries.back().enabled, true);
    QCOMPARE(o.writes, 2);
  }

  void formValidation_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("nameError");
    QTest::addColumn<QString>("ipError");
    const QString nameKey = textKey(Text::kEnterServerName);
    const QString required = textKey(Text::kIpAddressRequired);
    const QString invalid = textKey(Text::kEnterValidIp);
    // Both messages come from a single submit; a check that stopped at the first error would fail
    // this row.
    QTest::newRow("both empty") << "" << "" << nameKey << required;
    QTest::newRow("blank name") << "  " << "9.9.9.9" << nameKey << "";
    // White space alone counts as missing, not as an invalid address.
    QTest::newRow("blank ip") << "Mine" << " \t" << "" << required;
    QTest::newRow("octet too big") << "Mine" << "256.1.1.1" << "" << invalid;
    QTest::newRow("three groups") << "Mine" << "1.1.1" << "" << invalid;
    // Only literal addresses pass; names are not resolved.
    QTest::newRow("hostname") << "Mine" << "dns.example" << "" << invalid;
    // Surrounding spaces are tolerated, so a pasted address works.
    QTest::newRow("ipv4 padded") << "Mine" << " 9.9.9.9 " << "" << "";
    QTest::newRow("ipv6") << "Mine" << "2620:fe::fe" << "" << "";
  }
  void formValidation() {
    QFETCH(QString, name);
    QFETCH(QString, ip);
    QFETCH(QString, nameError);
    QFETCH(QString, ipError);
    Owner o;
    DnsServerForm form(o.model, [] { return qint64(1'700'000'000'000'000); });
    form.setName(name);
    form.setIp(ip);
    // A row with no expected message is a valid form, so the table needs no separate column for
    // it.
    const bool valid = nameError.isEmpty() && ipError.isEmpty();
    QCOMPARE(form.submit(), valid);
    if (valid) {
      // The three built-in entries plus the new one.
      QCOMPARE(o.model.count(), 4);
      return;
    }
    QCOMPARE(form.nameError(), nameError);
    QCOMPARE(form.ipError(), ipError);
    QCOMPARE(o.writes, 0);
    // Editing a field clears its message only.
    form.setIp(QStringLiteral("1"));
    // "1" is no valid address either, yet the message is gone: editing only clears, and the next
    // submit() checks again. The text has to differ from the row's address, because setting an
    // equal one changes nothing.
    QCOMPARE(form.ipError(), QString());
    QCOMPARE(form.nameError(), nameError);
  }

  // A valid form appends a trimmed, enabled custom entry, keeps the hostname only for the
  // encrypted protocols, and starts over; the custom entry can be deleted after it is asked.
  void addAndDelete() {
    Owner o;
    // The clock stands still, so both entries added below are created at the same time.
    DnsServerForm form(o.model, [] { return qint64(42); });
    QSignalSpy accepted(&form, &DnsServerForm::accepted);
    QCOMPARE(form.protocol(), QStringLiteral("doh"));
    QVERIFY(form.showsHost());
    form.setName(QStringLiteral(" Home "));
    form.setProtocol(QStringLiteral("udp"));
    QVERIFY(!form.showsHost());
    // The field takes a host even while UDP hides it; it is submit() that leaves it out.
    form.setHost(QStringLiteral("left.over"));
    form.setIp(QStringLiteral(" 192.0.2.53 "));
    QVERIFY(form.submit());
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(form.name(), QString());
    // The form returns to the default protocol, not to the UDP just used.
    QCOMPARE(form.protocol(), QStringLiteral("doh"));

    QCOMPARE(o.entries.size(), 4);
    const DnsServerEntry added = o.entries.back();
    QCOMPARE(added.id, QStringLiteral("custom-42"));
    QCOMPARE(added.label, QStringLiteral("Home"));
    QCOMPARE(added.ip, QStringLiteral("192.0.2.53"));
    // The dropped host is stored as absent, not as an empty text.
    QCOMPARE(added.host, std::nullopt);
    QVERIFY(added.enabled && !added.builtin);
    QCOMPARE(column(o.model, DnsServerListModel::DetailRole).back(), QStringLiteral("UDP · 192.0.2.53"));
    QCOMPARE(o.model.labelOf(added.id), QStringLiteral("Home"));

    form.setName(QStringLiteral("Quad9 TLS"));
    form.setProtocol(QStringLiteral("dot"));
    form.setIp(QStringLiteral("9.9.9.9"));
    form.setHost(QStringLiteral("dns.quad9.net"));
    QVERIFY(form.submit());
    // The clock still says 42 and that id is taken, so the entry gets the next number.
    QCOMPARE(o.entries.back().id, QStringLiteral("custom-43"));
    QCOMPARE(o.entries.back().host, QStringLiteral("dns.quad9.net"));

    // Five entries become four, and the deleted id no longer has a label.
    QVERIFY(o.model.remove(added.id));
    QCOMPARE(o.model.count(), 4);
    QCOMPARE(o.model.labelOf(added.id), QString());
  }
};

}  // namespace kh::client

using kh::client::DnsServersModelTest;
KH_CLIENT_TEST(DnsServersModelTest);
#include "dns_servers_model_test.moc"
