// The stored form of a local date-time: ISO-8601 with microseconds and no zone
// ("2025-03-01T14:05:09.123000"), and its lenient reading.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace kh::client {

// `time` in local time as "yyyy-MM-ddTHH:mm:ss.ffffff".
QString formatLocalDateTime(const QDateTime& time);

// Reads "2025-03-01", "20250301", "2025-03-01 14:05", "2025-03-01T14:05:09.123456",
// "2025-03-01T14:05:09Z" or with an offset ("+03:00", "-0500"), separators in dates and times
// optional. A text without a zone is local time; one with a zone is converted to local time.
// Fractions beyond milliseconds are dropped. Absent for anything else or an impossible date.
std::optional<QDateTime> parseDateTimeLeniently(const QString& text);

}  // namespace kh::client
