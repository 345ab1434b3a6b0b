// Subscription documents as providers serve them, share-link names and the routed-config test.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "client/testing/test_registry.h"
#include "client/utils/subscription_parser.h"

namespace kh::client {
namespace {

// Made to exercise Base64 fully. The text has 125 bytes, so its encoding needs one "=". One of the
// three "~" has to land on the third byte of a group, whose low six bits are 62, so "+" occurs and
// the URL-safe form differs from the standard one.
const QByteArray kLinks =
    "vless://id@de.example:443?security=tls&sni=a.example#%F0%9F%87%A9%F0%9F%87%AA%20Berlin\n"
    "trojan://pw@t.example:443?x=~~~>>>#Tr\n";

// One parsed server as "id|displayName|flagCode".
QStringList summary(const QList<Server>& servers) {
  QStringList rows;
  for (const Server& s : servers) rows.append(s.id + "|" + s.displayName + "|" + s.flagCode);
  return rows;
}

QString vmess(const char* json, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
  return "vmess://" + QString::fromLatin1(QByteArray(json).toBase64(options));
}

}  // namespace

// Qt Test runs the private slots as tests, except that a slot ending in _data supplies the rows
// for the slot named before the suffix. Those tests read the columns with QFETCH by name and type,
// so a renamed or retyped column has to change in both places. A failing check returns from the
// slot at once, which is why ok() is verified before a value is used.
class SubscriptionParserTest : public QObject {
  Q_OBJECT

 private slots:
  void bodies_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("servers");  // empty: the parse fails
    // The flag comes from the decoded fragment, so the first row has DE; "Tr" is plain letters and
    // gives no code.
    const QStringList links{QString::fromUtf8("s_0|🇩🇪 Berlin|DE"), "s_1|Tr|"};
    QTest::newRow("plain lines") << QString::fromLatin1(kLinks) << links;
    QTest::newRow("Base64, padded") << QString::fromLatin1(kLinks.toBase64()) << links;
    QTest::newRow("Base64, URL-safe and unpadded")
        << QString::fromLatin1(
               kLinks.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
        << links;
    QTest::newRow("Base64 wrapped at 76 columns")
        << QString::fromLatin1(kLinks.toBase64()).insert(76, "\r\n") << links;
    QTest::newRow("CRLF and leading spaces")
        << "  vless://a@h:1#A\r\n\r\n\tss://YWI@h:2#B  \r\n" << QStringList({"s_0|A|", "s_1|B|"});
    // Prefixes are case-sensitive, and the two skipped lines use up no number, so the only server
    // is s_0.
    QTest::newRow("scheme in upper case is skipped")
        << "VLESS://a@h:1#A\nVmess://x\nvless://b@h:1#B" << QStringList({"s_0|B|"});
    // e30 is Base64 for "{}", a VMess object with neither name nor address, hence the fallback
    // name. Without the two unknown schemes, seven servers remain, s_0 to s_6.
    QTest::newRow("every scheme, unknown skipped")
        << "vless://h#1\nvmess://e30\nsocks://h#3\nss://h#4\ntrojan://h#5\nhysteria2://h#6\n"
           "hy2://h#7\nwireguard://h#8\nhttp://h#9"
        << QStringList({"s_0|1|", "s_1|VMess server|", "s_2|3|", "s_3|4|", "s_4|5|", "s_5|6|",
                        "s_6|7|"});
    // With "://" anywhere the body is never Base64-decoded, however much of it is Base64.
    QTest::newRow("a body with :// is not decoded")
        << "vless://a@h:1#A\n" + QString::fromLatin1(kLinks.toBase64())
        << QStringList({"s_0|A|"});
    // The Base64 is well formed, but FF cannot occur in UTF-8, so the body stays as it was and
    // matches no prefix.
    QTest::newRow("Base64 of non-UTF-8 is plain lines")
        << QString::fromLatin1(QByteArray("\xff\xfevless").toBase64()) << QStringList();
    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("white space") << " \r\n " << QStringList();
    QTest::newRow("HTML error page") << "<html><body>Forbidden</body></html>" << QStringList();

    // The empty middle element takes no number, so the last one is s_1 and "Server 2", not s_2 and
    // "Server 3".
    QTest::newRow("JSON: empty outbounds in the middle")
        << R"([{"outbounds":[{"protocol":"vless"}]},{"outbounds":[]},)"
           R"({"outbounds":[{"protocol":"trojan"}]}])"
        << QStringList({"s_0|Server 1|", "s_1|Server 2|"});
    // One empty object in outbounds is enough to count. A numeric or empty remark gives the
    // numbered name, and the flag is read from the trimmed remark.
    QTest::newRow("JSON: elements without outbounds are skipped")
        << QString::fromUtf8(
               R"([7,"x",{"remarks":"none"},{"remarks":" 🇳🇱 Amsterdam ","outbounds":[{}]},)"
               R"({"remarks":5,"outbounds":[{}]},{"remarks":"","outbounds":[{}]}])")
        << QStringList({QString::fromUtf8("s_0|🇳🇱 Amsterdam|NL"), "s_1|Server 2|",
                        "s_2|Server 3|"});
    QTest::newRow("JSON: keys in another case, as the core reads them")
        << R"([{"Outbounds":[{"protocol":"freedom"}],"remarks":"Mixed"}])"
        << QStringList({"s_0|Mixed|"});
    // The JSON parse fails, so the line reader gets the same text; its first line matches no
    // prefix and the second becomes s_0.
    QTest::newRow("JSON: broken array falls through to lines")
        << "[{\"outbounds\":\nvless://a@h:1#A" << QStringList({"s_0|A|"});
    QTest::newRow("JSON: no usable element, no links")
        << R"([{"outbounds":[]},{"remarks":"x"}])" << QStringList();
    QTest::newRow("JSON: an object is not the JSON form")
        << R"({"outbounds":[{}]})" << QStringList();
  }
  void bodies() {
    QFETCH(QString, body);
    QFETCH(QStringList, servers);
    const Result<ParsedSubscription> parsed = parseSubscriptionBody(body, "s");
    QCOMPARE(parsed.ok(), !servers.isEmpty());
    if (!parsed) {
      // The message is spelt out, so a change to kNoServersFound fails here.
      QCOMPARE(parsed.errorMessage(), QStringLiteral("No servers found in this subscription"));
      return;
    }
    QCOMPARE(summary(parsed->servers), servers);
    for (const Server& s : parsed->servers) {
      QCOMPARE(s.subscriptionId, QStringLiteral("s"));
      QCOMPARE(s.pingMs, -1);
    }
  }

