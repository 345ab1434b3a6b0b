// The DNS settings: how a DnsServerEntry becomes a server of the core's "dns" "servers" list,
// which entries count, the validation of the add form, and the rules for adding, enabling,
// disabling and deleting entries. The list itself is held and stored by the connection service;
// these functions take it and give the changed list back, so the screen and the service apply the
// same rules.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

#include "client/l10n/app_localizations.h"
#include "client/models/dns_server_entry.h"

namespace kh::client {

// The core's server text of an entry:
//   udp  the address as it stands ("9.9.9.9", "2001:db8::1"), on port 53;
//   doh  "https://" + (host, else address) + "/dns-query";
//   dot  "tls://" + (host, else address), on port 853: DNS over TLS, the certificate verified
//        against the system's roots for the host, else the address.
// An IPv6 address inside a URL is written in brackets ("https://[2001:db8::1]/dns-query"), as
// URLs require; without them the text would name host "2001" and a port of "db8::1".
QString buildVelaDnsServerString(const DnsServerEntry& entry);

// The server texts of the enabled entries, in list order.
QStringList enabledDnsServerStrings(const QList<DnsServerEntry>& entries);

// The addresses of the enabled entries, in list order: the connection document routes them to the
// direct outbound so that the DNS servers are reached outside the tunnel.
QStringList enabledDnsServerIps(const QList<DnsServerEntry>& entries);

qsizetype enabledDnsServerCount(const QList<DnsServerEntry>& entries);

// The address check of the add form: four dot-separated groups of one to three decimal digits,
// each at most 255; otherwise, when the text contains ":", hexadecimal digits and colons only.
// The IPv6 branch checks the characters, not the structure ("::::" passes).
bool isValidIp(QStringView text);

// Errors of the add form per field, as text ids; none when the form is valid. The name must not
// be blank; the address must not be blank and must pass isValidIp once trimmed.
struct DnsServerFormErrors {
  std::optional<Text> name;
  std::optional<Text> ip;
  bool valid() const { return !name && !ip; }
};
DnsServerFormErrors validateDnsServerForm(QStringView name, QStringView ip);

// The protocol the add form starts with.
inline constexpr DnsProtocol kDefaultNewDnsServerProtocol = DnsProtocol::doh;

// A new entry of the add form: "custom-" + the time in microseconds since the epoch as its id
// (counted on past ids already in `existing`, so two entries made in the same microsecond never
// share one), the texts trimmed, an empty host absent, enabled, not built in.
DnsServerEntry newCustomDnsServerEntry(const QList<DnsServerEntry>& existing, QStringView label,
                                       DnsProtocol protocol, QStringView ip, QStringView host,
                                       qint64 nowMicros);

// Appends the entry at the end.
QList<DnsServerEntry> withDnsServerAdded(QList<DnsServerEntry> entries, DnsServerEntry entry);

// True for the switch of the only enabled entry, which the screen shows disabled.
bool isDnsServerSwitchLocked(const QList<DnsServerEntry>& entries, const QString& id);

enum class DnsEnableOutcome {
  changed,         // the entry was replaced in place by a copy with the new value
  unchanged,       // the entry already had that value
  keepOneEnabled,  // refused: at most one entry is enabled, so none may be turned off
  notFound,
};
struct DnsEnableResult {
  DnsEnableOutcome outcome;
  QList<DnsServerEntry> entries;
};
DnsEnableResult withDnsServerEnabled(QList<DnsServerEntry> entries, const QString& id,
                                     bool enabled);

enum class DnsDeleteOutcome { deleted, builtin, notFound };
struct DnsDeleteResult {
  DnsDeleteOutcome outcome;
  QList<DnsServerEntry> entries;
};
// Removes an entry that is not built in. When entries remain and none of them is enabled, the
// first one is enabled, so the tunnel always has a DNS server.
DnsDeleteResult withDnsServerDeleted(QList<DnsServerEntry> entries, const QString& id);

}  // namespace kh::client
