/*
 * Makes subscription ids from a microsecond clock and reads the number back out of an id. A source
 * remembers the last number it gave, so each result depends on earlier calls, while the free
 * functions keep no state.
 */
#include "client/models/subscription_id.h"

#include <QDateTime>

#include <algorithm>
#include <optional>

namespace kh::client {
namespace {

constexpr qint64 kMaxMillis = qint64(1) << 53;

QString idFor(qint64 millis) { return QStringLiteral("sub_") + QString::number(millis); }

// Counts up from the clamped start: from 100 with sub_100 and sub_101 taken, the result is 102.
qint64 firstFreeMillis(qint64 millis, const QSet<QString>& taken) {
  millis = std::clamp<qint64>(millis, 0, kMaxMillis);
  while (taken.contains(idFor(millis)) && millis < kMaxMillis) ++millis;
  return millis;
}

}  // namespace

QString firstFreeSubscriptionId(qint64 fromMillis, const QSet<QString>& taken) {
  return idFor(firstFreeMillis(fromMillis, taken));
}

SubscriptionIdSource::SubscriptionIdSource(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return QDateTime::currentMSecsSinceEpoch() * 1000; };
  }
}

QString SubscriptionIdSource::next(const QSet<QString>& taken) {
  // Floor division, so that a clock before the epoch still gives whole milliseconds below it.
  const qint64 micros = clock_();
  // Division rounds toward zero: -1500 gives -1 with remainder -500, so one is subtracted to reach
  // -2.
  qint64 millis = micros / 1000 - ((micros % 1000 < 0) ? 1 : 0);
  if (last_millis_ != std::numeric_limits<qint64>::min()) {
    // After 1000, a clock that reads 998 still gives 1001.
    millis = std::max(millis, last_millis_ + 1);
  }
  last_millis_ = firstFreeMillis(millis, taken);
  return idFor(last_millis_);
}

std::optional<qint64> subscriptionIdMillis(const QString& id) {
  if (!id.startsWith(QLatin1String("sub_"))) return std::nullopt;
  bool ok = false;
  const qint64 millis = id.mid(4).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return millis;
}

}  // namespace kh::client
