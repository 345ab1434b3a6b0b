/*
 * Converts between QDateTime and the stored text. Writing always goes through local time; reading
 * matches one pattern, checks the date and time parts for real values, and ends in local time
 * whichever zone the text named.
 */
#include "client/models/local_date_time.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace kh::client {

QString formatLocalDateTime(const QDateTime& time) {
  const QDateTime local = time.toLocalTime();
  return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + QStringLiteral("000");
}

std::optional<QDateTime> parseDateTimeLeniently(const QString& text) {
  // Year, month, day; then optionally hours, minutes, seconds with a fraction, and a zone.
  static const QRegularExpression kPattern(QStringLiteral(
      R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
      R"((?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
      R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
  const QRegularExpressionMatch m = kPattern.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;

  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  int millis = 0;
  // Padding makes at least three digits before the cut: "5" becomes "500", and "123456" becomes
  // "123".
  if (m.hasCaptured(7)) millis = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
  // Groups that did not take part read as 0, so a bare date means midnight.
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), millis);
  if (!time.isValid()) return std::nullopt;

  if (!m.hasCaptured(8)) return QDateTime(date, time, Qt::LocalTime);
  int offsetSeconds = 0;
  // "Z" fills group 8 but not 9 and keeps offset 0; "-0500" gives -18000 seconds.
  if (m.hasCaptured(9)) {
    const int hours = m.captured(10).toInt();
    const int minutes = m.captured(11).toInt();
    if (hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = (hours * 3600 + minutes * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
  }
  return QDateTime(date, time, QTimeZone(offsetSeconds)).toLocalTime();
}

}  // namespace kh::client
