/*
 * Turns a subscription body into servers and fills the profile fields from its response headers. A
 * body that begins with "[" is first read as JSON configurations; when that builds no server, the
 * same text is read as share links, Base64-decoded first if it holds no "://". Both readers append
 * to one list and share one counter, which gives the ids. Headers are read only once a server
 * exists, so a failed body reports nothing else.
 */
#include "client/utils/subscription_parser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "client/utils/country_flags.h"
#include "client/utils/json_members.h"
#include "client/utils/text_decoding.h"

namespace kh::client {
namespace {

const QString kVmessPrefix = QStringLiteral("vmess://");

std::optional<QString> matchingPrefix(const QString& line) {
  // No listed prefix begins another, so at most one can match a line and the order does not change
  // the result. Check this when adding a scheme.
  for (const QString& prefix : shareLinkPrefixes()) {
    if (line.startsWith(prefix)) return prefix;
  }
  return std::nullopt;
}

QString serverId(const QString& subscriptionId, int n) {
  return subscriptionId + QLatin1Char('_') + QString::number(n);
}

// A JSON value as it would be written into a text: texts bare, everything else as JSON.
QString plainText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isUndefined()) return QStringLiteral("null");
  // QJsonDocument writes only arrays and objects, so the value is wrapped in an array and the
  // brackets are cut off: 443 becomes [443], and mid(1, 3) gives 443.
  const QJsonArray wrapper{value};
  const QByteArray json = QJsonDocument(wrapper).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString vmessRemark(const QString& link) {
  static const QString kFallback = QStringLiteral("VMess server");
  // Everything after the scheme is decoded, so a "#" fragment makes the decode fail and gives the
  // fallback name.
  const std::optional<QString> decoded = tryDecodeBase64(link.mid(kVmessPrefix.size()));
  if (!decoded) return kFallback;
  const QJsonDocument document = QJsonDocument::fromJson(decoded->toUtf8());
  if (!document.isObject()) return kFallback;
  const QJsonObject o = document.object();
  const QJsonValue ps = o.value(QStringLiteral("ps"));
  if (ps.isString() && !ps.toString().trimmed().isEmpty()) return ps.toString().trimmed();
  const QJsonValue add = o.value(QStringLiteral("add"));
  if (add.isString()) {
    return QStringLiteral("VMess ") + add.toString() + QLatin1Char(':') +
           plainText(o.value(QStringLiteral("port")));
  }
  return kFallback;
}

// Servers from a JSON array of configurations. Stops at the first failure, keeping what it
// built; `n` counts the servers built.
void readJsonForm(const QString& body, const QString& subscriptionId, QList<Server>& servers,
                  int& n) {
  const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
  if (!document.isArray()) return;
  for (const QJsonValue& element : document.array()) {
    if (!element.isObject()) continue;
    const QJsonObject config = element.toObject();
    const QJsonValue outbounds = memberIgnoringCase(config, QStringLiteral("outbounds"));
    // Elements without a non-empty outbounds array are passed over before the counter moves, so
    // ids stay consecutive.
    if (!outbounds.isArray() || outbounds.toArray().isEmpty()) continue;
    const QJsonValue remarks = config.value(QStringLiteral("remarks"));
    const QString remark = remarks.isString() ? remarks.toString().trimmed() : QString();
    Server server;
    server.id = serverId(subscriptionId, n);
    ++n;
    // n has already moved on, so the default name counts from 1 while the id counts from 0: the
    // first server of subscription "s" is s_0 and "Server 1".
    server.displayName = remark.isEmpty() ? QStringLiteral("Server ") + QString::number(n) : remark;
    server.flagCode = extractLeadingCountryCode(remark).value_or(QString());
    server.pingMs = Server::kNotMeasured;
    server.subscriptionId = subscriptionId;
    // The whole object is stored, not only its outbounds, so routing and DNS settings survive. The
    // text starts with "{", which isSupportedConfig requires.
    server.config = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
    servers.append(std::move(server));
  }
}

// Servers from share links, one per line.
void readLineForm(const QString& body, const QString& subscriptionId, QList<Server>& servers,
                  int& n) {
  QString text = body;
  // A document with no scheme separator anywhere may be Base64 of the links; one with a
  // separator is taken as it stands, however much of it looks like Base64.
  if (!body.contains(QLatin1String("://"))) {
    // A failed decode leaves the text as it was. Having no "://", its lines then match no prefix,
    // and the caller reports that no server was found.
    if (std::optional<QString> decoded = tryDecodeBase64(body)) text = *decoded;
  }
  for (QString line : text.split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    line = line.trimmed();
    if (!matchingPrefix(line)) continue;
    Server server;
    server.id = serverId(subscriptionId, n);
    ++n;
    server.displayName = shareLinkRemark(line);
    server.flagCode = extractLeadingCountryCode(server.displayName).value_or(QString());
    server.pingMs = Server::kNotMeasured;
    server.subscriptionId = subscriptionId;
    server.config = line;
    servers.append(std::move(server));
  }
}

std::optional<QString> header(const SubscriptionHeaders& headers, const char* name) {
  const auto it = headers.constFind(QString::fromLatin1(name));
  if (it == headers.constEnd()) return std::nullopt;
  return it.value();
}

}  // namespace

