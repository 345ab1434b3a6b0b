/*
 * Turns stored texts into subscriptions, selections and settings, and writes them back through a
 * PreferenceStore. The read functions fetch each key and pass its text to a decoder; text that a
 * decoder rejects leaves an empty list or map, or the built-in DNS list. Both maps are keyed by
 * subscription id, so ids must be distinct, and loading renames repeated ones. That changes only
 * the loaded list: the store keeps its old text until writeSubscriptionState() runs.
 */
#include "client/models/stored_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "client/models/preference_keys.h"
#include "client/models/subscription_id.h"

namespace kh::client {
namespace {

// Unparsable text gives a document that is neither array nor object, and so a null value here. The
// callers' isArray() and isObject() checks turn that into their defaults.
QJsonValue parseJson(const QString& text) {
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  if (document.isArray()) return document.array();
  if (document.isObject()) return document.object();
  return {};
}

QString compact(const QJsonArray& array) {
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Gives `subscription` the id `newId`, with its servers' ids and back-references to match.
Subscription renamed(const Subscription& subscription, const QString& newId) {
  Subscription copy = subscription;
  copy.id = newId;
  // The underscore belongs to the prefix: without it "sub_1" would also match the start of
  // "sub_12_0".
  const QString oldPrefix = subscription.id + QLatin1Char('_');
  for (qsizetype i = 0; i < copy.servers.size(); ++i) {
    Server& server = copy.servers[i];
    // Renaming "sub_5" to "sub_7" turns "sub_5_0" into "sub_7_0". A server id without the old
    // prefix gets the server's index instead.
    server.id = server.id.startsWith(oldPrefix)
                    ? newId + QLatin1Char('_') + server.id.mid(oldPrefix.size())
                    : newId + QLatin1Char('_') + QString::number(i);
    server.subscriptionId = newId;
  }
  return copy;
}

}  // namespace

QList<Subscription> decodeStoredSubscriptions(const QString& text) {
  const QJsonValue json = parseJson(text);
  if (!json.isArray()) return {};
  QList<Subscription> subscriptions;
  // Holds the ids of the whole list before the first rename, so a new id cannot clash with a later
  // subscription: of sub_5, sub_5, sub_6 the second becomes sub_7.
  QSet<QString> ids;
  for (const QJsonValue& element : json.toArray()) {
    if (std::optional<Subscription> s = Subscription::fromJson(element)) {
      subscriptions.append(std::move(*s));
      // s has been moved from, so the id is read from the list.
      ids.insert(subscriptions.back().id);
    }
  }
  // Stored lists written before ids were unique may repeat one: the later ones are renamed.
  QSet<QString> seen;
  for (Subscription& s : subscriptions) {
    if (!seen.contains(s.id)) {
      seen.insert(s.id);
      continue;
    }
    // An id without a readable number starts the search at 0, so a second "custom" becomes
    // "sub_0".
    const QString newId = firstFreeSubscriptionId(subscriptionIdMillis(s.id).value_or(0), ids);
    // Recorded in both sets, so a third holder of the same id gets yet another one.
    ids.insert(newId);
    seen.insert(newId);
    s = renamed(s, newId);
  }
  return subscriptions;
}

QMap<QString, std::optional<QString>> decodeSelectedServers(const QString& text) {
  const QJsonValue json = parseJson(text);
  if (!json.isObject()) return {};
  QMap<QString, std::optional<QString>> map;
  // The iterators need an object that outlives the loop, not a temporary from toObject().
  const QJsonObject object = json.toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isNull()) {
      map.insert(it.key(), std::nullopt);
    } else if (it.value().isString()) {
      map.insert(it.key(), it.value().toString());
    } else {
      // One value of another type drops the pairs already read as well.
      return {};
    }
  }
  return map;
}

QMap<QString, ServerSelectionMode> decodeSelectionModes(const QString& text) {
  const QJsonValue json = parseJson(text);
  if (!json.isObject()) return {};
  QMap<QString, ServerSelectionMode> map;
  const QJsonObject object = json.toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // toString() gives an empty text for a value that is not text, so such a value also ends as
    // fastest and its key stays in the map.
    map.insert(it.key(), fromName<ServerSelectionMode>(it.value().toString())
                             .value_or(ServerSelectionMode::fastest));
  }
  return map;
}