  // A line's config is the trimmed link; a JSON server's config is its whole object.
  void configsAreKept() {
    const Result<ParsedSubscription> lines =
        parseSubscriptionBody("  trojan://pw@h:443#T \r\n", "sub_9");
    QVERIFY(lines.ok());
    QCOMPARE(lines->servers[0].config, QStringLiteral("trojan://pw@h:443#T"));
    QCOMPARE(lines->servers[0].id, QStringLiteral("sub_9_0"));

    const QString element =
        R"({"remarks":"R","outbounds":[{"protocol":"vless","tag":"proxy"}],)"
        R"("routing":{"rules":[]},"dns":{"servers":["1.1.1.1"]}})";
    const Result<ParsedSubscription> json = parseSubscriptionBody("[" + element + "]", "sub_9");
    QVERIFY(json.ok());
    const QJsonDocument stored = QJsonDocument::fromJson(json->servers[0].config.toUtf8());
    // Compared as parsed objects because the serialiser may order members differently from the
    // input.
    QCOMPARE(stored.object(), QJsonDocument::fromJson(element.toUtf8()).object());
    // No value in the element contains a space, so one found here could only be formatting.
    QVERIFY(!json->servers[0].config.contains(' '));  // compact
  }

  void headers_data() {
    QTest::addColumn<SubscriptionHeaders>("headers");
    QTest::addColumn<ParsedSubscription>("expected");  // servers not compared
    QTest::newRow("none") << SubscriptionHeaders() << ParsedSubscription();
    QTest::newRow("all")
        << SubscriptionHeaders{
               {"profile-title", "base64:" + QString::fromLatin1(QByteArray("Мой VPN").toBase64())},
               {"announce", "Maintenance at 03:00"},
               {"support-url", "https://t.me/support"},
               {"profile-web-page-url", "https://vpn.example/account"},
               {"profile-update-interval", "12"},
               {"subscription-userinfo", "upload=1; download=2; total=3; expire=1735689600"}}
        << ParsedSubscription{.profileTitle = QString::fromUtf8("Мой VPN"),
                              .announce = "Maintenance at 03:00",
                              .supportUrl = "https://t.me/support",
                              .webPageUrl = "https://vpn.example/account",
                              .updateIntervalHours = 12,
                              .expiry = "2025-01-01"};
    // What follows "base64:" has 11 characters, not a multiple of 4, so the title is kept whole
    // with its prefix. The other three headers end as absent: an empty announcement, an interval
    // without digits and a userinfo without expire.
    QTest::newRow("undecodable and unusable")
        << SubscriptionHeaders{{"profile-title", "base64:not base64!"},
                               {"announce", ""},
                               {"profile-update-interval", "daily"},
                               {"subscription-userinfo", "total=3"}}
        << ParsedSubscription{.profileTitle = "base64:not base64!"};
  }
  void headers() {
    QFETCH(SubscriptionHeaders, headers);
    QFETCH(ParsedSubscription, expected);
    // The body needs one valid link, as headers are read only after a server was found.
    Result<ParsedSubscription> parsed = parseSubscriptionBody("vless://a@h:1#A", "s", headers);
    QVERIFY(parsed.ok());
    // Result hands out its value only as const or as an rvalue, so it is moved into a local object
    // that can be changed.
    ParsedSubscription got = std::move(parsed).value();
    got.servers.clear();
    QCOMPARE(got.profileTitle, expected.profileTitle);
    QCOMPARE(got.announce, expected.announce);
    QCOMPARE(got.supportUrl, expected.supportUrl);
    QCOMPARE(got.webPageUrl, expected.webPageUrl);
    QCOMPARE(got.updateIntervalHours, expected.updateIntervalHours);
    QCOMPARE(got.expiry, expected.expiry);
  }

