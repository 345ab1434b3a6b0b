/*
 * Converts a subscription to and from its JSON object and builds the changed copy that a refresh
 * needs. Writing puts every key in the object, with null for an absent optional, and reading looks
 * up the same keys, so the two must change together. Reading fills a local value and gives it up
 * at the first field that fails, so apart from the lenient refresh time a caller gets a complete
 * subscription or none.
 */
#include "client/models/subscription.h"

#include <QJsonArray>

#include "client/models/json_fields.h"
#include "client/models/local_date_time.h"

namespace kh::client {
namespace {

QJsonValue orNull(const std::optional<QString>& value) {
  return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

}  // namespace

Subscription Subscription::copyWith(QList<Server> newServers,
                                    const SubscriptionUpdate& update) const {
  // Starting from the whole value carries over every field that is not assigned below.
  Subscription copy = *this;
  copy.servers = std::move(newServers);
  // Only presence is tested, so a present but empty text still replaces the old one.
  if (update.expiry) copy.expiry = *update.expiry;
  if (update.announce) copy.announce = update.announce;
  if (update.supportUrl) copy.supportUrl = update.supportUrl;
  if (update.webPageUrl) copy.webPageUrl = update.webPageUrl;
  if (update.updateIntervalHours) copy.updateIntervalHours = update.updateIntervalHours;
  if (update.lastRefreshedAt) copy.lastRefreshedAt = update.lastRefreshedAt;
  return copy;
}

QJsonObject Subscription::toJson() const {
  QJsonArray serverArray;
  for (const Server& server : servers) serverArray.append(server.toJson());
  return QJsonObject{
      {QStringLiteral("id"), id},
      {QStringLiteral("name"), name},
      {QStringLiteral("url"), url},
      {QStringLiteral("autoUpdate"), autoUpdate},
      {QStringLiteral("expiry"), expiry},
      {QStringLiteral("servers"), serverArray},
      {QStringLiteral("supportUrl"), orNull(supportUrl)},
      {QStringLiteral("webPageUrl"), orNull(webPageUrl)},
      {QStringLiteral("announce"), orNull(announce)},
      {QStringLiteral("updateIntervalHours"),
       updateIntervalHours ? QJsonValue(*updateIntervalHours) : QJsonValue(QJsonValue::Null)},
      {QStringLiteral("lastRefreshedAt"), lastRefreshedAt
                                              ? QJsonValue(formatLocalDateTime(*lastRefreshedAt))
                                              : QJsonValue(QJsonValue::Null)},
  };
}

std::optional<Subscription> Subscription::fromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::nullopt;
  const QJsonObject o = json.toObject();
  using namespace json_fields;
  Subscription s;
  std::optional<QString> expiry;
  if (!requiredString(o, QStringLiteral("id"), s.id) ||
      !requiredString(o, QStringLiteral("name"), s.name) ||
      !requiredString(o, QStringLiteral("url"), s.url) ||
      !boolOr(o, QStringLiteral("autoUpdate"), s.autoUpdate) ||
      !optionalString(o, QStringLiteral("expiry"), expiry) ||
      !optionalString(o, QStringLiteral("supportUrl"), s.supportUrl) ||
      !optionalString(o, QStringLiteral("webPageUrl"), s.webPageUrl) ||
      !optionalString(o, QStringLiteral("announce"), s.announce) ||
      !optionalInt(o, QStringLiteral("updateIntervalHours"), s.updateIntervalHours)) {
    return std::nullopt;
  }
  // Without a value here, s.expiry keeps the kUnknownExpiry from its initializer.
  if (expiry) s.expiry = *expiry;

  const QJsonValue serverArray = o.value(QStringLiteral("servers"));
  // A missing key gives an undefined value, which is refused here like a wrong type; an empty
  // array passes and gives no servers.
  if (!serverArray.isArray()) return std::nullopt;
  for (const QJsonValue& element : serverArray.toArray()) {
    std::optional<Server> server = Server::fromJson(element);
    // One unreadable server refuses the whole subscription instead of shortening its list.
    if (!server) return std::nullopt;
    s.servers.append(std::move(*server));
  }

  // The refresh time is read leniently: a value that is not a date only makes the
  // subscription due for its next refresh.
  const QJsonValue refreshed = o.value(QStringLiteral("lastRefreshedAt"));
  // The null that toJson() writes for an absent time is not a string, so it reads back as absent.
  if (refreshed.isString()) s.lastRefreshedAt = parseDateTimeLeniently(refreshed.toString());
  return s;
}

}  // namespace kh::client
