/*
 * Layers typed access over two virtual calls: the getters check the kind of what value() returns,
 * and the setters and remove() each become a single write(). The in-memory store at the end
 * implements write() without a file.
 */
#include "client/models/preference_store.h"

#include <QJsonArray>

#include <cmath>

namespace kh::client {

std::optional<QString> PreferenceStore::getString(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<bool> PreferenceStore::getBool(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

// JSON numbers arrive as doubles, so 24 is returned while 2.5 is absent, not rounded.
std::optional<qint64> PreferenceStore::getInt(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // Whole numbers only, within the range a double holds exactly.
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740992.0) {
    return std::nullopt;
  }
  return static_cast<qint64>(d);
}

std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isArray()) return std::nullopt;
  QStringList list;
  for (const QJsonValue& item : v.toArray()) {
    // One item of another kind makes the whole list absent: ["a", 1] does not yield a partial
    // ["a"].
    if (!item.isString()) return std::nullopt;
    list.append(item.toString());
  }
  return list;
}

StoreResult PreferenceStore::setString(const QString& key, const QString& value) {
  return write(QJsonObject{{key, value}});
}

StoreResult PreferenceStore::setBool(const QString& key, bool value) {
  return write(QJsonObject{{key, value}});
}

StoreResult PreferenceStore::setInt(const QString& key, qint64 value) {
  return write(QJsonObject{{key, value}});
}

StoreResult PreferenceStore::setStringList(const QString& key, const QStringList& value) {
  return write(QJsonObject{{key, QJsonArray::fromStringList(value)}});
}

// Removing an absent key is still a write.
StoreResult PreferenceStore::remove(const QString& key) { return write({}, {key}); }

StoreResult InMemoryPreferenceStore::write(const QJsonObject& values,
                                           const QStringList& removals) {
  ++write_count_;
  for (auto it = values.begin(); it != values.end(); ++it) values_.insert(it.key(), it.value());
  for (const QString& key : removals) values_.remove(key);
  // Checked only after the values have changed, so a failed write still reads back as written, as
  // with the file store.
  if (failure_) return StoreResult::failure(*failure_);
  return {};
}

}  // namespace kh::client