  void remarks_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("expected");
    QTest::newRow("percent-encoded flag")
        << "vless://id@h:443?type=tcp#%F0%9F%87%A9%F0%9F%87%AA%20Berlin"
        << QString::fromUtf8("🇩🇪 Berlin");
    // Colons in the address and escapes in the query do not matter: only what follows "#" is
    // decoded.
    QTest::newRow("IPv6 host, escaped path")
        << "vless://id@[2001:db8::1]:443?type=ws&path=%2Fws%3Fed%3D2048#Name" << "Name";
    QTest::newRow("no fragment") << "vless://id@h:443?type=tcp" << "vless://id@h:443?type=tcp";
    QTest::newRow("empty fragment") << "trojan://pw@h:443#" << "trojan://pw@h:443#";
    // This is not form decoding: "+" stays a plus and does not become a space, while %2B is
    // decoded to one.
    QTest::newRow("plus is kept") << "ss://YWI@h:8388#Fast+Cheap%2B" << "Fast+Cheap+";
    QTest::newRow("raw Unicode fragment") << QString::fromUtf8("socks://h:1080#Москва")
                                          << QString::fromUtf8("Москва");
    QTest::newRow("second hash belongs to the fragment") << "hy2://h:443#a#b" << "a#b";
    // E0 opens a three-byte sequence but only one byte follows it, so the fragment is refused and
    // the whole link is the name.
    QTest::newRow("escape of invalid UTF-8") << "vless://id@h:443#%E0%A4" << "vless://id@h:443#%E0%A4";
    // QUrl rejects the port, so the fragment is not used even though it is readable.
    QTest::newRow("port that is no number") << "vless://id@h:port#Name" << "vless://id@h:port#Name";
    QTest::newRow("vmess ps, trimmed") << vmess(R"({"ps":"  Tokyo  ","add":"v.example"})")
                                       << "Tokyo";
    // The ">" is byte 18 of the JSON and so the third of its group, which gives "+" in the
    // standard alphabet and "-" here. The JSON has 31 bytes, so two "=" are left off.
    QTest::newRow("vmess URL-safe, unpadded")
        << vmess(R"({"ps":"Ёлка ?>?","add":"v"})",
                 QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        << QString::fromUtf8("Ёлка ?>?");
    QTest::newRow("vmess empty ps, numeric port")
        << vmess(R"({"ps":" ","add":"v.example","port":443})") << "VMess v.example:443";
    QTest::newRow("vmess text port") << vmess(R"({"add":"v.example","port":"8443"})")
                                     << "VMess v.example:8443";
    QTest::newRow("vmess without address") << vmess(R"({"port":"8443"})") << "VMess server";
    QTest::newRow("vmess not JSON") << vmess("not json") << "VMess server";
    QTest::newRow("vmess not Base64") << "vmess://%%%" << "VMess server";
    // VMess links take their name from the JSON only; "#" is no Base64 character, so the decode
    // fails.
    QTest::newRow("vmess with a fragment") << "vmess://e30#Named" << "VMess server";
  }
  void remarks() {
    QFETCH(QString, link);
    QFETCH(QString, expected);
    QCOMPARE(shareLinkRemark(link), expected);
  }