const QStringList& shareLinkPrefixes() {
  static const QStringList prefixes{
      QStringLiteral("vless://"), QStringLiteral("vmess://"),  QStringLiteral("socks://"),
      QStringLiteral("ss://"),    QStringLiteral("trojan://"), QStringLiteral("hysteria2://"),
      QStringLiteral("hy2://"),
  };
  return prefixes;
}

bool isSupportedConfig(const QString& config) {
  return config.startsWith(QLatin1Char('{')) || matchingPrefix(config).has_value();
}

QString shareLinkRemark(const QString& link) {
  if (link.startsWith(kVmessPrefix)) return vmessRemark(link);
  const qsizetype hash = link.indexOf(QLatin1Char('#'));
  if (hash < 0 || hash + 1 == link.size()) return link;
  // QUrl serves only as a check, for instance of a port that is not a number. The name is cut from
  // the raw link, so percentDecodeUtf8 alone decides how escapes are read.
  if (!QUrl(link, QUrl::TolerantMode).isValid()) return link;
  // A fragment whose escapes do not decode to text cannot name the server.
  return percentDecodeUtf8(link.mid(hash + 1)).value_or(link);
}

bool isRoutedJsonConfig(const QString& config) {
  const QString trimmed = config.trimmed();
  if (!trimmed.startsWith(QLatin1Char('{'))) return false;
  const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
  if (!document.isObject()) return false;
  const QJsonValue routing = memberIgnoringCase(document.object(), QStringLiteral("routing"));
  if (!routing.isObject()) return false;
  const QJsonValue balancers = memberIgnoringCase(routing.toObject(), QStringLiteral("balancers"));
  return balancers.isArray() && !balancers.toArray().isEmpty();
}

Result<ParsedSubscription> parseSubscriptionBody(const QString& body,
                                                 const QString& subscriptionId,
                                                 const SubscriptionHeaders& headers) {
  ParsedSubscription parsed;
  int n = 0;
  // Only the very first character is looked at, so a body with white space before "[" goes
  // straight to the line reader.
  if (body.startsWith(QLatin1Char('['))) readJsonForm(body, subscriptionId, parsed.servers, n);
  // The counter moves only when a server is appended, so an empty list means n is still 0 and the
  // line form numbers from 0 too.
  if (parsed.servers.isEmpty()) readLineForm(body, subscriptionId, parsed.servers, n);
  if (parsed.servers.isEmpty()) return ClientError{QString::fromLatin1(kNoServersFound)};

  parsed.profileTitle = decodeSubscriptionHeaderText(header(headers, "profile-title"));
  parsed.announce = decodeSubscriptionHeaderText(header(headers, "announce"));
  parsed.supportUrl = header(headers, "support-url");
  parsed.webPageUrl = header(headers, "profile-web-page-url");
  // An absent header becomes an empty text, which parseDecimalInt refuses like a malformed number,
  // so both end as no interval.
  parsed.updateIntervalHours =
      parseDecimalInt(header(headers, "profile-update-interval").value_or(QString()));
  parsed.expiry = formatSubscriptionExpiry(header(headers, "subscription-userinfo"));
  return parsed;
}

}  // namespace kh::client
