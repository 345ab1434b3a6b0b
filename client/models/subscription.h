// Subscription: one imported server list with what its document's headers said about it. An
// immutable value: a refresh builds a copy with copyWith().
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

#include "client/models/server.h"

namespace kh::client {

struct Subscription;

// The optional fields a refresh may bring. A field left absent keeps the subscription's old
// value, so a header that disappears from a later response never clears what was known.
struct SubscriptionUpdate {
  std::optional<QString> expiry{};
  std::optional<QString> announce{};
  std::optional<QString> supportUrl{};
  std::optional<QString> webPageUrl{};
  std::optional<int> updateIntervalHours{};
  std::optional<QDateTime> lastRefreshedAt{};
};

struct Subscription {
  // "sub_" and the creation time in milliseconds since the epoch.
  QString id{};
  // The name the user typed, else the document's profile title, else "Subscription".
  QString name{};
  // The URL or share links as entered; empty for a subscription read from a file.
  QString url{};
  // Whether the periodic refresh may refresh this subscription.
  bool autoUpdate = true;
  // "YYYY-MM-DD", or kUnknownExpiry.
  QString expiry = QString::fromLatin1(kUnknownExpiry);
  // In document order.
  QList<Server> servers{};
  std::optional<QString> supportUrl{};
  std::optional<QString> webPageUrl{};
  std::optional<QString> announce{};
  std::optional<int> updateIntervalHours{};
  // Local time of the last successful import or refresh.
  std::optional<QDateTime> lastRefreshedAt{};

  static constexpr const char* kUnknownExpiry = "Unknown";

  // A copy with the new servers and the given optional fields; id, name, url and autoUpdate,
  // and every optional field not given, are kept.
  Subscription copyWith(QList<Server> newServers, const SubscriptionUpdate& update = {}) const;

  // Every field under its own name; absent values as null, servers as an array of server
  // objects, lastRefreshedAt as a local ISO-8601 text with microseconds and no zone.
  QJsonObject toJson() const;
  // Absent when id, name, url or servers is missing, a server cannot be read, or a field has
  // the wrong type. A missing or null autoUpdate reads as true, expiry as "Unknown"; a
  // lastRefreshedAt that is not a date reads as absent.
  static std::optional<Subscription> fromJson(const QJsonValue& json);

  bool operator==(const Subscription&) const = default;
};

}  // namespace kh::client