std::optional<QList<DnsServerEntry>> decodeDnsServerEntries(const QString& text) {
  const QJsonValue json = parseJson(text);
  if (!json.isArray()) return std::nullopt;
  QList<DnsServerEntry> entries;
  for (const QJsonValue& element : json.toArray()) {
    std::optional<DnsServerEntry> entry = DnsServerEntry::fromJson(element);
    if (!entry) return std::nullopt;
    entries.append(std::move(*entry));
  }
  // An empty list would leave the tunnel without any name server.
  if (entries.isEmpty()) return std::nullopt;
  return entries;
}

StoredSubscriptionState readSubscriptionState(const PreferenceStore& store) {
  using namespace prefkeys;
  StoredSubscriptionState state;
  // A missing key reads as an empty text, which the decoders treat like any other unreadable one.
  const auto text = [&store](const char* key) {
    return store.getString(QString::fromLatin1(key)).value_or(QString());
  };
  state.subscriptions = decodeStoredSubscriptions(text(kSubscriptions));
  state.activeId = store.getString(QString::fromLatin1(kActiveId));
  state.selectedServerBySub = decodeSelectedServers(text(kSelectedServerBySub));
  state.selectionModeBySub = decodeSelectionModes(text(kSelectionModeBySub));
  const std::optional<qint64> hours =
      store.getInt(QString::fromLatin1(kGlobalUpdateIntervalHours));
  // The limits are tested before the cast: 3000000000 does not fit a 32-bit int, so the default of
  // 24 would stay.
  if (hours && *hours >= std::numeric_limits<int>::min() &&
      *hours <= std::numeric_limits<int>::max()) {
    state.globalUpdateIntervalHours = static_cast<int>(*hours);
  }
  return state;
}

StoredVpnSettings readVpnSettings(const PreferenceStore& store) {
  using namespace prefkeys;
  StoredVpnSettings settings;
  settings.killSwitchEnabled =
      store.getBool(QString::fromLatin1(kKillSwitchEnabled)).value_or(false);
  settings.dnsAutoSwitchEnabled =
      store.getBool(QString::fromLatin1(kDnsAutoSwitchEnabled)).value_or(true);
  if (const std::optional<QString> text = store.getString(QString::fromLatin1(kDnsServerEntries))) {
    // dnsServerEntries already holds the built-in list from its initialiser and is replaced only
    // by a list that decoded in full.
    if (std::optional<QList<DnsServerEntry>> entries = decodeDnsServerEntries(*text)) {
      settings.dnsServerEntries = std::move(*entries);
    }
  }
  return settings;
}

StoreResult writeSubscriptionState(PreferenceStore& store, const StoredSubscriptionState& state) {
  using namespace prefkeys;
  QJsonArray subscriptions;
  for (const Subscription& s : state.subscriptions) subscriptions.append(s.toJson());
  QJsonObject selected;
  for (auto it = state.selectedServerBySub.begin(); it != state.selectedServerBySub.end(); ++it) {
    selected.insert(it.key(), it.value() ? QJsonValue(*it.value()) : QJsonValue(QJsonValue::Null));
  }
  QJsonObject modes;
  for (auto it = state.selectionModeBySub.begin(); it != state.selectionModeBySub.end(); ++it) {
    modes.insert(it.key(), nameOf(it.value()));
  }
  // Each value is JSON packed into a text, the form that the decoders take.
  QJsonObject values{
      {QString::fromLatin1(kSubscriptions), compact(subscriptions)},
      {QString::fromLatin1(kSelectedServerBySub), compact(selected)},
      {QString::fromLatin1(kSelectionModeBySub), compact(modes)},
  };
  QStringList removals;
  if (state.activeId) {
    values.insert(QString::fromLatin1(kActiveId), *state.activeId);
  } else {
    removals.append(QString::fromLatin1(kActiveId));
  }
  return store.write(values, removals);
}

StoreResult writeGlobalUpdateIntervalHours(PreferenceStore& store, int hours) {
  return store.setInt(QString::fromLatin1(prefkeys::kGlobalUpdateIntervalHours), hours);
}

StoreResult writeDnsServerEntries(PreferenceStore& store, const QList<DnsServerEntry>& entries) {
  QJsonArray array;
  for (const DnsServerEntry& entry : entries) array.append(entry.toJson());
  // An empty list is stored as "[]", which readVpnSettings() answers with the built-in list.
  return store.setString(QString::fromLatin1(prefkeys::kDnsServerEntries), compact(array));
}

}  // namespace kh::client
