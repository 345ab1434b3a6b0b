// Server: one connectable server of a subscription. An immutable value: a change builds a copy
// with copyWith() and replaces the old value in its list.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace kh::client {

struct Server {
  // The owning subscription's id, "_" and the server's position in its document ("sub_…_0").
  QString id{};
  // The share link's remark or the configuration's "remarks"; what the user sees.
  QString displayName{};
  // Two upper-case letters (ISO 3166-1 alpha-2), or empty when the country is unknown.
  QString flagCode{};
  // Last latency in milliseconds when >= 0; kNotMeasured or kMeasurementFailed otherwise.
  int pingMs = kNotMeasured;
  QString subscriptionId{};
  // One share link ("vless://…") or the full text of a proxy configuration object ("{…}").
  QString config{};

  static constexpr int kNotMeasured = -1;
  static constexpr int kMeasurementFailed = -2;

  // A copy with flagCode and pingMs replaced and every other field kept.
  Server copyWith(QString newFlagCode, int newPingMs) const;

  // Every field under its own name.
  QJsonObject toJson() const;
  // Absent when a required field (id, displayName, subscriptionId, config) is missing, or when
  // any field has the wrong type. A missing or null flagCode reads as empty, pingMs as -1.
  static std::optional<Server> fromJson(const QJsonValue& json);

  bool operator==(const Server&) const = default;
};

}  // namespace kh::client
