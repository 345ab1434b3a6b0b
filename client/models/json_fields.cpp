/*
 * Reads typed fields from JSON objects without converting between types: a string never passes as
 * a number or a bool. The readers return false for a wrong type, and those for optional fields
 * treat an absent key and an explicit null alike.
 */
#include "client/models/json_fields.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace kh::client::json_fields {
namespace {

bool notGiven(const QJsonValue& value) { return value.isUndefined() || value.isNull(); }

}  // namespace

std::optional<int> wholeNumber(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  // 3.0 passes as 3, while 2.5 fails because its floor is 2.
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  // The range is checked before the cast, since converting an out-of-range double to int is
  // undefined. 2147483648 is one too large and yields nullopt.
  if (d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(d);
}

bool requiredString(const QJsonObject& object, const QString& key, QString& out) {
  const QJsonValue value = object.value(key);
  if (!value.isString()) return false;
  out = value.toString();
  return true;
}

bool optionalString(const QJsonObject& object, const QString& key,
                    std::optional<QString>& out) {
  const QJsonValue value = object.value(key);
  if (notGiven(value)) {
    out.reset();
    return true;
  }
  if (!value.isString()) return false;
  out = value.toString();
  return true;
}

bool boolOr(const QJsonObject& object, const QString& key, bool& out) {
  const QJsonValue value = object.value(key);
  // The caller's value stays in out as the default, so it must be set before the call.
  if (notGiven(value)) return true;
  if (!value.isBool()) return false;
  out = value.toBool();
  return true;
}

bool intOr(const QJsonObject& object, const QString& key, int& out) {
  const QJsonValue value = object.value(key);
  if (notGiven(value)) return true;
  const std::optional<int> number = wholeNumber(value);
  if (!number) return false;
  out = *number;
  return true;
}

bool optionalInt(const QJsonObject& object, const QString& key, std::optional<int>& out) {
  const QJsonValue value = object.value(key);
  if (notGiven(value)) {
    out.reset();
    return true;
  }
  // Unlike in the other readers, a wrong type also empties out here.
  out = wholeNumber(value);
  return out.has_value();
}

}  // namespace kh::client::json_fields
