/*
 * Tests the server texts, the address and form checks, and the rules for adding, switching and
 * deleting DNS entries. Entry() and Udp() build the entries, and Ids() shortens a list to ids with
 * a mark for the enabled flag, so one comparison covers order, membership and state. Slots ending
 * in _data fill the rows for the slot of the same name; the others build their input inline. The
 * functions under test return new lists, so a test can start several changes from the same one.
 */
#include "client/services/dns_settings.h"

#include <QtTest>

#include "client/testing/test_registry.h"

// QFETCH and addColumn need these types known to Qt's meta-type system; the declarations stand
// outside the namespaces, as the macro requires.
Q_DECLARE_METATYPE(kh::client::DnsServerEntry)
Q_DECLARE_METATYPE(std::optional<kh::client::Text>)

namespace kh::client {
namespace {

// The id doubles as the label, and the defaults give an enabled entry without a host that is not
// built in.
DnsServerEntry Entry(QString id, DnsProtocol protocol, QString ip,
                     std::optional<QString> host = std::nullopt, bool enabled = true,
                     bool builtin = false) {
  DnsServerEntry e;
  e.id = id;
  e.label = id;
  e.protocol = protocol;
  e.ip = ip;
  e.host = std::move(host);
  e.enabled = enabled;
  e.builtin = builtin;
  return e;
}

DnsServerEntry Udp(QString id, bool enabled) {
  return Entry(id, DnsProtocol::udp, QStringLiteral("192.0.2.53"), std::nullopt, enabled);
}

// An enabled entry "a" reads "a+", a disabled one "a-".
QStringList Ids(const QList<DnsServerEntry>& entries) {
  QStringList ids;
  for (const auto& e : entries) ids << e.id + QChar(e.enabled ? u'+' : u'-');
  return ids;
}

}  // namespace

class DnsSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void serverString_data() {
    QTest::addColumn<DnsServerEntry>("entry");
    QTest::addColumn<QString>("text");
    const auto udp = DnsProtocol::udp, doh = DnsProtocol::doh, dot = DnsProtocol::dot;
    QTest::newRow("udp") << Entry("a", udp, "9.9.9.9") << "9.9.9.9";
    QTest::newRow("udp ignores the host")
        << Entry("a", udp, "9.9.9.9", "dns.quad9.net") << "9.9.9.9";
    // No URL is built for udp, so the address needs no brackets.
    QTest::newRow("udp ipv6 stays bare") << Entry("a", udp, "2620:fe::fe") << "2620:fe::fe";
    QTest::newRow("doh by address") << Entry("a", doh, "9.9.9.9") << "https://9.9.9.9/dns-query";
    QTest::newRow("doh by host") << Entry("a", doh, "9.9.9.9", "dns.quad9.net")
                                 << "https://dns.quad9.net/dns-query";
    QTest::newRow("doh empty host uses the address")
        << Entry("a", doh, "9.9.9.9", "") << "https://9.9.9.9/dns-query";
    QTest::newRow("doh ipv6 in brackets")
        << Entry("a", doh, "2620:fe::fe") << "https://[2620:fe::fe]/dns-query";
    QTest::newRow("dot by address") << Entry("a", dot, "9.9.9.9") << "tls://9.9.9.9";
    QTest::newRow("dot by host") << Entry("a", dot, "9.9.9.9", "dns.quad9.net")
                                 << "tls://dns.quad9.net";
    QTest::newRow("dot ipv6 in brackets")
        << Entry("a", dot, "2620:fe::fe") << "tls://[2620:fe::fe]";
    // One colon is read as host and port, so the text passes through without brackets.
    QTest::newRow("dot host with its own port")
        << Entry("a", dot, "192.0.2.1", "dns.example:8853") << "tls://dns.example:8853";
    // The text has four colons, but its leading bracket is checked first, so no second pair is put
    // around it.
    QTest::newRow("dot bracketed ipv6 host kept")
        << Entry("a", dot, "192.0.2.1", "[2001:db8::1]:8853") << "tls://[2001:db8::1]:8853";
  }
  void serverString() {
    QFETCH(DnsServerEntry, entry);
    QFETCH(QString, text);
    QCOMPARE(buildVelaDnsServerString(entry), text);
  }

  // What the connection document gets from the list that applies when nothing is stored.
  void builtinListGivesThreeDohServers() {
    const auto builtin = builtinDnsServerEntries();
    QCOMPARE(enabledDnsServerStrings(builtin),
             QStringList({"https://8.8.8.8/dns-query", "https://1.1.1.1/dns-query",
                          "https://9.9.9.9/dns-query"}));
    QCOMPARE(enabledDnsServerIps(builtin), QStringList({"8.8.8.8", "1.1.1.1", "9.9.9.9"}));
    QCOMPARE(enabledDnsServerCount(builtin), 3);
  }

