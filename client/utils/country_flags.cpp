/*
 * Maps country codes to flag images and reads a country code from a flag emoji at the start of a
 * text. Both lookups rest on one table, and the emoji reader passes its decoded code through the
 * asset lookup, so it returns only codes that have an image.
 */
#include "client/utils/country_flags.h"

#include <QStringView>

namespace kh::client {
namespace {

constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
constexpr char32_t kRegionalIndicatorZ = 0x1F1FF;

}  // namespace

const QList<std::pair<QString, QString>>& countryFlagTable() {
  // Built on the first call and then shared, so the returned reference stays valid.
  static const QList<std::pair<QString, QString>> table = [] {
    struct Row {
      const char* code;
      const char* name;
    };
    static constexpr Row kRows[] = {
#include "client/utils/country_flag_table.inc"  // NOLINT: the table rows
    };
    QList<std::pair<QString, QString>> rows;
    for (const Row& row : kRows) {
      rows.append({QString::fromLatin1(row.code), QString::fromLatin1(row.name)});
    }
    return rows;
  }();
  return table;
}

std::optional<QString> countryFlagAsset(const std::optional<QString>& code) {
  if (!code || code->isEmpty()) return std::nullopt;
  const QString upper = code->toUpper();
  for (const auto& [tableCode, name] : countryFlagTable()) {
    if (tableCode == upper) return QStringLiteral("assets/images/flags/") + name + ".svg";
  }
  return std::nullopt;
}

std::optional<QString> extractLeadingCountryCode(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  // The first two code points, decoded from UTF-16.
  char32_t points[2] = {0, 0};
  qsizetype i = 0;
  for (char32_t& point : points) {
    if (i >= text->size()) return std::nullopt;
    const QChar c = text->at(i);
    // A surrogate without its partner is taken as a single unit, which the range check below
    // rejects.
    if (c.isHighSurrogate() && i + 1 < text->size() && text->at(i + 1).isLowSurrogate()) {
      point = QChar::surrogateToUcs4(c, text->at(i + 1));
      i += 2;
    } else {
      point = c.unicode();
      i += 1;
    }
    if (point < kRegionalIndicatorA || point > kRegionalIndicatorZ) return std::nullopt;
  }
  QString code;
  // The offset is U+1F1E6 minus 'A' (0x41), so U+1F1E9 becomes 0x44, 'D'.
  for (char32_t point : points) code.append(QChar(static_cast<char16_t>(point - 0x1F1A5)));
  if (!countryFlagAsset(code)) return std::nullopt;
  return code;
}

}  // namespace kh::client
