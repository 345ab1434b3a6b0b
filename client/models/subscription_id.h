// New subscription ids: "sub_" and the creation time in milliseconds since the epoch. Two
// subscriptions made within one millisecond would get the same id, and removing either would
// remove both, so the source never hands out an id twice and skips ids already in use.
#pragma once

#include <QSet>
#include <QString>

#include <functional>
#include <limits>
#include <optional>

namespace kh::client {

class SubscriptionIdSource {
 public:
  // Microseconds since the Unix epoch.
  using Clock = std::function<qint64()>;

  explicit SubscriptionIdSource(Clock clock = {});

  // "sub_" + the clock's milliseconds, or the next millisecond not yet handed out by this
  // source and not in `taken`.
  QString next(const QSet<QString>& taken = {});

 private:
  Clock clock_;
  qint64 last_millis_ = std::numeric_limits<qint64>::min();
};

// "sub_" + the first millisecond from `fromMillis` on whose id is not in `taken`. Values are
// kept within 0 to 2^53 so that the count never overflows.
QString firstFreeSubscriptionId(qint64 fromMillis, const QSet<QString>& taken);

// The number after "sub_" when `id` has that form.
std::optional<qint64> subscriptionIdMillis(const QString& id);

}  // namespace kh::client
