// The document that the daemon starts the core from, built from a server's configuration: a
// complete configuration object as the subscription gave it, or the outbounds converted from a
// share link. The client adds what its tunnel needs (the TUN inbound, the DNS outbound, the
// direct outbound, the rules that keep DNS working) and leaves everything else as it stands,
// except the members it never uses, which a remote document must not be able to switch on in a
// root daemon: the control API, statistics, metrics and the routing rules' webhooks.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "client/models/dns_server_entry.h"
#include "client/utils/result.h"

namespace kh::client {

// The TUN inbound's device is the engine's kTunInterfaceName (route_binding.h), "vela0".
inline constexpr int kTunMtu = 1500;
inline constexpr char kDnsOutboundTag[] = "dns-out";
inline constexpr char kDirectOutboundTag[] = "direct";

// Whether a server's `config` is a complete configuration (its trimmed text starts with "{");
// otherwise it is a share link, which the engine converts into outbounds.
bool isJsonConfig(const QString& config);
// The JSON object of a complete configuration; fails with the JSON reader's message, or when
// the text holds another kind of JSON value.
Result<QJsonObject> parseJsonConfig(const QString& config);

struct ConnectionDocument {
  QJsonObject document;
  // What was left out of the base, as written there: "api", "Stats", "routing.rules[2].webhook".
  QStringList droppedMembers;
};

// The document for one attempt. Members are found without regard to case, as the core reads
// them, and written back under their usual names only, so that no second spelling of a member
// the client sets ("Inbounds", "DNS") reaches the core beside it:
//   "dns"       the base's own when it has one; otherwise {"servers": the enabled entries as core
//               server texts, rotated by `dnsAttempt`};
//   "outbounds" the base's, then "dns-out" unless an outbound has protocol "dns", then "direct"
//               unless one has protocol "freedom";
//   "routing"   the base's members, with "rules" = the port-53 rule to "dns-out", the rule that
//               sends the enabled DNS servers' addresses to "direct" (left out when no entry is
//               enabled: a rule without addresses would match everything), the base's rules;
//   "inbounds"  exactly the TUN inbound "vela0" with MTU 1500.
// Fails when "outbounds", "routing" or its "rules" has the wrong JSON type.
Result<ConnectionDocument> buildConnectionDocument(const QJsonObject& base,
                                                   const QList<DnsServerEntry>& dnsEntries,
                                                   int dnsAttempt);

}  // namespace kh::client
