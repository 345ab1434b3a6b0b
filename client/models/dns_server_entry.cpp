/*
 * Converts DNS server entries to and from JSON and supplies the built-in list. Reading is all or
 * nothing: one unusable field rejects the whole entry, so callers get a complete entry or none.
 * Protocols are stored by enumerator name, while the label is a separate form for display.
 */
#include "client/models/dns_server_entry.h"

#include "client/models/json_fields.h"

namespace kh::client {

QString dnsProtocolLabel(DnsProtocol protocol) {
  switch (protocol) {
    case DnsProtocol::udp:
      return QStringLiteral("UDP");
    case DnsProtocol::dot:
      return QStringLiteral("DoT");
    case DnsProtocol::doh:
      return QStringLiteral("DoH");
  }
  // Reached only by a value outside the enumeration, which gets an empty label.
  return {};
}

DnsServerEntry DnsServerEntry::copyWith(bool newEnabled) const {
  DnsServerEntry copy = *this;
  copy.enabled = newEnabled;
  return copy;
}

QJsonObject DnsServerEntry::toJson() const {
  return QJsonObject{
      {QStringLiteral("id"), id},
      {QStringLiteral("label"), label},
      {QStringLiteral("protocol"), nameOf(protocol)},
      {QStringLiteral("ip"), ip},
      {QStringLiteral("host"), host ? QJsonValue(*host) : QJsonValue(QJsonValue::Null)},
      {QStringLiteral("enabled"), enabled},
      {QStringLiteral("builtin"), builtin},
  };
}

std::optional<DnsServerEntry> DnsServerEntry::fromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::nullopt;
  const QJsonObject o = json.toObject();
  using namespace json_fields;
  DnsServerEntry e;
  QString protocolName;
  // The chain stops at the first unusable field. boolOr leaves its target alone when a key is
  // absent or null, so enabled and builtin keep the defaults e was created with, true and false.
  if (!requiredString(o, QStringLiteral("id"), e.id) ||
      !requiredString(o, QStringLiteral("label"), e.label) ||
      !requiredString(o, QStringLiteral("protocol"), protocolName) ||
      !requiredString(o, QStringLiteral("ip"), e.ip) ||
      !optionalString(o, QStringLiteral("host"), e.host) ||
      !boolOr(o, QStringLiteral("enabled"), e.enabled) ||
      !boolOr(o, QStringLiteral("builtin"), e.builtin)) {
    return std::nullopt;
  }
  // Names match case-sensitively: doh is accepted, the display label DoH is not.
  const std::optional<DnsProtocol> protocol = fromName<DnsProtocol>(protocolName);
  if (!protocol) return std::nullopt;
  e.protocol = *protocol;
  return e;
}

QList<DnsServerEntry> builtinDnsServerEntries() {
  // The host stays empty, so these entries are reached by address even though they use DoH.
  const auto builtin = [](const char* id, const char* label, const char* ip) {
    return DnsServerEntry{.id = QString::fromLatin1(id),
                          .label = QString::fromLatin1(label),
                          .protocol = DnsProtocol::doh,
                          .ip = QString::fromLatin1(ip),
                          .host = std::nullopt,
                          .enabled = true,
                          .builtin = true};
  };
  return {builtin("builtin-google", "Google", "8.8.8.8"),
          builtin("builtin-cloudflare", "Cloudflare", "1.1.1.1"),
          builtin("builtin-quad9", "Quad9", "9.9.9.9")};
}

}  // namespace kh::client
