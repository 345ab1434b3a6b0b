/*
 * Checks the share-link converter from the outside: link text goes in, and the resulting document
 * or the exact error text is compared. Accepted links come from a JSON fixture, and their results
 * are checked for equality, for the key names used and, where the core carries the protocol, by
 * loading them into the core. Refused links sit in a table beside their messages. The remaining
 * tests cover tags and blank lines across several links, decoding of remarks, length limits and
 * errors that come from the core's loader. A deliberate change of output needs the fixture
 * rewritten, while a change of wording needs the tables here edited.
 */
#include "libvela/sharelink.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/core/registry.h"
#include "core/main/register.h"

namespace kh::vela {
namespace {

namespace json = boost::json;

// The path is relative, so the tests must run with the source root as working directory.
const char* kFixture = "libvela/testdata/sharelinks.json";

// An unreadable file leaves the text empty, and json::parse throws on empty text, so a missing
// fixture fails the test instead of passing with no cases.
json::value ReadFixture() {
  std::ifstream in(kFixture);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// The keys each object of a converted outbound may use, exactly as the configuration document
// names them (the loader would ignore a misspelt key without a word).
const std::map<std::string, std::set<std::string>>& Keys() {
  // Protocol names and the names of nested objects share this one map, because ExpectKeys looks a
  // nested object up by its own key. A new nested object in the converter's output needs its own
  // entry here as well as a place in its parent's set.
  static const std::map<std::string, std::set<std::string>> k = {
      {"outbound", {"protocol", "tag", "settings", "streamSettings"}},
      {"vless", {"address", "port", "id", "flow", "encryption"}},
      {"vmess", {"address", "port", "id", "security"}},
      {"trojan", {"address", "port", "password"}},
      {"shadowsocks", {"address", "port", "method", "password"}},
      {"socks", {"address", "port", "user", "pass"}},
      {"streamSettings",
       {"network", "security", "tlsSettings", "realitySettings", "rawSettings", "wsSettings", "grpcSettings",
        "httpupgradeSettings", "xhttpSettings"}},
      {"tlsSettings", {"serverName", "alpn", "fingerprint", "pinnedPeerCertSha256", "verifyPeerCertByName"}},
      {"realitySettings", {"serverName", "fingerprint", "publicKey", "shortId", "spiderX"}},
      {"rawSettings", {"header"}},
      {"header", {"type", "request"}},
      {"request", {"path", "headers"}},
      {"wsSettings", {"host", "path"}},
      {"httpupgradeSettings", {"host", "path"}},
      {"xhttpSettings", {"host", "path", "mode"}},
      {"grpcSettings", {"authority", "serviceName", "multiMode"}},
  };
  return k;
}

// Walks the object recursively, with the key of a nested object becoming the kind for the next
// level: "streamSettings" leads to "tlsSettings", which is looked up in turn. Arrays are not
// entered.
void ExpectKeys(const json::object& o, const std::string& kind, const std::string& where) {
  auto it = Keys().find(kind);
  // ASSERT returns from this call only, so a kind without a table is reported and the caller goes
  // on with its other keys.
  ASSERT_NE(it, Keys().end()) << where << ": no key table for " << kind;
  for (const auto& kv : o) {
    std::string key(kv.key());
    EXPECT_TRUE(it->second.contains(key)) << where << ": " << kind << " has the key \"" << key << "\"";
    // The members of "headers" are HTTP header names, not configuration keys, so they have no
    // table and are not descended into.
    if (kv.value().is_object() && key != "headers") ExpectKeys(kv.value().as_object(), key, where);
  }
}

// Picks the table for "settings" from the outbound's protocol, which the plain recursion of
// ExpectKeys cannot do.
void ExpectOutboundKeys(const json::object& ob, const std::string& where) {
  // Only the two scalar members are copied into the object passed on. With the whole outbound, the
  // recursion would look for a kind named "settings", which has no table. Here at() also throws if
  // the protocol or the tag is missing.
  ExpectKeys(json::object{{"protocol", ob.at("protocol")}, {"tag", ob.at("tag")}}, "outbound", where);
  for (const auto& kv : ob) {
    std::string key(kv.key());
    if (key == "settings") ExpectKeys(kv.value().as_object(), std::string(ob.at("protocol").as_string()), where);
    else if (key == "streamSettings") ExpectKeys(kv.value().as_object(), "streamSettings", where);
    else EXPECT_TRUE(key == "protocol" || key == "tag") << where << ": outbound key \"" << key << "\"";
  }
  // A parsed or built JSON integer may be held as signed or unsigned, so both pass; a port written
  // as text does not.
  EXPECT_TRUE(ob.at("settings").at("port").is_int64() || ob.at("settings").at("port").is_uint64()) << where;
}

// Loads the document the way keelhaven_core -test does.
Result<core::Config> CoreLoad(const json::object& doc) {
  // Runs before each load, so it has to succeed when repeated in one process. A failure comes back
  // as the result of the load.
  if (auto r = RegisterCoreModules(); !r.ok()) return r.error();
  // The document goes through its JSON text, so the loader sees what a user's file would give it
  // rather than the converter's objects.
  return core::LoadConfig("json", json::serialize(doc));
}

// Every link of the table converts to its expected document; with KH_UPDATE_GOLDEN=1 the test
// writes the results into the fixture instead (review the diff before committing it).
TEST(ShareLinkGolden, TableConvertsToExpectedOutbounds) {
  json::value fixture = ReadFixture();
  // Being set is enough: an empty value or 0 also switches to rewriting.
  bool update = std::getenv("KH_UPDATE_GOLDEN") != nullptr;
  std::set<std::string> schemes;
  for (auto& c : fixture.as_array()) {
    auto& kase = c.as_object();
    std::string name(kase.at("name").as_string());
    std::string link(kase.at("link").as_string());
    // The scheme is kept in the letter case of the link, so "VLESS" and "vless" count as two
    // entries in the check at the end.
    schemes.insert(link.substr(0, link.find(':')));
    auto got = ConvertShareLinks(link);
    // A link that fails to convert ends the test here, before the write below, so an update run
    // never saves a half-updated fixture.
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().String();
    if (update) {
      // kase refers into the parsed fixture, so this assignment changes the document that is
      // written out after the loop.
      kase["outbounds"] = got->at("outbounds");
      continue;
    }
    // Object equality in Boost.JSON ignores the order of members, so the fixture may list its keys
    // in another order.
    EXPECT_EQ(json::value(got->at("outbounds")), kase.at("outbounds"))
        << name << "\n got: " << json::serialize(*got);
    ASSERT_EQ(got->at("outbounds").as_array().size(), 1u);
    const auto& ob = got->at("outbounds").as_array()[0].as_object();
    ExpectOutboundKeys(ob, name);

    // The core builds what it carries. (Links of modules that have not landed yet are let through
    // by the conversion itself only when the core says so; that is its own check.)
    bool carried = false;
    // Only VLESS over these four networks is loaded a second time; other outbounds are checked for
    // equality and key names alone. When the core gains a protocol or transport, extend this
    // condition.
    if (ob.at("protocol") == "vless") {
      const auto& network = ob.at("streamSettings").at("network");
      carried = network == "raw" || network == "ws" || network == "httpupgrade" || network == "grpc";
    }
    if (carried) {
      auto config = CoreLoad(*got);
      EXPECT_TRUE(config.ok()) << name << ": " << config.error().String();
    }
  }
  // Skipping marks the run as not having verified anything, and it returns before the scheme
  // check. The temporary stream is closed at the end of its statement, so the file is complete by
  // then.
  if (update) {
    std::ofstream(kFixture) << json::serialize(fixture) << "\n";
    GTEST_SKIP() << "fixture rewritten";
  }
  // An exact set, so that dropping the last fixture case of a scheme fails, and so does adding a
  // scheme without listing it here. The upper-case entry keeps scheme matching independent of
  // letter case.
  EXPECT_EQ(schemes, (std::set<std::string>{"VLESS", "vless", "vmess", "trojan", "ss", "socks"}));
}

// Pins the full message of each refusal. These are single links, so none of the messages has the
// "line N: " prefix.
TEST(ShareLink, RefusedLinksNameTheirFault) {
  const std::string u = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // 43 characters of unpadded Base64 carry 258 bits, which is the 32 whole bytes that "pbk"
  // requires; the four characters of the short case give only 3 bytes.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  // Ends in "?", so a case only appends its parameters and the rest of the link stays valid.
  const std::string v = "vless://" + u + "@h.example.com:443?";
  struct Case {
    std::string link;
    std::string message;  // the error's text, after "libvela: "
  };
  // Many cases sit right at a limit: port 65536 is one too high, the short ID "abc" has an odd
  // number of digits, and the longer one has 18 where 16 are allowed. The user ID ending in "xyz"
  // has 35 characters, too many for a name and no UUID either. The pairs "sni" with "SNI" and
  // "ADD" show that names differing only in letter case count as duplicates.
  const Case cases[] = {
      {"hysteria2://pw@h.example.com:443", "Hysteria 2 links cannot be converted: the core has no Hysteria outbound"},
      {"hy2://pw@h.example.com:443", "Hysteria 2 links cannot be converted: the core has no Hysteria outbound"},
      {"vless://" + u + "@h.example.com?security=tls", "vless link has no port"},
      {"vless://" + u + "@h.example.com:0", "vless link: port \"0\" is not a number from 1 to 65535"},
      {"vless://" + u + "@h.example.com:65536", "vless link: port \"65536\" is not a number from 1 to 65535"},
      {"vless://" + u + "@[2001:db8::1:443", "vless link: \"[2001:db8::1:443\" is not a host and port"},
      {"vless://@h.example.com:443", "vless link: \"\" is not a valid user ID (before \"@\"): a UUID or a name of 1 to 30 characters"},
      {"vless://b831381d-6324-4d53-ad4f-8cda48b3081g@h.example.com:443",
       "vless link: \"b831381d-6324-4d53-ad4f-8cda48b3081g\" is not a valid user ID (before \"@\"): a UUID or a name of 1 to 30 characters"},
      {"vless://b831381d63244d53ad4f8cda48b30811xyz@h.example.com:443",
       "vless link: \"b831381d63244d53ad4f8cda48b30811xyz\" is not a valid user ID (before \"@\"): a UUID or a name of 1 to 30 characters"},
      {v + "security=xtls", "vless link: \"security\" must be none, tls or reality, not \"xtls\""},
      {v + "type=h2", "vless link: \"type\" \"h2\" is a transport the core no longer has (the server must offer xhttp)"},
      {v + "type=kcp", "vless link: \"type\" \"kcp\" is a transport this client does not convert"},
      {v + "type=carrier-pigeon", "vless link: \"type\" names an unknown transport \"carrier-pigeon\""},
      {v + "type=ws&security=reality&pbk=" + key, "vless link: REALITY works only with the raw, xhttp and grpc transports, not \"ws\""},
      {v + "security=reality", "vless link: REALITY needs the server's public key (\"pbk\")"},
      {v + "security=reality&pbk=AQID", "vless link: \"pbk\" must be 32 bytes in unpadded URL-safe Base64, not \"AQID\""},
      {v + "security=reality&pbk=" + key + "&sid=abc", "vless link: \"sid\" must be an even number of up to 16 hexadecimal digits, not \"abc\""},
      {v + "security=reality&pbk=" + key + "&sid=0011223344556677aa",
       "vless link: \"sid\" must be an even number of up to 16 hexadecimal digits, not \"0011223344556677aa\""},
      {v + "security=reality&pbk=" + key + "&spx=home", "vless link: \"spx\" must start with \"/\", not \"home\""},
      {v + "security=reality&pbk=" + key + "&fp=unsafe", "vless link: \"fp\" \"unsafe\" cannot be used with REALITY, which needs a browser fingerprint"},
      {v + "security=tls&fp=netscape", "vless link: \"fp\" names an unknown fingerprint \"netscape\""},
      {v + "security=tls&flow=vision-plus", "vless link: \"flow\" must be kyte-dovn-vision or kyte-dovn-vision-udp443, not \"vision-plus\""},
      {v + "type=ws&security=tls&flow=kyte-dovn-vision",
       "vless link: \"flow\" kyte-dovn-vision needs the raw transport with tls or reality (or VLESS encryption)"},
      {v + "encryption=aes", "vless link: \"encryption\" must be none or mlkem768x25519plus...: \"aes\""},
      {v + "encryption=mlkem768x25519plus.native.0rtt.short", "vless link: \"encryption\" has no server key: \"mlkem768x25519plus.native.0rtt.short\""},
      {v + "headerType=srtp", "vless link: \"headerType\" must be none or http for the raw transport, not \"srtp\""},
      {v + "type=grpc&mode=fast", "vless link: \"mode\" must be gun or multi for gRPC, not \"fast\""},
      {v + "type=xhttp&mode=fast", "vless link: \"mode\" must be auto, packet-up, stream-up or stream-one, not \"fast\""},
      {v + "security=tls&allowInsecure=maybe", "vless link: \"allowInsecure\" must be 0, 1, true or false, not \"maybe\""},
      {v + "security=tls&pcs=abcd", "vless link: \"pcs\" must be SHA-256 values in hexadecimal, separated by commas"},
      {v + "sni=a.example.com&SNI=b.example.com", "vless link: \"SNI\" is given more than once"},
      {v + "path=%2", "vless link: \"path\" has a bad percent escape"},
      {v + "type=ws&host=a.example.com%0D%0AX-Injected:%201", "vless link: \"host\" contains a control character"},
      {v + "type=ws&path=%FF", "vless link: \"path\" is not valid UTF-8"},
      {"vless://" + u + "@h%0aexample.com:443", "vless link: host contains a control character"},
      {"trojan://@h.example.com:443", "trojan link has no password"},
      {"trojan://pw@h.example.com:443?flow=kyte-dovn-vision", "trojan link: \"flow\" is not supported by Trojan"},
      {"ss://YWVzLTEyOC1nY206cHc=@h.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp",
       "ss link needs the plugin \"obfs-local\", which this client cannot run"},
      {"ss://rc4-md5:pw@h.example.com:8388", "ss link: unsupported method \"rc4-md5\""},
      {"ss://aes-128-gcm:@h.example.com:8388", "ss link has no password"},
      {"ss://bm90IHVzZWZ1bA==@h.example.com:8388", "ss link: the user information is neither method:password nor Base64 of it"},
      {"ss://!!!", "ss link: neither user@host:port nor Base64 of it"},
      {"socks://:pw@h.example.com:1080", "socks link has a password but no user name"},
      {"vmess://not base64!", "vmess link: the text after vmess:// is not Base64"},
      {"vmess://W10=", "vmess link: the Base64 text is not a JSON object"},  // []
      {"vmess://eyJhZGQiOnsiYSI6MX19", "vmess link: the Base64 text is not a JSON object"},  // {"add":{"a":1}}: too deep
      {"vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6IngiLCJzY3kiOiJyYzQifQ==",  // scy rc4
       "vmess link: \"scy\" must be auto, aes-128-gcm, chacha20-poly1305, none or zero, not \"rc4\""},
      {"vmess://eyJhZGQiOiJoIiwiaWQiOiJ4In0=", "vmess link has no port"},
      {"vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6IngiLCJhaWQiOiJ4In0=", "vmess link: \"aid\" must be a whole number, not \"x\""},
      {"vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6IngiLCJBREQiOiJnIn0=", "vmess link: \"ADD\" is given more than once"},
      {"vmess://eyJhZGQiOiJoIiwicG9ydCI6dHJ1ZX0=", "vmess link: \"port\" must be a text or a whole number"},
      {"https://example.com/", "not a share link: it must start with vless://, vmess://, socks://, ss://, trojan://, hysteria2:// or hy2://"},
      {"", "no share link in the text"},
      {" \r\n\t\n", "no share link in the text"},
  };
  for (const auto& c : cases) {
    auto r = ConvertShareLinks(c.link);
    // A link that converts after all stops the test, since there is no error to read from it; a
    // wrong message below is only recorded, and the later cases still run.
    ASSERT_FALSE(r.ok()) << c.link << " gave " << json::serialize(*r);
    EXPECT_EQ(r.error().String(), "libvela: " + c.message) << c.link;
  }
}

TEST(ShareLink, WhatTheCoreRefusesFailsTheLink) {
  // "fromMitm" is a word of intercepting inbounds that the link's own checks let through; the
  // core's loader refuses it next to another protocol name.
  auto r = ConvertShareLinks("vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example.com:443?security=tls&alpn=fromMitm,h2");
  ASSERT_FALSE(r.ok());
  // Only the converter's own prefix is compared exactly. What follows is the loader's wording,
  // which may change, so the next check asks merely that it names the offending word.
  EXPECT_TRUE(r.error().String().starts_with("libvela: vless link: the core refuses the converted outbound > "))
      << r.error().String();
  EXPECT_NE(r.error().String().find("fromMitm"), std::string::npos) << r.error().String();
}

// Tags must be unique within one document, and the client's own tag counts as taken from the
// start.
TEST(ShareLink, SeveralLinksGetDistinctTagsAndBlankLinesAreSkipped) {
  const std::string u = "b831381d-6324-4d53-ad4f-8cda48b30811";
  std::string text = "\r\n  vless://" + u + "@a.example.com:443#Same\r\n\n" +  //
                     "socks://b.example.com:1080#Same\n" +                      //
                     "socks://c.example.com:1080#direct\n" +                    // the client's own tag
                     "socks://d.example.com:1080#%20%20\n" +                    // blank remark
                     "socks://e.example.com:1080#proxy\n" +                     //
                     "socks://f.example.com:1080#" + std::string(100, 'x') + "\n";
  auto r = ConvertShareLinks(text);
  ASSERT_TRUE(r.ok()) << r.error().String();
  std::vector<std::string> tags;
  for (const auto& ob : r->at("outbounds").as_array()) tags.emplace_back(ob.at("tag").as_string());
  // The second "Same" gets "-2", and "direct" becomes "direct-2" although no other link uses it. A
  // blank remark falls back to "proxy", which pushes the link really named "proxy" to "proxy-2".
  // The remark of 100 characters is cut to 64.
  EXPECT_EQ(tags, (std::vector<std::string>{"Same", "Same-2", "direct-2", "proxy", "proxy-2", std::string(64, 'x')}));

  auto bad = ConvertShareLinks("socks://a.example.com:1080\n\nvless://" + u + "@b.example.com\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().String(), "libvela: line 3: vless link has no port");
}

TEST(ShareLink, RemarksAreTextNotMarkup) {
  // Invalid UTF-8 is replaced, control characters dropped, "+" kept, a stray "%" kept.
  auto r = ConvertShareLinks("socks://h.example.com:1080#a%FFb%0Ac+d%zz");
  ASSERT_TRUE(r.ok()) << r.error().String();
  // The literal is split because "b" and "c" are hexadecimal digits and would otherwise be read as
  // part of the \xBD escape. EF BF BD is U+FFFD in UTF-8, standing where %FF was; %0A has
  // vanished.
  EXPECT_EQ(r->at("outbounds").as_array()[0].at("tag"), "a\xEF\xBF\xBD" "bc+d%zz");
}

TEST(ShareLink, LengthsAreBounded) {
  // The part before the remark has 27 bytes, so the link is 16411 bytes long: over the limit for
  // one link but far below the limit for the text, so only the first can be the cause.
  std::string long_link = "socks://h.example.com:1080#" + std::string(kMaxShareLink, 'x');
  auto r = ConvertShareLinks(long_link);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "libvela: share link longer than 16384 bytes");

  // Lines of 27 bytes are added until the text passes 1048576, which happens at 38837 lines and
  // 1048599 bytes. Each link is short and valid, so only the limit on the whole text can refuse
  // it.
  std::string line = "socks://h.example.com:1080\n";
  std::string text;
  while (text.size() <= kMaxShareLinkText) text += line;
  auto t = ConvertShareLinks(text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().String(), "libvela: share-link text longer than 1048576 bytes");
}

}  // namespace
}  // namespace kh::vela
