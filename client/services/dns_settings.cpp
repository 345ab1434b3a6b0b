/*
 * Turns DNS entries into server texts for the core and applies the rules for changing the entry
 * list. The functions keep no state: those that change the list take it by value, edit their copy
 * and return it, with an outcome where the change can be refused. Entries are found by id through
 * IndexOf(), which gives the first match, so ids should be unique within a list.
 */
#include "client/services/dns_settings.h"

#include <algorithm>

namespace kh::client {
namespace {

// Only "0" to "9": QChar::isDigit() would also accept digits of other scripts.
bool IsAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

bool IsHexDigit(QChar c) {
  return IsAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool IsIpv4(QStringView text) {
  int groups = 0;
  qsizetype start = 0;
  while (true) {
    qsizetype end = text.indexOf(u'.', start);
    // A length of -1 takes the rest of the text, which is the last group. For "1.2.3." that rest
    // is empty and the text is refused.
    QStringView group = text.mid(start, end < 0 ? -1 : end - start);
    // The digit and length tests come before toInt(), which would otherwise accept a sign, as in
    // "+4"; at most 999 reaches the range check.
    if (group.isEmpty() || group.size() > 3 ||
        !std::all_of(group.begin(), group.end(), IsAsciiDigit))
      return false;
    if (group.toInt() > 255) return false;
    ++groups;
    if (end < 0) break;
    start = end + 1;
  }
  return groups == 4;
}

// A host for a URL's authority: an IPv6 literal goes in brackets. A text with one colon is taken
// as "host:port" and left alone, so is a text already in brackets.
QString UrlHost(const QString& host) {
  // Two or more colons mean an IPv6 literal: "2620:fe::fe" gets brackets, while "dns.example:8853"
  // has one colon and stays.
  if (host.startsWith(u'[') || host.count(u':') < 2) return host;
  return u'[' + host + u']';
}

QString HostOrAddress(const DnsServerEntry& entry) {
  if (entry.host && !entry.host->isEmpty()) return *entry.host;
  return entry.ip;
}

qsizetype IndexOf(const QList<DnsServerEntry>& entries, const QString& id) {
  for (qsizetype i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  return -1;
}

}  // namespace

QString buildVelaDnsServerString(const DnsServerEntry& entry) {
  switch (entry.protocol) {
    case DnsProtocol::udp:
      return entry.ip;
    case DnsProtocol::doh:
      return QStringLiteral("https://") + UrlHost(HostOrAddress(entry)) +
             QStringLiteral("/dns-query");
    case DnsProtocol::dot:
      return QStringLiteral("tls://") + UrlHost(HostOrAddress(entry));
  }
  // Reached only when the value is none of the enumerators; the bare address is then the answer.
  return entry.ip;
}

QStringList enabledDnsServerStrings(const QList<DnsServerEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) {
    if (e.enabled) out.append(buildVelaDnsServerString(e));
  }
  return out;
}

QStringList enabledDnsServerIps(const QList<DnsServerEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) {
    if (e.enabled) out.append(e.ip);
  }
  return out;
}

qsizetype enabledDnsServerCount(const QList<DnsServerEntry>& entries) {
  return std::count_if(entries.begin(), entries.end(),
                       [](const DnsServerEntry& e) { return e.enabled; });
}

bool isValidIp(QStringView text) {
  if (IsIpv4(text)) return true;
  // Needed because hexadecimal digits alone, such as "abcd", would pass the character test below.
  if (!text.contains(u':')) return false;
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c == u':' || IsHexDigit(c); });
}

DnsServerFormErrors validateDnsServerForm(QStringView name, QStringView ip) {
  DnsServerFormErrors errors;
  if (name.trimmed().isEmpty()) errors.name = Text::kEnterServerName;
  const QStringView address = ip.trimmed();
  if (address.isEmpty()) {
    errors.ip = Text::kIpAddressRequired;
  } else if (!isValidIp(address)) {
    errors.ip = Text::kEnterValidIp;
  }
  return errors;
}

DnsServerEntry newCustomDnsServerEntry(const QList<DnsServerEntry>& existing, QStringView label,
                                       DnsProtocol protocol, QStringView ip, QStringView host,
                                       qint64 nowMicros) {
  // Counted up until the id is free: with "custom-42" and "custom-43" in the list, a stamp of 42
  // ends at "custom-44".
  qint64 stamp = nowMicros;
  auto id_of = [](qint64 s) { return QStringLiteral("custom-") + QString::number(s); };
  while (IndexOf(existing, id_of(stamp)) >= 0) ++stamp;
  DnsServerEntry entry;
  entry.id = id_of(stamp);
  entry.label = label.trimmed().toString();
  entry.protocol = protocol;
  entry.ip = ip.trimmed().toString();
  const QStringView h = host.trimmed();
  if (!h.isEmpty()) entry.host = h.toString();
  entry.enabled = true;
  entry.builtin = false;
  return entry;
}

QList<DnsServerEntry> withDnsServerAdded(QList<DnsServerEntry> entries, DnsServerEntry entry) {
  entries.append(std::move(entry));
  return entries;
}

bool isDnsServerSwitchLocked(const QList<DnsServerEntry>& entries, const QString& id) {
  const qsizetype i = IndexOf(entries, id);
  return i >= 0 && entries[i].enabled && enabledDnsServerCount(entries) <= 1;
}

DnsEnableResult withDnsServerEnabled(QList<DnsServerEntry> entries, const QString& id,
                                     bool enabled) {
  const qsizetype i = IndexOf(entries, id);
  if (i < 0) return {DnsEnableOutcome::notFound, std::move(entries)};
  // Turning off needs two enabled entries. The test also covers an entry that is already off, so
  // with one enabled entry that gives keepOneEnabled, not unchanged.
  if (!enabled && enabledDnsServerCount(entries) <= 1)
    return {DnsEnableOutcome::keepOneEnabled, std::move(entries)};
  if (entries[i].enabled == enabled) return {DnsEnableOutcome::unchanged, std::move(entries)};
  entries[i] = entries[i].copyWith(enabled);
  return {DnsEnableOutcome::changed, std::move(entries)};
}

DnsDeleteResult withDnsServerDeleted(QList<DnsServerEntry> entries, const QString& id) {
  const qsizetype i = IndexOf(entries, id);
  if (i < 0) return {DnsDeleteOutcome::notFound, std::move(entries)};
  if (entries[i].builtin) return {DnsDeleteOutcome::builtin, std::move(entries)};
  entries.removeAt(i);
  // Counted after the removal: deleting the only enabled entry of three leaves two disabled ones,
  // and the first of them is switched on. An emptied list has no entry to switch on.
  if (!entries.isEmpty() && enabledDnsServerCount(entries) == 0)
    entries[0] = entries[0].copyWith(true);
  return {DnsDeleteOutcome::deleted, std::move(entries)};
}

}  // namespace kh::client
