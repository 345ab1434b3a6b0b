/*
 * Copies a server with a new flag and latency, and turns servers into JSON objects and back.
 * Reading fills a local Server and hands it out only when each field has passed, so a caller never
 * gets a half-filled one.
 */
#include "client/models/server.h"

#include "client/models/json_fields.h"

namespace kh::client {

Server Server::copyWith(QString newFlagCode, int newPingMs) const {
  Server copy = *this;
  copy.flagCode = std::move(newFlagCode);
  copy.pingMs = newPingMs;
  return copy;
}

QJsonObject Server::toJson() const {
  return QJsonObject{
      {QStringLiteral("id"), id},
      {QStringLiteral("displayName"), displayName},
      {QStringLiteral("flagCode"), flagCode},
      {QStringLiteral("pingMs"), pingMs},
      {QStringLiteral("subscriptionId"), subscriptionId},
      {QStringLiteral("config"), config},
  };
}

std::optional<Server> Server::fromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::nullopt;
  const QJsonObject o = json.toObject();
  using namespace json_fields;
  Server s;
  std::optional<QString> flag;
  // The chain stops at the first field that fails, and the partly filled s is dropped. flagCode
  // goes through an optional so that absent and null can both become empty.
  if (!requiredString(o, QStringLiteral("id"), s.id) ||
      !requiredString(o, QStringLiteral("displayName"), s.displayName) ||
      !optionalString(o, QStringLiteral("flagCode"), flag) ||
      !intOr(o, QStringLiteral("pingMs"), s.pingMs) ||
      !requiredString(o, QStringLiteral("subscriptionId"), s.subscriptionId) ||
      !requiredString(o, QStringLiteral("config"), s.config)) {
    return std::nullopt;
  }
  s.flagCode = flag.value_or(QString());
  return s;
}

}  // namespace kh::client
