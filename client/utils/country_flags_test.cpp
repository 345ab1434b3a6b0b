// The flag table, the shipped flag images and the leading-flag rule.
#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include "client/testing/optional_text.h"
#include "client/testing/test_registry.h"
#include "client/utils/country_flags.h"

namespace kh::client {
namespace {

using testing::optionalOf;

// The table as the application's assets have always named the files.
const char* const kExpected[][2] = {
    {"AE", "United Arab Emirates"}, {"AM", "Armenia"}, {"AR", "Argentina"}, {"AT", "Austria"},
    {"AU", "Australia"}, {"BE", "Belgium"}, {"BG", "Bolgaria"}, {"BR", "Brazil"},
    {"BY", "Belarus"}, {"CA", "Canada"}, {"CH", "Swiss"}, {"CL", "Chilie"}, {"CN", "China"},
    {"CU", "Cuba"}, {"CZ", "Czech"}, {"DE", "Germany"}, {"DK", "Denmark"}, {"EE", "Estonia"},
    {"ES", "Spain"}, {"FI", "Finland"}, {"FR", "France"}, {"GB", "Britan"}, {"GE", "Georgia"},
    {"GN", "Guinea"}, {"GR", "Greece"}, {"HK", "Hong Kong"}, {"HR", "Croatia"},
    {"HU", "Hungary"}, {"ID", "Indonesia"}, {"IE", "Ireland"}, {"IL", "Israel"},
    {"IN", "India"}, {"IT", "Italy"}, {"JP", "Japan"}, {"KH", "Cambodia"},
    {"KR", "South Korea"}, {"KZ", "Kazahstan"}, {"LT", "Lithuania"}, {"LV", "Latvia"},
    {"ME", "Montenegro"}, {"MN", "Mongolia"}, {"MX", "Mexico"}, {"MY", "Malaysia"},
    {"NL", "Netherlands"}, {"NO", "Norway"}, {"NP", "Nepal"}, {"NZ", "New Zealand"},
    {"PK", "Pakistan"}, {"PL", "Poland"}, {"PT", "Portugal"}, {"RO", "Romany"},
    {"RS", "Serbia"}, {"RU", "Russia"}, {"SA", "Saudi Arabia"}, {"SE", "Sweden"},
    {"SG", "Singapur"}, {"TH", "Thailand"}, {"TN", "Tunisia"}, {"TR", "Turkey"},
    {"UA", "Ukraine"}, {"US", "USA"}, {"VN", "Vietnam"}, {"ZA", "South Africa"},
};

// An unreadable file gives an empty array, whereas an empty file still gives a full 32-byte
// digest, so callers can tell the two apart.
QByteArray sha256Of(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

}  // namespace

// Checks the table row by row, the images on disk against their source, and both lookups through
// data-driven rows in which a null expected cell stands for an absent result.
class CountryFlagsTest : public QObject {
  Q_OBJECT

 private slots:
  void table() {
    const auto& table = countryFlagTable();
    QCOMPARE(table.size(), qsizetype(std::size(kExpected)));
    // A literal count beside the comparison with kExpected means that a country added to both
    // lists must be acknowledged here too.
    QCOMPARE(table.size(), 63);
    // Rows are compared by index, so their order is checked along with their content.
    for (qsizetype i = 0; i < table.size(); ++i) {
      QCOMPARE(table[i].first, QString::fromLatin1(kExpected[i][0]));
      QCOMPARE(table[i].second, QString::fromLatin1(kExpected[i][1]));
    }
  }

  // Every row has its image in the build tree, copied unchanged from iso-flags-svg.
  void imagesAreShipped() {
    const QString binary = qEnvironmentVariable("KH_BINARY_DIR");
    if (binary.isEmpty()) QSKIP("KH_BINARY_DIR is set by CTest");
    for (const auto& [code, name] : countryFlagTable()) {
      // The dereference relies on each table code being upper case, as the lookup upper-cases its
      // input before comparing; table() checks those codes.
      const QString asset = *countryFlagAsset(code);
      const QString shipped = binary + "/client/" + asset;
      // The source is named by code and the shipped image by country name: "DE" pairs de.svg with
      // Germany.svg, so a name on the wrong row shows up as a different hash.
      const QString source = "/usr/share/iso-flags-svg/country-4x3/" + code.toLower() + ".svg";
      const QByteArray hash = sha256Of(shipped);
      // Without this check, two missing files would both hash to an empty array and compare equal.
      QVERIFY2(!hash.isEmpty(), qPrintable(shipped));
      QCOMPARE(hash, sha256Of(source));
    }
  }

  void asset_data() {
    QTest::addColumn<QString>("code");  // null: absent
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QString() << QString();
    // Unlike the null cell above, "" becomes a present but empty code, which takes the other half
    // of the first check in countryFlagAsset().
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("known") << "DE" << "assets/images/flags/Germany.svg";
    QTest::newRow("lower case") << "gb" << "assets/images/flags/Britan.svg";
    QTest::newRow("name with spaces") << "HK" << "assets/images/flags/Hong Kong.svg";
    QTest::newRow("unknown") << "IS" << QString();
    // The whole code must match; a known prefix such as "DE" is not enough.
    QTest::newRow("three letters") << "DEU" << QString();
  }
  void asset() {
    QFETCH(QString, code);
    QFETCH(QString, expected);
    const std::optional<QString> input = optionalOf(code);
    QCOMPARE(countryFlagAsset(input), optionalOf(expected));
  }

  void leadingCode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");  // null: absent
    QTest::newRow("flag and name") << QString::fromUtf8("🇩🇪 Berlin") << "DE";
    QTest::newRow("flag only") << QString::fromUtf8("🇺🇸") << "US";
    // Both symbols are in range and decode to "IS", so it is the table lookup that turns this one
    // down.
    QTest::newRow("flag not in the table") << QString::fromUtf8("🇮🇸 Reykjavik") << QString();
    QTest::newRow("flag not first") << QString::fromUtf8("Berlin 🇩🇪") << QString();
    // A single indicator takes two UTF-16 units, so the second pass finds the index already at the
    // end of the text.
    QTest::newRow("one indicator") << QString::fromUtf8("🇩") << QString();
    QTest::newRow("indicator and letter") << QString::fromUtf8("🇩E") << QString();
    QTest::newRow("letters") << "DE Berlin" << QString();
    // U+1F525 lies above the last regional indicator, U+1F1FF, and fails on the first code point.
    QTest::newRow("other emoji") << QString::fromUtf8("🔥🔥") << QString();
    // 0xD83C is the high half of every regional indicator; followed by "x" it has no low half and
    // is judged alone, below the range.
    QTest::newRow("lone surrogate") << QString(QChar(0xD83C)) + "x" << QString();
    QTest::newRow("empty") << "" << QString();
  }
  void leadingCode() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The text is passed without optionalOf(), so the empty row is a present text that ends at the
    // length check.
    QCOMPARE(extractLeadingCountryCode(text), optionalOf(expected));
  }
};

}  // namespace kh::client

using kh::client::CountryFlagsTest;
// Registers the class during static initialization, before main() walks the list. The macro pastes
// its argument into an identifier, so the name must be unqualified, which the using declaration
// above allows.
KH_CLIENT_TEST(CountryFlagsTest);
#include "country_flags_test.moc"
