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

}  // namespace kh::client
