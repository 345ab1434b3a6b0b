/*
 * Finds, names and removes JSON members without regard to the case of their keys. The lookups
 * prefer the exact spelling and fall back to a scan. takeMemberIgnoringCase reads before it
 * removes, since afterwards no spelling is left to read.
 */
#include "client/utils/json_members.h"

namespace kh::client {

QJsonValue memberIgnoringCase(const QJsonObject& object, const QString& key) {
  const auto exact = object.constFind(key);
  if (exact != object.constEnd()) return exact.value();
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    if (it.key().compare(key, Qt::CaseInsensitive) == 0) return it.value();
  }
  return QJsonValue(QJsonValue::Undefined);
}

QString memberNameIgnoringCase(const QJsonObject& object, const QString& key) {
  if (object.contains(key)) return key;
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    if (it.key().compare(key, Qt::CaseInsensitive) == 0) return it.key();
  }
  return {};
}

void removeMembersIgnoringCase(QJsonObject& object, const QString& key) {
  for (auto it = object.begin(); it != object.end();) {
    if (it.key().compare(key, Qt::CaseInsensitive) == 0) {
      // erase returns the iterator after the removed member, so only the other branch advances,
      // and several spellings can go in one pass.
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

QJsonValue takeMemberIgnoringCase(QJsonObject& object, const QString& key) {
  const QJsonValue value = memberIgnoringCase(object, key);
  removeMembersIgnoringCase(object, key);
  return value;
}

}  // namespace kh::client
