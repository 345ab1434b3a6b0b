/*
 * Checks the English and Russian text tables against a JSON fixture, and the plural rule and the
 * choice of language against rows written in the code. Qt Test runs a _data slot first and then
 * the slot it is named after, once per row. Fixture rows go through key lookup or Build into both
 * tables, and the result must equal the stored text. The set comparisons add what rows cannot
 * show: keys the code has and the fixture lacks.
 */
#include "client/l10n/app_localizations.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSet>
#include <QtTest>
#include <limits>

#include "client/testing/test_registry.h"

// QTest::addColumn and QFETCH carry values through Qt's meta-type system, so both types must be
// known to it. The macro specialises a Qt template and therefore stands outside the namespaces.
Q_DECLARE_METATYPE(kh::client::RussianPlural)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace kh::client {
namespace {

// testdata/strings.json: every text in both languages as the translators wrote it.
QJsonObject Fixture() {
  // The :/ prefix reads the file from the resources built into the test binary, not from disk.
  // Each call parses it anew.
  QFile file(QStringLiteral(":/testdata/strings.json"));
  // The _data slots call this before any row exists that could fail, so a missing or malformed
  // fixture ends the whole run instead of leaving empty tables.
  if (!file.open(QIODevice::ReadOnly)) qFatal("string fixture missing");
  QJsonParseError error{};
  QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (doc.isNull()) qFatal("string fixture: %s", qPrintable(error.errorString()));
  return doc.object();
}

const AppLocalizations& En() { return lookupAppLocalizations(u"en"); }
const AppLocalizations& Ru() { return lookupAppLocalizations(u"ru"); }

// A built text of one table called with the fixture's arguments.
QString Build(const AppLocalizations& l, const QString& name, const QJsonArray& args) {
  // Both readings of the first argument are prepared before the name is looked at. A string makes
  // n 0 and a number makes s empty, but each branch passes only the reading that fits its method's
  // parameter.
  const QString s = args.at(0).isString() ? args.at(0).toString() : QString();
  const long long n = args.at(0).toInteger();
  if (name == u"activeBackend") return l.activeBackend(s, args.at(1).toInteger());
  if (name == u"dnsEnabledCount") return l.dnsEnabledCount(n);
  if (name == u"intervalHours") return l.intervalHours(n);
  if (name == u"refreshFailed") return l.refreshFailed(s);
  if (name == u"addFailed") return l.addFailed(s);
  if (name == u"deleteSubscriptionQuestion") return l.deleteSubscriptionQuestion(s);
  if (name == u"deleteDnsServerQuestion") return l.deleteDnsServerQuestion(s);
  if (name == u"serversImported") return l.serversImported(n);
  qFatal("unknown built text %s", qPrintable(name));
}

}  // namespace

class AppLocalizationsTest : public QObject {
  Q_OBJECT

 private slots:
  void plainText_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("ru");
    for (const QJsonValue& v : Fixture().value(u"plain").toArray()) {
      const QJsonObject row = v.toObject();
      const QString key = row.value(u"key").toString();
      QTest::newRow(qPrintable(key))
          << key << row.value(u"en").toString() << row.value(u"ru").toString();
    }
  }
  void plainText() {
    QFETCH(QString, key);
    QFETCH(QString, en);
    QFETCH(QString, ru);
    std::optional<Text> id = textForKey(key);
    // QVERIFY2 leaves the slot on failure, so the dereferences below never meet an empty optional.
    // The round trip to the key then shows that textForKey and textKey agree.
    QVERIFY2(id.has_value(), qPrintable(key + QStringLiteral(" is not in the code's table")));
    QCOMPARE(textKey(*id), key);
    QCOMPARE(En().text(*id), en);
    QCOMPARE(Ru().text(*id), ru);
  }

  // The fixture and the code list the same keys: none missing on either side, none twice.
  void plainKeysAreTheSameSet() {
    QSet<QString> fixture_keys;
    const QJsonArray rows = Fixture().value(u"plain").toArray();
    for (const QJsonValue& v : rows) fixture_keys.insert(v.toObject().value(u"key").toString());
    // A set drops repeats, so a size below the row count means that a key occurs twice in the
    // fixture.
    QCOMPARE(fixture_keys.size(), rows.size());
    QSet<QString> code_keys;
    // The ids run without gaps from 0 to kTextCount - 1, because no enumerator sets its own value
    // and the count is derived from the last one.
    for (std::size_t i = 0; i < kTextCount; ++i) code_keys.insert(textKey(static_cast<Text>(i)));
    QCOMPARE(code_keys.size(), qsizetype(kTextCount));
    QCOMPARE(code_keys, fixture_keys);
    // The set comparison still passes when code and fixture gain the same text together. This
    // literal then fails, so the number has to be changed by hand.
    QCOMPARE(kTextCount, std::size_t{86});
  }

  void sameText_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    for (const QJsonValue& v : Fixture().value(u"same").toArray()) {
      const QJsonObject row = v.toObject();
      const QString key = row.value(u"key").toString();
      QTest::newRow(qPrintable(key)) << key << row.value(u"text").toString();
    }
  }
  void sameText() {
    QFETCH(QString, key);
    QFETCH(QString, text);
    std::optional<SameText> id = sameTextForKey(key);
    QVERIFY2(id.has_value(), qPrintable(key + QStringLiteral(" is not in the code's table")));
    // The slot has the name of the free function and hides it inside the class, so the call must
    // be qualified.
    QCOMPARE(kh::client::sameText(*id), text);
  }

  void sameKeysAreTheSameSet() {
    QSet<QString> fixture_keys;
    for (const QJsonValue& v : Fixture().value(u"same").toArray())
      fixture_keys.insert(v.toObject().value(u"key").toString());
    QSet<QString> code_keys;
    for (std::size_t i = 0; i < kSameTextCount; ++i)
      code_keys.insert(sameTextKey(static_cast<SameText>(i)));
    QCOMPARE(code_keys, fixture_keys);
  }

  void unknownKeys() {
    QVERIFY(!textForKey(u"About").has_value());  // keys are exact, not the English text
    QVERIFY(!textForKey(u"").has_value());
    QVERIFY(!sameTextForKey(u"about").has_value());
  }

  void builtText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonArray>("args");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("ru");
    // Several rows for one text count once here. The eight names expected below are the
    // value-taking methods of AppLocalizations, and each has its branch in Build.
    QSet<QString> names;
    for (const QJsonValue& v : Fixture().value(u"built").toArray()) {
      const QJsonObject row = v.toObject();
      const QString name = row.value(u"text").toString();
      const QJsonArray args = row.value(u"args").toArray();
      names.insert(name);
      const QString tag = name + u'(' +
                          QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)) +
                          u')';
      QTest::newRow(qPrintable(tag))
          << name << args << row.value(u"en").toString() << row.value(u"ru").toString();
    }
    // Every built text of the table has at least one row.
    if (names.size() != 8) qFatal("string fixture: %lld built texts, expected 8", names.size());
  }
  void builtText() {
    QFETCH(QString, name);
    QFETCH(QJsonArray, args);
    QFETCH(QString, en);
    QFETCH(QString, ru);
    QCOMPARE(Build(En(), name, args), en);
    QCOMPARE(Build(Ru(), name, args), ru);
  }

  void russianPlural_data() {
    QTest::addColumn<long long>("n");
    QTest::addColumn<RussianPlural>("category");
    // 11, 12 and 14 are many although they end in 1, 2 and 4; 111 and 112 repeat this past one
    // hundred, while 1021 ends in 21 and is one again. The sign does not count, so -22 is few like
    // 22. The smallest long long cannot be negated without overflow, which makes it the edge case
    // for negative input; it ends in 08 and is many.
    const struct {
      long long n;
      RussianPlural c;
    } rows[] = {
        {0, RussianPlural::kMany},
        {1, RussianPlural::kOne},
        {2, RussianPlural::kFew},
        {4, RussianPlural::kFew},
        {5, RussianPlural::kMany},
        {11, RussianPlural::kMany},
        {12, RussianPlural::kMany},
        {14, RussianPlural::kMany},
        {21, RussianPlural::kOne},
        {22, RussianPlural::kFew},
        {111, RussianPlural::kMany},
        {112, RussianPlural::kMany},
        {1021, RussianPlural::kOne},
        {-1, RussianPlural::kOne},
        {-22, RussianPlural::kFew},
        {std::numeric_limits<long long>::min(), RussianPlural::kMany},  // ...808
    };
    for (const auto& r : rows) QTest::addRow("%lld", r.n) << r.n << r.c;
  }
  void russianPlural() {
    QFETCH(long long, n);
    QFETCH(RussianPlural, category);
    QCOMPARE(russianPluralOf(n), category);
  }

  void resolveLanguage_data() {
    QTest::addColumn<std::optional<QString>>("chosen");
    QTest::addColumn<QLocale>("system");
    QTest::addColumn<QString>("language");
    const QLocale de(QLocale::German, QLocale::Germany);
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    const QLocale en_gb(QLocale::English, QLocale::UnitedKingdom);
    const std::optional<QString> none;
    QTest::newRow("german system, no choice") << none << de << "en";
    QTest::newRow("russian system, no choice") << none << ru << "ru";
    QTest::newRow("british system, no choice") << none << en_gb << "en";
    QTest::newRow("C locale, no choice") << none << QLocale::c() << "en";
    QTest::newRow("choice wins over system") << std::optional<QString>("ru") << de << "ru";
    QTest::newRow("english choice on russian system") << std::optional<QString>("en") << ru << "en";
    QTest::newRow("choice in upper case") << std::optional<QString>("RU") << en_gb << "ru";
    QTest::newRow("unsupported choice, system applies")
        << std::optional<QString>("de") << ru << "ru";
    // An optional holding an empty string is set but names no supported language, so the Russian
    // system decides, as it does for de above.
    QTest::newRow("empty choice") << std::optional<QString>("") << ru << "ru";
  }
  void resolveLanguage() {
    QFETCH(std::optional<QString>, chosen);
    QFETCH(QLocale, system);
    QFETCH(QString, language);
    QCOMPARE(kh::client::resolveLanguage(chosen, system), language);
    // Lookup falls back to English for unknown codes, so this fails unless the result is itself
    // the code of a table: de would come back as en.
    QCOMPARE(lookupAppLocalizations(language).languageCode(), language);
  }

  void canonicalCodes_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("canonical");
    QTest::addColumn<bool>("supported");
    QTest::newRow("en") << "en"
                        << "en" << true;
    QTest::newRow("upper case") << "RU"
                                << "ru" << true;
    QTest::newRow("withdrawn code replaced") << "iw"
                                             << "he" << false;
    // The region is not stripped: en-US is only lowered to en-us, which has no table.
    QTest::newRow("region is not a language code") << "en-US"
                                                   << "en-us" << false;
    QTest::newRow("empty") << ""
                           << "" << false;
  }
  void canonicalCodes() {
    QFETCH(QString, code);
    QFETCH(QString, canonical);
    QFETCH(bool, supported);
    QCOMPARE(canonicalLanguageCode(code), canonical);
    QCOMPARE(isSupportedLanguage(canonicalLanguageCode(code)), supported);
  }

  // A code without a table gets English, so a screen never lacks a text.
  void lookupFallsBackToEnglish() {
    QCOMPARE(lookupAppLocalizations(u"de").languageCode(), QStringLiteral("en"));
    QCOMPARE(lookupAppLocalizations(u"").languageCode(), QStringLiteral("en"));
    // Lookup accepts upper case too, so a caller need not make the code canonical first.
    QCOMPARE(lookupAppLocalizations(u"RU").languageCode(), QStringLiteral("ru"));
  }
};

KH_CLIENT_TEST(AppLocalizationsTest);

}  // namespace kh::client

#include "app_localizations_test.moc"
