/*
 * Decodes the text encodings found in subscription bodies, share links and response headers, and
 * refuses bytes that would yield damaged text. Base64 and percent decoding both produce bytes
 * first, which then have to pass one strict UTF-8 check. tryDecodeBase64 is the lenient way in: it
 * normalises white space, alphabet and padding and hands over to the strict decoder, which header
 * texts reach directly. The readers for numbers and expiry dates check the characters themselves
 * before they convert.
 */
#include "client/utils/text_decoding.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTimeZone>

#include <array>
#include <cstdint>
#include <limits>

namespace kh::client {
namespace {

// RFC 3629: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const QByteArray& bytes) {
  // Unsigned bytes are needed: with a signed char, values from 0x80 up would be negative and take
  // the ASCII branch.
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2. A
    // stray continuation byte matches no branch and is refused.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;   // no overlong forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end is refused before its missing bytes are read.
    if (i + length > n) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (int k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

int base64Value(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with exact padding: the length is a multiple of 4 and "=" appears only as the
// last one or two characters.
std::optional<QByteArray> decodeStrictBase64(const QString& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  QByteArray out;
  out.reserve(text.size() / 4 * 3);
  for (qsizetype i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    // Gathers four 6-bit values into 24 bits. For "TWE=" the values 19, 22 and 4 and a zero for
    // the padding give 0x4D6100; one "=" means that two bytes, 4D 61, are kept.
    uint32_t quantum = 0;
    for (int k = 0; k < 4; ++k) {
      const char16_t c = text[i + k].unicode();
      if (c == '=') {
        // Only the third and fourth characters of the last quantum may be padding, and a
        // padded third character needs a padded fourth.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        quantum <<= 6;
        continue;
      }
      if (padding > 0) return std::nullopt;
      const int v = base64Value(c);
      if (v < 0) return std::nullopt;
      quantum = (quantum << 6) | static_cast<uint32_t>(v);
    }
    out.append(static_cast<char>((quantum >> 16) & 0xFF));
    if (padding < 2) out.append(static_cast<char>((quantum >> 8) & 0xFF));
    if (padding < 1) out.append(static_cast<char>(quantum & 0xFF));
  }
  return out;
}

int hexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
  // QString::fromUtf8 puts replacement characters where bytes are malformed and reports no error,
  // so validity is settled first.
  if (!isValidUtf8(bytes)) return std::nullopt;
  return QString::fromUtf8(bytes);
}

std::optional<QString> tryDecodeBase64(const QString& text) {
  QString compact;
  compact.reserve(text.size());
  for (QChar c : text) {
    // White space is left out first, as the padding below depends on the count of real characters:
    // "e30" becomes "e30=" and decodes to "{}".
    if (c.isSpace()) continue;
    if (c == QLatin1Char('-')) c = QLatin1Char('+');
    if (c == QLatin1Char('_')) c = QLatin1Char('/');
    compact.append(c);
  }
  while (compact.size() % 4 != 0) compact.append(QLatin1Char('='));
  // A length one above a multiple of 4 has been given three "=", which the strict decoder refuses,
  // so impossible lengths fail here.
  const std::optional<QByteArray> bytes = decodeStrictBase64(compact);
  if (!bytes) return std::nullopt;
  return decodeStrictUtf8(*bytes);
}

std::optional<QString> decodeSubscriptionHeaderText(const std::optional<QString>& value) {
  if (!value || value->isEmpty()) return std::nullopt;
  static const QString kPrefix = QStringLiteral("base64:");
  if (!value->startsWith(kPrefix)) return value;
  const std::optional<QByteArray> bytes = decodeStrictBase64(value->mid(kPrefix.size()));
  // Text that only looks encoded is returned whole, prefix included.
  if (!bytes) return value;
  std::optional<QString> text = decodeStrictUtf8(*bytes);
  return text ? text : value;
}

std::optional<int> parseDecimalInt(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  qsizetype i = (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (qsizetype k = i; k < t.size(); ++k) {
    if (t[k] < QLatin1Char('0') || t[k] > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const int value = t.toInt(&ok, 10);
  // Digits alone do not suffice: 2147483648 overflows int and is refused here.
  if (!ok) return std::nullopt;
  return value;
}

std::optional<QString> formatSubscriptionExpiry(const std::optional<QString>& userinfo) {
  if (!userinfo) return std::nullopt;
  for (const QString& part : userinfo->split(QLatin1Char(';'))) {
    const QStringList pieces = part.trimmed().split(QLatin1Char('='));
    if (pieces.size() != 2 || pieces[0].trimmed() != QLatin1String("expire")) continue;
    // The first expire field decides, even when its value is unusable.
    const QString seconds = pieces[1].trimmed();
    bool digits = !seconds.isEmpty();
    const qsizetype start =
        seconds.startsWith(QLatin1Char('-')) || seconds.startsWith(QLatin1Char('+')) ? 1 : 0;
    if (start == seconds.size()) digits = false;
    for (qsizetype k = start; k < seconds.size() && digits; ++k) {
      digits = seconds[k] >= QLatin1Char('0') && seconds[k] <= QLatin1Char('9');
    }
    bool ok = false;
    // ok stays false when the digit check failed, so the test below covers bad characters,
    // overflow and range together.
    const qint64 value = digits ? seconds.toLongLong(&ok, 10) : 0;
    // Dates outside the years 1 to 9999 have no four-digit form.
    constexpr qint64 kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr qint64 kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
    if (!ok || value < kMinSeconds || value > kMaxSeconds) return std::nullopt;
    // UTC keeps the day independent of the machine's time zone: 1735689600 gives 2025-01-01.
    const QDate date = QDateTime::fromSecsSinceEpoch(value, QTimeZone::utc()).date();
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
  }
  return std::nullopt;
}

std::optional<QString> percentDecodeUtf8(const QString& text) {
  QByteArray bytes;
  // Working on UTF-8 bytes lets a character split over several escapes come together before
  // decoding and leaves unescaped Unicode intact.
  const QByteArray utf8 = text.toUtf8();
  bytes.reserve(utf8.size());
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    const int high = i + 2 < utf8.size() ? hexValue(static_cast<uint8_t>(utf8[i + 1])) : -1;
    const int low = i + 2 < utf8.size() ? hexValue(static_cast<uint8_t>(utf8[i + 2])) : -1;
    if (utf8[i] == '%' && high >= 0 && low >= 0) {
      bytes.append(static_cast<char>(high * 16 + low));
      // The loop's own step covers the third character. Output is not scanned again, so "%2541"
      // gives "%41", not "A".
      i += 2;
      continue;
    }
    bytes.append(utf8[i]);
  }
  return decodeStrictUtf8(bytes);
}

}  // namespace kh::client
