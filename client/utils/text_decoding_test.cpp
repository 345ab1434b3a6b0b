// Base64, UTF-8, header-text, expiry and percent decoding of subscription documents.
#include <QTest>

#include "client/testing/optional_text.h"
#include "client/testing/test_registry.h"
#include "client/utils/text_decoding.h"

namespace kh::client {
namespace {

using testing::optionalOf;

// Qt's own encoder is the oracle for the Base64 fixtures.
QString b64(const QByteArray& bytes, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
  // Base64 output is plain ASCII, so the Latin-1 conversion loses nothing.
  return QString::fromLatin1(bytes.toBase64(options));
}

constexpr auto kUrlUnpadded = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

}  // namespace

// Each `_data` slot fills the table for the slot of the same name, which Qt Test runs once per
// row. In the text columns a null QString() means absent while "" is a present, empty text, so the
// two must not be swapped when adding rows.
class TextDecodingTest : public QObject {
  Q_OBJECT

 private slots:
  void base64_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");  // null: absent
    // "?>?" encodes to "Pz4/", ">>>" to "Pj4+": both alphabets differ there.
    const QByteArray both = "?>?>>>Привет";
    QTest::newRow("padded") << b64("ab") << "ab";
    QTest::newRow("unpadded") << "YWI" << "ab";
    QTest::newRow("url-safe, unpadded") << b64(both, kUrlUnpadded) << QString::fromUtf8(both);
    QTest::newRow("standard alphabet") << b64(both) << QString::fromUtf8(both);
    // Dropping the white space leaves "YWI=", which is "ab".
    QTest::newRow("white space anywhere") << " Y W\tI=\r\n" << "ab";
    // The break lands after the first group of four: "MDEy", newline, "MzQ1Njc4OQ==".
    QTest::newRow("line-wrapped") << b64("0123456789").insert(4, "\n") << "0123456789";
    // Empty input decodes to a present, empty text; it is not a failure.
    QTest::newRow("empty") << "" << "";
    // Five characters leave one over after the first group of four. It carries only 6 bits, less
    // than a byte, so no padding can complete it.
    QTest::newRow("one character too many") << "YWIxY" << QString();
    // Two complete encodings of "a" joined together: "=" may stand only at the end.
    QTest::newRow("padding inside") << "YQ==YQ==" << QString();
    // Were "*" dropped as white space is, "YWI" would remain and give "ab"; a foreign character
    // has to fail the whole text.
    QTest::newRow("foreign character") << "YW*I" << QString();
    // The Base64 step succeeds here; it is the UTF-8 check on the decoded bytes that fails, since
    // 0xFF never occurs in UTF-8.
    QTest::newRow("not UTF-8") << b64("\xff\xfe") << QString();
    // ":" and "@" belong to neither alphabet, so a plain link is not mistaken for Base64.
    QTest::newRow("share link, not Base64") << "vless://x@h:1" << QString();
  }
  void base64() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(tryDecodeBase64(input), optionalOf(expected));
  }

  void strictUtf8_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ASCII") << QByteArray("abc") << true;
    QTest::newRow("Cyrillic") << QByteArray("Привет") << true;
    // Two code points of four bytes each, U+1F1E9 and U+1F1EA.
    QTest::newRow("flag emoji") << QByteArray("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA") << true;
    QTest::newRow("U+10FFFF") << QByteArray("\xF4\x8F\xBF\xBF") << true;
    QTest::newRow("lone continuation") << QByteArray("a\x80") << false;
    // The payload bits give 0x2F, "/", which must be written as one byte; the next row spells the
    // same character in three.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << false;
    // These bytes would give U+D800, half of a UTF-16 pair and not a character.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
    // One past the valid maximum four rows up: these bytes would give U+110000.
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    // The first two bytes of a three-byte sequence, with the last one missing.
    QTest::newRow("truncated") << QByteArray("\xE2\x82") << false;
    // 0xE9 announces two continuation bytes, but the text ends there.
    QTest::newRow("Latin-1") << QByteArray("caf\xE9") << false;
  }
  void strictUtf8() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QCOMPARE(decodeStrictUtf8(bytes).has_value(), valid);
  }

  void headerText_data() {
    QTest::addColumn<QString>("value");  // null: header absent
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QString() << QString();
    // An empty header counts as absent, unlike empty input to tryDecodeBase64().
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("plain") << "My VPN" << "My VPN";
    QTest::newRow("base64 UTF-8") << "base64:" + b64("Мой VPN") << "Мой VPN";
    QTest::newRow("not Base64") << "base64:%%%" << "base64:%%%";
    // tryDecodeBase64() reads the same "YWI" as "ab". The header form is stricter and returns the
    // value with its prefix, so the two decoders cannot share their tolerance.
    QTest::newRow("unpadded is not accepted") << "base64:YWI" << "base64:YWI";
    // "?>?" is three bytes and needs no padding, so "Pz4_" differs from the accepted "Pz4/" in its
    // alphabet alone.
    QTest::newRow("URL-safe is not accepted") << "base64:" + b64("?>?", kUrlUnpadded)
                                              << "base64:" + b64("?>?", kUrlUnpadded);
    QTest::newRow("not UTF-8") << "base64:" + b64("\xff") << "base64:" + b64("\xff");
    // The prefix match is case-sensitive: "YWI=" is correct Base64, yet the value stays as it is.
    QTest::newRow("prefix in upper case") << "BASE64:YWI=" << "BASE64:YWI=";
  }
  void headerText() {
    QFETCH(QString, value);
    QFETCH(QString, expected);
    const std::optional<QString> input = optionalOf(value);
    QCOMPARE(decodeSubscriptionHeaderText(input), optionalOf(expected));
  }

  void expiry_data() {
    QTest::addColumn<QString>("userinfo");  // null: header absent
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QString() << QString();
    QTest::newRow("traffic and expiry")
        << "upload=1; download=2; total=3; expire=1735689600" << "2025-01-01";
    // 86399 seconds after midnight, 23:59:59 UTC. A conversion to local time would show the next
    // day anywhere east of Greenwich.
    QTest::newRow("last second of the day") << "expire=1735775999" << "2025-01-01";
    // Zero is an ordinary timestamp here, not a sign for "no expiry".
    QTest::newRow("zero") << "expire=0" << "1970-01-01";
    QTest::newRow("spaces around") << " expire = 1735689600 ;upload=1" << "2025-01-01";
    QTest::newRow("no expire") << "upload=1; download=2" << QString();
    QTest::newRow("empty expire") << "expire=; total=3" << QString();
    // Once a well-formed expire field is found its value is final: "soon" fails and the valid
    // field after it is not tried.
    QTest::newRow("first expire decides") << "expire=soon; expire=1735689600" << QString();
    // Without "=" the part is not a field at all, so it does not count as the first expire and the
    // search goes on.
    QTest::newRow("malformed part skipped") << "expire; expire=1735689600" << "2025-01-01";
    QTest::newRow("two equals signs skipped") << "expire=1=2; expire=0" << "1970-01-01";
    QTest::newRow("fraction") << "expire=1735689600.5" << QString();
    QTest::newRow("name in upper case") << "EXPIRE=1735689600" << QString();
    // The number fits 64 bits but falls some thirty thousand years ahead, which "YYYY-MM-DD"
    // cannot hold.
    QTest::newRow("beyond year 9999") << "expire=999999999999" << QString();
    QTest::newRow("beyond 64 bits") << "expire=99999999999999999999" << QString();
  }
  void expiry() {
    QFETCH(QString, userinfo);
    QFETCH(QString, expected);
    const std::optional<QString> input = optionalOf(userinfo);
    QCOMPARE(formatSubscriptionExpiry(input), optionalOf(expected));
  }

  void decimalInt_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");  // -999: absent
    // The marker works only as long as no row expects -999 as a real result.
    QTest::newRow("plain") << "12" << 12;
    QTest::newRow("signed") << "+6" << 6;
    QTest::newRow("negative") << "-3" << -3;
    QTest::newRow("padded") << " 24 " << 24;
    QTest::newRow("empty") << "" << -999;
    // The base is fixed at ten; a prefix does not switch it.
    QTest::newRow("hexadecimal") << "0x10" << -999;
    QTest::newRow("fraction") << "1.5" << -999;
    // Out of range gives absent rather than a clamped or wrapped number.
    QTest::newRow("beyond int") << "99999999999" << -999;
  }
  void decimalInt() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    QCOMPARE(parseDecimalInt(text), expected == -999 ? std::nullopt : std::optional(expected));
  }

  void percentDecoding_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");  // null: absent
    QTest::newRow("flag and space")
        << "%F0%9F%87%A9%F0%9F%87%AA%20Berlin" << QString::fromUtf8("🇩🇪 Berlin");
    // Form decoding would turn "+" into a space; here only "%2B" is decoded, and it gives a second
    // plus.
    QTest::newRow("plus stays") << "a+b%2B" << "a+b+";
    QTest::newRow("already decoded") << QString::fromUtf8("Москва 1") << QString::fromUtf8("Москва 1");
    QTest::newRow("stray percent") << "100%" << "100%";
    // "%zz" has no hexadecimal digits and "%4" has just one, so both stay literal.
    QTest::newRow("bad escape") << "%zz%4" << "%zz%4";
    // A well-formed escape is decoded first, and its byte then fails as UTF-8; that differs from a
    // malformed escape, which is kept.
    QTest::newRow("escape of invalid UTF-8") << "%FF" << QString();
  }
  void percentDecoding() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(percentDecodeUtf8(text), optionalOf(expected));
  }
};

}  // namespace kh::client

using kh::client::TextDecodingTest;
// The .moc include that follows supplies the meta-object code of a Q_OBJECT class defined in a
// source file; without it the test does not link.
KH_CLIENT_TEST(TextDecodingTest);
#include "text_decoding_test.moc"
