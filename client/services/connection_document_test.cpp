/*
 * Checks the JSON document built for the daemon, the recognition of complete configurations, and
 * the rotation of the DNS servers. A slot with a partner ending in _data runs once per row that
 * the partner adds. The golden cases are read from a JSON file under the source directory, and the
 * run aborts when that file cannot be opened; the other rows are written in the code.
 */
#include "client/services/connection_document.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "client/services/dns_auto_switch.h"
#include "client/testing/test_registry.h"

// Lets the entry list be a column type of the test tables; the macro has to stand at global scope,
// outside the namespaces.
Q_DECLARE_METATYPE(QList<kh::client::DnsServerEntry>)

namespace kh::client {
namespace {

// Aborts on text that does not parse, so a typing error in a fixture cannot pass for an empty base
// document.
QJsonObject Json(const QByteArray& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError) qFatal("bad fixture: %s", text.constData());
  return document.object();
}

// The golden table: each case is a base document, the DNS settings ("builtin" or a list of
// entries), the DNS attempt, the exact document for the daemon and what was left out.
QJsonArray GoldenCases() {
  QFile file(qEnvironmentVariable("KH_SOURCE_DIR") +
             QStringLiteral("/client/services/testdata/connection_documents.json"));
  if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read the golden documents");
  // Text that does not parse, or is not an array, gives an empty array here; the size check in
  // golden_data() then fails the test.
  return QJsonDocument::fromJson(file.readAll()).array();
}

// A missing or non-array value gives an empty list, so a case without "dropped" expects that
// nothing was left out.
QStringList Texts(const QJsonValue& value) {
  QStringList texts;
  for (const QJsonValue& v : value.toArray()) texts << v.toString();
  return texts;
}

}  // namespace

class ConnectionDocumentTest : public QObject {
  Q_OBJECT

 private slots:
  // Base document in, the exact document for the daemon out (compared as JSON values, so member
  // order does not count), and what was left out.
  void golden_data() {
    QTest::addColumn<QJsonObject>("base");
    QTest::addColumn<QList<DnsServerEntry>>("dns");
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QStringList>("dropped");
    const QJsonArray cases = GoldenCases();
    QVERIFY(cases.size() >= 9);
    for (const QJsonValue& value : cases) {
      const QJsonObject c = value.toObject();
      QList<DnsServerEntry> dns = builtinDnsServerEntries();
      // An array replaces the built-in entries, even an empty one, which stands for no DNS server
      // at all; another value, such as "builtin", keeps them.
      if (c["dns"].isArray()) {
        dns.clear();
        for (const QJsonValue& entry : c["dns"].toArray()) dns << *DnsServerEntry::fromJson(entry);
      }
      QTest::newRow(qPrintable(c["name"].toString()))
          << c["base"].toObject() << dns << c["attempt"].toInt() << c["expected"].toObject()
          << Texts(c["dropped"]);
    }
  }
  void golden() {
    QFETCH(QJsonObject, base);
    QFETCH(QList<DnsServerEntry>, dns);
    QFETCH(int, attempt);
    QFETCH(QJsonObject, expected);
    QFETCH(QStringList, dropped);
    const Result<ConnectionDocument> built = buildConnectionDocument(base, dns, attempt);
    // Has to come before the document is read: a failed result holds none.
    QVERIFY2(built.ok(), qPrintable(built.errorMessage()));
    if (built->document != expected) {
      qWarning().noquote() << "got: " << QJsonDocument(built->document).toJson(QJsonDocument::Compact);
      qWarning().noquote() << "want:" << QJsonDocument(expected).toJson(QJsonDocument::Compact);
    }
    QCOMPARE(built->document, expected);
    QStringList got = built->droppedMembers;
    got.sort();
    // Both lists are sorted, so the order of the dropped names does not count, but a missing or
    // repeated name still does.
    dropped.sort();
    QCOMPARE(got, dropped);
  }

  void wrongTypesFail_data() {
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QString>("error");
    QTest::newRow("outbounds object") << QByteArray("{\"outbounds\":{}}")
                                      << "\"outbounds\" is not an array";
    QTest::newRow("routing array") << QByteArray("{\"routing\":[]}")
                                   << "\"routing\" is not an object";
    // Mixed case in the input, usual spelling in the message: the members are found whatever their
    // case.
    QTest::newRow("rules object") << QByteArray("{\"Routing\":{\"RULES\":{}}}")
                                  << "\"routing.rules\" is not an array";
  }
  void wrongTypesFail() {
    QFETCH(QByteArray, base);
    QFETCH(QString, error);
    const auto built = buildConnectionDocument(Json(base), builtinDnsServerEntries(), 0);
    QVERIFY(!built.ok());
    QCOMPARE(built.errorMessage(), error);
  }

  // A configuration starting with "{" (after blanks) is read as JSON; anything else is a link.
  void jsonConfig_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("ok");
    QTest::newRow("json with blanks around") << "  \n{\"outbounds\":[]}\n" << true << true;
    QTest::newRow("share link") << " vless://id@host:443#x " << false << false;
    // The first character after the blanks decides isJsonConfig(), so broken JSON still counts as
    // JSON and fails only in parseJsonConfig().
    QTest::newRow("truncated json") << "{\"outbounds\":[" << true << false;
    QTest::newRow("trailing garbage") << "{} {}" << true << false;
    QTest::newRow("json array is not a configuration") << "[{}]" << false << false;
  }
  void jsonConfig() {
    QFETCH(QString, config);
    QFETCH(bool, json);
    QFETCH(bool, ok);
    QCOMPARE(isJsonConfig(config), json);
    const Result<QJsonObject> parsed = parseJsonConfig(config);
    QCOMPARE(parsed.ok(), ok);
    // The outer parentheses keep the commas of the braces from splitting the macro's arguments.
    if (ok) QCOMPARE(*parsed, (QJsonObject{{"outbounds", QJsonArray{}}}));
    if (!ok) QVERIFY(!parsed.errorMessage().isEmpty());
  }

  void rotation_data() {
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QStringList>("order");
    const QStringList abc{"a", "b", "c"};
    // A modulo by the length would divide by zero here, so short lists must return before it.
    QTest::newRow("empty") << QStringList() << 3 << QStringList();
    QTest::newRow("one stays") << QStringList{"a"} << 5 << QStringList{"a"};
    QTest::newRow("attempt 0") << abc << 0 << abc;
    QTest::newRow("attempt 1") << abc << 1 << QStringList{"b", "c", "a"};
    QTest::newRow("attempt 2") << abc << 2 << QStringList{"c", "a", "b"};
    QTest::newRow("wraps at the length") << abc << 4 << QStringList{"b", "c", "a"};
    // -1 % 3 is -1 in C++; adding 3 gives 2, so the list starts at "c".
    QTest::newRow("negative counts from the end") << abc << -1 << QStringList{"c", "a", "b"};
  }
  void rotation() {
    QFETCH(QStringList, servers);
    QFETCH(int, attempt);
    QFETCH(QStringList, order);
    QCOMPARE(dns_auto_switch::dnsServerOrderForAttempt(servers, attempt), order);
  }
};

KH_CLIENT_TEST(ConnectionDocumentTest);

}  // namespace kh::client

#include "connection_document_test.moc"
