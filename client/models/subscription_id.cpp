#include "client/models/subscription_id.h"

#include <QDateTime>

#include <algorithm>
#include <optional>

namespace kh::client {
namespace {

QString idFor(qint64 millis) { return QStringLiteral("sub_") + QString::number(millis); }

}  // namespace

SubscriptionIdSource::SubscriptionIdSource(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return QDateTime::currentMSecsSinceEpoch() * 1000; };
  }
}

QString SubscriptionIdSource::next(const QSet<QString>& taken) {
  // Floor division, so that a clock before the epoch still gives whole milliseconds below it.
  const qint64 micros = clock_();
  qint64 millis = micros / 1000 - ((micros % 1000 < 0) ? 1 : 0);
  if (last_millis_ != std::numeric_limits<qint64>::min()) {
    millis = std::max(millis, last_millis_ + 1);
  }
  while (taken.contains(idFor(millis))) ++millis;
  last_millis_ = millis;
  return idFor(millis);
}

std::optional<qint64> subscriptionIdMillis(const QString& id) {
  if (!id.startsWith(QLatin1String("sub_"))) return std::nullopt;
  bool ok = false;
  const qint64 millis = id.mid(4).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return millis;
}

}  // namespace kh::client