  void routedConfigs_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("routed");
    QTest::newRow("balancers") << R"({"routing":{"balancers":[{"tag":"b"}]}})" << true;
    // Leading white space is trimmed here, whereas isSupportedConfig refuses it.
    QTest::newRow("leading white space") << "\n  {\"routing\":{\"balancers\":[{}]}}" << true;
    QTest::newRow("keys in another case") << R"({"Routing":{"Balancers":[{}]}})" << true;
    QTest::newRow("empty balancers") << R"({"routing":{"balancers":[]}})" << false;
    QTest::newRow("balancers not an array") << R"({"routing":{"balancers":{}}})" << false;
    QTest::newRow("routing not an object") << R"({"routing":[{"balancers":[1]}]})" << false;
    QTest::newRow("rules only") << R"({"routing":{"rules":[{}]}})" << false;
    // Starts with "{" and so passes the first test; the parse has to refuse it.
    QTest::newRow("broken JSON") << R"({"routing":{"balancers":[{}])" << false;
    QTest::newRow("array") << R"([{"routing":{"balancers":[{}]}}])" << false;
    QTest::newRow("share link") << "vless://id@h:443#{\"routing\"}" << false;
  }
  void routedConfigs() {
    QFETCH(QString, config);
    QFETCH(bool, routed);
    QCOMPARE(isRoutedJsonConfig(config), routed);
  }

  // The fuzzer's seeds and every input it ever failed on parse to servers or to the one
  // document failure.
  void fuzzCorpus() {
    // When KH_SOURCE_DIR is not set, the path is relative to the current directory.
    const QDir corpus(qEnvironmentVariable("KH_SOURCE_DIR", ".") + "/fuzz/corpus/subscription_fuzz");
    const QStringList files = corpus.entryList(QDir::Files);
    // Without this check, an empty or wrongly located corpus would pass with nothing tested.
    QVERIFY2(!files.isEmpty(), qPrintable(corpus.path()));
    for (const QString& name : files) {
      QFile file(corpus.filePath(name));
      QVERIFY(file.open(QIODevice::ReadOnly));
      const QString body = QString::fromUtf8(file.readAll());
      const Result<ParsedSubscription> parsed = parseSubscriptionBody(body, "s");
      // Success has to mean at least one server, and failure has only one message; the file name
      // identifies the input that broke this.
      QVERIFY2(parsed.ok() ? !parsed->servers.isEmpty()
                           : parsed.errorMessage() == QLatin1String(kNoServersFound),
               qPrintable(name));
    }
  }

  void supportedConfigs() {
    for (const char* config : {"{\"outbounds\":[]}", "vless://a", "vmess://a", "socks://a",
                               "ss://a", "trojan://a", "hysteria2://a", "hy2://a"}) {
      QVERIFY2(isSupportedConfig(QString::fromLatin1(config)), config);
    }
    for (const char* config : {"", " {}", " vless://a", "VLESS://a", "wireguard://a", "[{}]"}) {
      QVERIFY2(!isSupportedConfig(QString::fromLatin1(config)), config);
    }
  }
};

}  // namespace kh::client


using kh::client::SubscriptionParserTest;
KH_CLIENT_TEST(SubscriptionParserTest);
#include "subscription_parser_test.moc"
