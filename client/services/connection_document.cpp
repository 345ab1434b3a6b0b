/*
 * Recognises and parses a JSON configuration and builds from it the document for one connection
 * attempt. buildConnectionDocument edits a copy: it drops unused members, ensures a dns and a
 * freedom outbound, puts the client's routing rules ahead of the document's, adds a dns section if
 * there is none and sets a single tun inbound. A section of the wrong type ends the build with an
 * error naming it.
 */
#include "client/services/connection_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <array>

#include "client/engine/route_binding.h"
#include "client/services/dns_auto_switch.h"
#include "client/services/dns_settings.h"
#include "client/utils/json_members.h"

namespace kh::client {
namespace {

// Top-level members of a remote document that the client never uses and drops: the core's
// control API, its statistics and its metrics endpoint.
constexpr std::array<const char*, 3> kUnusedTopLevelMembers = {"api", "metrics", "stats"};

ClientError WrongType(const QString& member, const char* wanted) {
  return ClientError{QStringLiteral("\"%1\" is not %2").arg(member, QLatin1String(wanted))};
}

bool HasOutboundWithProtocol(const QJsonArray& outbounds, const QString& protocol) {
  for (const QJsonValue& outbound : outbounds) {
    // An entry that is not an object becomes an empty one here and matches nothing. The protocol's
    // value, unlike its member name, is compared with case.
    if (memberIgnoringCase(outbound.toObject(), QStringLiteral("protocol")).toString() ==
        protocol)
      return true;
  }
  return false;
}

// Removes every case spelling of `key` from `object`, noting each under `path`.
void DropMember(QJsonObject& object, const QString& key, const QString& path,
                QStringList& dropped) {
  // erase returns the following position, so the iterator advances only when nothing was removed;
  // otherwise a member would be skipped. The note keeps the spelling found in the document.
  for (auto it = object.begin(); it != object.end();) {
    if (it.key().compare(key, Qt::CaseInsensitive) == 0) {
      dropped.append(path + it.key());
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Looks only at the first character that is not blank, so true does not mean that the text parses.
bool isJsonConfig(const QString& config) { return config.trimmed().startsWith(u'{'); }

Result<QJsonObject> parseJsonConfig(const QString& config) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(config.trimmed().toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) return ClientError{error.errorString()};
  // A top-level array is valid JSON and passes the parse check, so it has to be refused here.
  if (!document.isObject()) return ClientError{QStringLiteral("the configuration is not a JSON object")};
  return document.object();
}

Result<ConnectionDocument> buildConnectionDocument(const QJsonObject& base,
                                                   const QList<DnsServerEntry>& dnsEntries,
                                                   int dnsAttempt) {
  ConnectionDocument result;
  // Qt's JSON values copy on write, so the caller's base stays unchanged and can be used again
  // with another dnsAttempt.
  QJsonObject document = base;
  for (const char* member : kUnusedTopLevelMembers) {
    DropMember(document, QLatin1String(member), QString(), result.droppedMembers);
  }

  const QJsonValue outboundsValue = takeMemberIgnoringCase(document, QStringLiteral("outbounds"));
  // An absent member is accepted and becomes an empty array. An explicit null counts as present
  // and is refused.
  if (!outboundsValue.isUndefined() && !outboundsValue.isArray())
    return WrongType(QStringLiteral("outbounds"), "an array");
  QJsonArray outbounds = outboundsValue.toArray();
  const bool hasDns = HasOutboundWithProtocol(outbounds, QStringLiteral("dns"));
  const bool hasFreedom = HasOutboundWithProtocol(outbounds, QStringLiteral("freedom"));
  if (!hasDns) {
    // Appended at the end, so the document's own outbounds keep their positions.
    outbounds.append(QJsonObject{{"protocol", "dns"}, {"tag", kDnsOutboundTag}});
  }
  if (!hasFreedom) {
    outbounds.append(QJsonObject{{"protocol", "freedom"}, {"tag", kDirectOutboundTag}});
  }

  const QJsonValue routingValue = takeMemberIgnoringCase(document, QStringLiteral("routing"));
  if (!routingValue.isUndefined() && !routingValue.isObject())
    return WrongType(QStringLiteral("routing"), "an object");
  QJsonObject routing = routingValue.toObject();
  const QJsonValue rulesValue = takeMemberIgnoringCase(routing, QStringLiteral("rules"));
  if (!rulesValue.isUndefined() && !rulesValue.isArray())
    return WrongType(QStringLiteral("routing.rules"), "an array");

  // Rule order matters where the first match decides: port 53 stands first, so a query to one of
  // the DNS servers goes to the dns outbound, and only other traffic to that server goes direct.
  QJsonArray rules;
  rules.append(QJsonObject{{"type", "field"},
                           {"port", "53"},
                           {"network", "tcp,udp"},
                           {"outboundTag", kDnsOutboundTag}});
  QJsonArray dnsAddresses;
  for (const QString& ip : enabledDnsServerIps(dnsEntries)) {
    // A colon marks an IPv6 address. Either prefix length covers exactly the one address.
    dnsAddresses.append(ip + (ip.contains(u':') ? QStringLiteral("/128") : QStringLiteral("/32")));
  }
  // With no enabled server the rule is left out altogether, so no rule with an empty address list
  // is written.
  if (!dnsAddresses.isEmpty()) {
    rules.append(QJsonObject{{"type", "field"}, {"ip", dnsAddresses}, {"outboundTag", kDirectOutboundTag}});
  }
  const QJsonArray baseRules = rulesValue.toArray();
  for (qsizetype i = 0; i < baseRules.size(); ++i) {
    // An entry that is not an object is passed on in its place and is not an error here.
    if (!baseRules[i].isObject()) {
      rules.append(baseRules[i]);
      continue;
    }
    QJsonObject rule = baseRules[i].toObject();
    // The index counts the document's own rules, so a note matches the source: its first rule is
    // routing.rules[0], even though client rules precede it in the result.
    DropMember(rule, QStringLiteral("webhook"), QStringLiteral("routing.rules[%1].").arg(i),
               result.droppedMembers);
    rules.append(rule);
  }
  routing.insert(QStringLiteral("rules"), rules);

  // A dns section in the document wins, under any case spelling. The attempt number then has no
  // effect, since it only orders the servers of the section built here.
  if (memberIgnoringCase(document, QStringLiteral("dns")).isUndefined()) {
    const QStringList servers = dns_auto_switch::dnsServerOrderForAttempt(
        enabledDnsServerStrings(dnsEntries), dnsAttempt);
    document.insert(QStringLiteral("dns"),
                    QJsonObject{{"servers", QJsonArray::fromStringList(servers)}});
  }
  // insert replaces only the exact spelling, so a member such as Inbounds has to be taken out
  // first. This removal is not recorded in droppedMembers.
  takeMemberIgnoringCase(document, QStringLiteral("inbounds"));
  document.insert(QStringLiteral("inbounds"),
                  QJsonArray{QJsonObject{{"port", 0},
                                         {"protocol", "tun"},
                                         {"settings", QJsonObject{{"name", QString::fromUtf16(kTunInterfaceName)},
                                                                  {"MTU", kTunMtu}}}}});
  // The arrays and objects edited above are separate values, so the changes reach the document
  // only through these inserts.
  document.insert(QStringLiteral("outbounds"), outbounds);
  document.insert(QStringLiteral("routing"), routing);
  result.document = std::move(document);
  return result;
}

}  // namespace kh::client
