// DnsServerEntry: one DNS server of the DNS settings, and the built-in list used when nothing
// usable is stored.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

#include "client/models/enums.h"

namespace kh::client {

struct DnsServerEntry {
  // Unique; the built-in entries are "builtin-google", "builtin-cloudflare", "builtin-quad9".
  QString id{};
  QString label{};
  DnsProtocol protocol = DnsProtocol::doh;
  // IPv4 or IPv6 address of the server.
  QString ip{};
  // Name used for DoT and DoH instead of the address, when present.
  std::optional<QString> host{};
  // Only enabled entries are used.
  bool enabled = true;
  // The built-in entries cannot be deleted.
  bool builtin = false;

  // A copy with only `enabled` replaced.
  DnsServerEntry copyWith(bool newEnabled) const;

  // Every field under its own name; protocol by its name, an absent host as null.
  QJsonObject toJson() const;
  // Absent when id, label, protocol or ip is missing, the protocol is not "udp", "dot" or
  // "doh", or a field has the wrong type. enabled defaults to true, builtin to false.
  static std::optional<DnsServerEntry> fromJson(const QJsonValue& json);

  bool operator==(const DnsServerEntry&) const = default;
};

// Google, Cloudflare and Quad9 over DoH, all enabled, in this order.
QList<DnsServerEntry> builtinDnsServerEntries();

}  // namespace kh::client
