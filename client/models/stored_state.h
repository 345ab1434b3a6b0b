// The stored state of the subscription provider and the connection service: how it is read
// at start and written after a change. Reading never fails; whatever cannot be decoded takes
// that key's default, so no stored value can keep the application from starting.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

#include "client/models/dns_server_entry.h"
#include "client/models/enums.h"
#include "client/models/preference_store.h"
#include "client/models/subscription.h"

namespace kh::client {

struct StoredSubscriptionState {
  QList<Subscription> subscriptions;
  // As stored, even when no subscription has this id.
  std::optional<QString> activeId;
  // Subscription id -> selected server id, or absent when the selection was cleared.
  QMap<QString, std::optional<QString>> selectedServerBySub;
  QMap<QString, ServerSelectionMode> selectionModeBySub;
  int globalUpdateIntervalHours = 24;
};

struct StoredVpnSettings {
  bool killSwitchEnabled = false;
  bool dnsAutoSwitchEnabled = true;
  QList<DnsServerEntry> dnsServerEntries = builtinDnsServerEntries();
};

// Subscriptions from their stored JSON array text. An element that cannot be read is skipped
// and the elements after it are kept; a text that is not a JSON array gives none. A
// subscription whose id repeats an earlier one gets a fresh "sub_" id (with its servers' ids),
// so that removing one never removes the other.
QList<Subscription> decodeStoredSubscriptions(const QString& text);
// The selected-server map: a JSON object of texts or nulls; anything else gives an empty map.
QMap<QString, std::optional<QString>> decodeSelectedServers(const QString& text);
// The selection-mode map: an unknown mode name reads as `fastest`; a text that is not a JSON
// object gives an empty map.
QMap<QString, ServerSelectionMode> decodeSelectionModes(const QString& text);
// The DNS list, or absent when the text is not a JSON array of readable entries or holds no
// entry at all; the caller then uses the built-in list.
std::optional<QList<DnsServerEntry>> decodeDnsServerEntries(const QString& text);

StoredSubscriptionState readSubscriptionState(const PreferenceStore& store);
StoredVpnSettings readVpnSettings(const PreferenceStore& store);

// Writes the subscription array, the active id (removing the key when absent) and both maps
// as one write. The global interval has its own writer.
StoreResult writeSubscriptionState(PreferenceStore& store, const StoredSubscriptionState& state);
StoreResult writeGlobalUpdateIntervalHours(PreferenceStore& store, int hours);
StoreResult writeDnsServerEntries(PreferenceStore& store, const QList<DnsServerEntry>& entries);

}  // namespace kh::client
