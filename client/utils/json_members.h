// Member lookup in proxy configuration documents. The core reads its documents' keys without
// regard to case, so a configuration that says "Outbounds" works; the client reads such
// documents the same way, or it would reject configurations that the core accepts.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kh::client {

// The member named `key` exactly, else the first member whose name equals `key` without regard
// to ASCII case, else undefined.
QJsonValue memberIgnoringCase(const QJsonObject& object, const QString& key);

// The name of the member that memberIgnoringCase finds, or empty when there is none.
QString memberNameIgnoringCase(const QJsonObject& object, const QString& key);

// Removes every member named `key` in any ASCII case, so that a member the client sets next is
// the only one the core can read.
void removeMembersIgnoringCase(QJsonObject& object, const QString& key);

// What memberIgnoringCase() reads, with every spelling of `key` removed from `object`, so that a
// member written back under `key` is the only one the core sees.
QJsonValue takeMemberIgnoringCase(QJsonObject& object, const QString& key);

}  // namespace kh::client