  void disabledEntriesAreIgnored() {
    const QList<DnsServerEntry> entries{
        Entry("a", DnsProtocol::dot, "192.0.2.1", "dns.example", false),
        Entry("b", DnsProtocol::udp, "192.0.2.2"),
        Entry("c", DnsProtocol::doh, "192.0.2.3", std::nullopt, false),
        Entry("d", DnsProtocol::dot, "192.0.2.4", "dot.example"),
    };
    // Both "a" and "c" are off, so only "b" and "d" are left, in list order; the host of "d" goes
    // into the server text, while the address list below keeps its address.
    QCOMPARE(enabledDnsServerStrings(entries), QStringList({"192.0.2.2", "tls://dot.example"}));
    QCOMPARE(enabledDnsServerIps(entries), QStringList({"192.0.2.2", "192.0.2.4"}));
    QCOMPARE(enabledDnsServerCount(entries), 2);
    // No entries give no servers, not a fallback to the built-in list.
    QVERIFY(enabledDnsServerStrings({}).isEmpty());
  }

  void validIp_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    const struct {
      const char* text;
      bool valid;
    } rows[] = {
        {"1.2.3.4", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"01.002.3.4", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {"1.2.3.", false},
        {"1000.1.1.1", false},
        {"1.2.3.+4", false},
        {"1.2.3.4 ", false},
        {"", false},
        {"1234", false},
        {"abcd", false},
        {"2001:db8::1", true},
        {"::::", true},
        {"::", true},
        {"FE80::1", true},
        {"2001:db8::g", false},
        {"fe80::1%eth0", false},
        {"::ffff:1.2.3.4", false},
        {"[::1]", false},
    };
    for (const auto& r : rows) QTest::newRow(r.text) << QString::fromUtf8(r.text) << r.valid;
    // Digits of other scripts are digits to Unicode, not to the address check.
    QTest::newRow("arabic-indic digits") << QStringLiteral("١.٢.٣.٤") << false;
  }
  void validIp() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isValidIp(text), valid);
  }

  void formErrors_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<std::optional<Text>>("nameError");
    QTest::addColumn<std::optional<Text>>("ipError");
    const std::optional<Text> none;
    QTest::newRow("valid") << "My resolver"
                           << "9.9.9.9" << none << none;
    QTest::newRow("surrounding blanks are trimmed") << " r "
                                                    << " 2001:db8::1 " << none << none;
    // A name of blanks counts as no name, since the text is trimmed before the test.
    QTest::newRow("blank name") << "  "
                                << "9.9.9.9" << std::optional(Text::kEnterServerName) << none;
    // Shows which of the two address errors wins: a blank text is reported as missing, not as
    // invalid.
    QTest::newRow("blank address") << "r"
                                   << " \t" << none << std::optional(Text::kIpAddressRequired);
    QTest::newRow("bad address") << "r"
                                 << "256.1.1.1" << none << std::optional(Text::kEnterValidIp);
    // The two fields are checked independently, so one error does not hide the other.
    QTest::newRow("both") << ""
                          << "" << std::optional(Text::kEnterServerName)
                          << std::optional(Text::kIpAddressRequired);
  }
  void formErrors() {
    QFETCH(QString, name);
    QFETCH(QString, ip);
    QFETCH(std::optional<Text>, nameError);
    QFETCH(std::optional<Text>, ipError);
    const DnsServerFormErrors errors = validateDnsServerForm(name, ip);
    QCOMPARE(errors.name, nameError);
    QCOMPARE(errors.ip, ipError);
    QCOMPARE(errors.valid(), !nameError && !ipError);
  }

  void newEntryFromTheForm() {
    // The surrounding blanks must be gone from the label, address and host below, and the stamp
    // must be used unchanged because the list is empty.
    const DnsServerEntry e = newCustomDnsServerEntry(
        {}, u" My resolver ", DnsProtocol::dot, u" 192.0.2.1 ", u" dns.example ", 1766160000123456);
    QCOMPARE(e.id, QStringLiteral("custom-1766160000123456"));
    QCOMPARE(e.label, QStringLiteral("My resolver"));
    QCOMPARE(e.protocol, DnsProtocol::dot);
    QCOMPARE(e.ip, QStringLiteral("192.0.2.1"));
    QCOMPARE(e.host, std::optional<QString>("dns.example"));
    QVERIFY(e.enabled);
    QVERIFY(!e.builtin);
    // A host of blanks must become an absent host, not an empty string.
    QCOMPARE(newCustomDnsServerEntry({}, u"r", DnsProtocol::doh, u"9.9.9.9", u"  ", 1).host,
             std::nullopt);
  }

  // Entries made within one microsecond still get ids of their own, so deleting one never
  // deletes the other.
  void newEntriesInOneMicrosecondGetDistinctIds() {
    QList<DnsServerEntry> list = builtinDnsServerEntries();
    // The same stamp, 42, is passed three times: the first entry gets it, the second finds 42
    // taken and moves to 43, the third passes 42 and 43 and gets 44.
    for (int i = 0; i < 3; ++i)
      list = withDnsServerAdded(
          list, newCustomDnsServerEntry(list, u"r", DnsProtocol::udp, u"192.0.2.1", u"", 42));
    QCOMPARE(Ids(list), QStringList({"builtin-google+", "builtin-cloudflare+", "builtin-quad9+",
                                     "custom-42+", "custom-43+", "custom-44+"}));
    auto deleted = withDnsServerDeleted(list, "custom-43");
    QCOMPARE(deleted.outcome, DnsDeleteOutcome::deleted);
    QCOMPARE(deleted.entries.size(), 5);
  }

  void lastEnabledEntryStaysOn() {
    const QList<DnsServerEntry> list{Udp("a", false), Udp("b", true), Udp("c", false)};
    // Only "b" is locked: it is the one enabled entry, while "a" is off and may be turned on.
    QVERIFY(isDnsServerSwitchLocked(list, "b"));
    QVERIFY(!isDnsServerSwitchLocked(list, "a"));
    auto r = withDnsServerEnabled(list, "b", false);
    QCOMPARE(r.outcome, DnsEnableOutcome::keepOneEnabled);
    // A refused change must hand back the list as it was.
    QCOMPARE(r.entries, list);
    // A single entry that is the only one of the list.
    QCOMPARE(withDnsServerEnabled({Udp("x", true)}, "x", false).outcome,
             DnsEnableOutcome::keepOneEnabled);
  }

  void enableAndDisableInPlace() {
    const QList<DnsServerEntry> list{Udp("a", true), Udp("b", false), Udp("c", true)};
    auto on = withDnsServerEnabled(list, "b", true);
    QCOMPARE(on.outcome, DnsEnableOutcome::changed);
    QCOMPARE(Ids(on.entries), QStringList({"a+", "b+", "c+"}));
    // Works on the changed list, where three entries are on, so turning "a" off leaves two and is
    // allowed.
    auto off = withDnsServerEnabled(on.entries, "a", false);
    QCOMPARE(off.outcome, DnsEnableOutcome::changed);
    QCOMPARE(Ids(off.entries), QStringList({"a-", "b+", "c+"}));
    QCOMPARE(off.entries[0].label, QStringLiteral("a"));  // only `enabled` changes
    QCOMPARE(withDnsServerEnabled(list, "a", true).outcome, DnsEnableOutcome::unchanged);
    auto missing = withDnsServerEnabled(list, "zz", false);
    QCOMPARE(missing.outcome, DnsEnableOutcome::notFound);
    QCOMPARE(missing.entries, list);
  }

  void deleteRules_data() {
    QTest::addColumn<QList<DnsServerEntry>>("list");
    QTest::addColumn<QString>("id");
    QTest::addColumn<DnsDeleteOutcome>("outcome");
    QTest::addColumn<QStringList>("after");
    // The one entry in these rows with the built-in flag set; deletion looks at that flag, not at
    // the id.
    auto builtin = Entry("g", DnsProtocol::doh, "8.8.8.8", std::nullopt, true, true);
    // Without "b", both "a" and "c" are off, so the first one, "a", is switched on.
    QTest::newRow("only enabled entry, two disabled remain")
        << QList{Udp("a", false), Udp("b", true), Udp("c", false)} << "b"
        << DnsDeleteOutcome::deleted << QStringList({"a+", "c-"});
    // Entry "b" is still on after the removal, so "a" must not be switched on.
    QTest::newRow("disabled entry, others untouched")
        << QList{Udp("a", false), Udp("b", true), Udp("c", false)} << "c"
        << DnsDeleteOutcome::deleted << QStringList({"a-", "b+"});
    // Nothing is left to switch on; the step that enables the first entry has to be skipped for an
    // empty list.
    QTest::newRow("last entry leaves an empty list")
        << QList{Udp("a", true)} << "a" << DnsDeleteOutcome::deleted << QStringList();
    QTest::newRow("built-in entry is kept")
        << QList{builtin, Udp("a", true)} << "g" << DnsDeleteOutcome::builtin
        << QStringList({"g+", "a+"});
    QTest::newRow("unknown id") << QList{Udp("a", true)} << "b" << DnsDeleteOutcome::notFound
                                << QStringList({"a+"});
  }
  void deleteRules() {
    QFETCH(QList<DnsServerEntry>, list);
    QFETCH(QString, id);
    QFETCH(DnsDeleteOutcome, outcome);
    QFETCH(QStringList, after);
    const DnsDeleteResult r = withDnsServerDeleted(list, id);
    QCOMPARE(r.outcome, outcome);
    QCOMPARE(Ids(r.entries), after);
  }
};

KH_CLIENT_TEST(DnsSettingsTest);

}  // namespace kh::client

#include "dns_settings_test.moc"
