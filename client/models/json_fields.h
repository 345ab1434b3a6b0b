// Typed reads of one member of a stored JSON object. A missing member and JSON null both count
// as "not given"; a member of another kind is a failure (false), never a silent default.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kh::client::json_fields {

// A text that must be present.
bool requiredString(const QJsonObject& object, const QString& key, QString& out);
// A text or absent.
bool optionalString(const QJsonObject& object, const QString& key, std::optional<QString>& out);
// A boolean; `out` keeps its default when not given.
bool boolOr(const QJsonObject& object, const QString& key, bool& out);
// A whole number in the range of int; `out` keeps its default when not given.
bool intOr(const QJsonObject& object, const QString& key, int& out);
// A whole number in the range of int, or absent.
bool optionalInt(const QJsonObject& object, const QString& key, std::optional<int>& out);

// The whole number in a JSON number, when it is one and fits an int.
std::optional<int> wholeNumber(const QJsonValue& value);

}  // namespace kh::client::json_fields
