/*
 * Turns a text of proxy share links, one per line, into a JSON object with an "outbounds" array.
 * ConvertShareLinks splits the text and ConvertOne picks a converter by prefix. The converters
 * take the link apart, check its values and build the outbound; those for vless, trojan and vmess
 * fill a StreamParams that BuildStream turns into "streamSettings". CoreCheck then has the core
 * load the result, and TagFor names it, with one set of taken tags shared by all lines. The first
 * link that fails ends the whole conversion with an error.
 */
#include "core/common/strings.h"
#include "libvela/sharelink.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/core/registry.h"
#include "core/main/register.h"
#include "core/transport/internet/reality/config.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/shapes.h"

namespace kh::vela {
namespace {

namespace json = boost::json;

// Passed to Error::New as the first argument of errors made here, through Fail.
constexpr std::string_view kCaller = "libvela";
constexpr size_t kMaxRemark = 64;  // code points of a tag taken from a remark

// The client's own outbounds, which its document builder appends: a link's tag never takes them.
constexpr std::array<std::string_view, 2> kReservedTags = {"direct", "dns-out"};

// Joins its parts into one error. The returned Error converts to whichever Result type the calling
// function has, so the same call serves all the converters.
template <typename... Parts>
Error Fail(const Parts&... parts) {
  return Error::New(kCaller, parts...);
}

// The length test comes first because substr would quietly shorten the prefix of a text that is
// too short.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Line feeds are not trimmed: the callers have split the text at them or have no use for them. The
// carriage return is included so that lines ending in CR LF lose it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit; callers test the sign
// before they combine two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t Utf8Sequence(std::string_view s, size_t i) {
  // Bytes are read as unsigned because char may be signed, and then 0xE2 would compare as a
  // negative number. The caller must pass i below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // The lead byte gives the length: 0xE2 means 3 bytes. Continuation bytes 0x80 to 0xBF, and 0xC0
  // and 0xC1, which could start only overlong forms, give 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // The size test must stay ahead of the loop and the checks below it, which read up to s[i + n -
  // 1].
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
  return n;
}

// True for an empty text as well, so callers that need a number test for emptiness themselves.
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes an unsigned char so that bytes from 0x80 up are not mistaken for values below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A value that goes into the document: valid UTF-8 without control characters (a line feed in
// a host or path would end up in an HTTP request line).
Result<std::string> CleanValue(std::string value, std::string_view what) {
  for (size_t i = 0; i < value.size();) {
    size_t n = Utf8Sequence(value, i);
    if (n == 0) return Fail(what, " is not valid UTF-8");
    // Only one-byte sequences are tested: the bytes of longer ones are all 0x80 or above and
    // cannot be controls.
    if (n == 1 && IsControl(static_cast<unsigned char>(value[i]))) return Fail(what, " contains a control character");
    i += n;
  }
  return value;
}

// Percent-decoding of a query key or value, or of user information; "+" stays "+". A "%" that
// is not followed by two hexadecimal digits is an error.
Result<std::string> PercentDecode(std::string_view s, std::string_view what) {
  // Example: "%2F" gives 2 * 16 + 15 = 47, the character "/". Neither "%2" at the end of the text
  // nor "%zz" passes.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The bound i + 2 < size lets an escape be the last three characters; anything shorter yields
    // -1 and becomes the error below.
    int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail(what, " has a bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // The check runs on the decoded bytes, so "%0A" cannot bring a line feed in, and a multi-byte
  // character split over several escapes is judged as a whole.
  return CleanValue(std::move(out), what);
}

// The remark after "#": escapes are decoded where they are well formed and kept as written
// elsewhere; invalid UTF-8 becomes U+FFFD and control characters are dropped, since the text only
// names the outbound.
std::string DecodeRemark(std::string_view s) {
  // Two passes are needed: one escape yields one byte, and whether the bytes form UTF-8 shows only
  // once neighbouring escapes have been joined. "50% off" passes through unchanged, since "% o" is
  // not an escape.
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(s[i]);
    }
  }
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = Utf8Sequence(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after the bad byte is still found.
      // Each bad byte yields its own U+FFFD.
      ++i;
      continue;
    }
    if (!(n == 1 && IsControl(static_cast<unsigned char>(raw[i])))) out.append(raw, i, n);
    i += n;
  }
  return out;
}

// Base64 as links write it: the standard or the URL-safe alphabet, with or without padding, with
// white space anywhere.
std::optional<std::string> DecodeBase64Loose(std::string_view text) {
  // Example: "TWE=" has the values 19, 22 and 4. After the second digit 12 bits are held and "M"
  // goes out, leaving 4; after the third there are 10 and "a" goes out, and the last 2 bits are
  // dropped.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0, digits = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    ++digits;
    // Bits already written out are shifted off the top of the unsigned accumulator. At most 12
    // bits are still needed at this point, so a long text does no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One digit beyond a group of four holds 6 bits, too few for a byte. Padding may be left out,
  // but where present it must complete the group: "TWE=" passes and "TWE==" does not.
  if (digits % 4 == 1 || pad > 2 || (pad && (digits + pad) % 4 != 0)) return std::nullopt;
  return out;
}

// True for an empty text too; the callers make sure there is something to test.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return HexDigit(c) >= 0; });
}

// A user ID as the core reads it: a UUID (groups of 8, 4, 4, 4 and 12 hexadecimal digits, each
// optionally preceded by "-", and nothing else) or a name of 1 to 30 characters.
bool ValidUserId(std::string_view id) {
  if (id.empty()) return false;
  // The limit counts bytes, and the content of a short name is not looked at. From 31 bytes on
  // only the UUID form passes: 32 digits without dashes, 36 characters in the usual spelling.
  if (id.size() <= 30) return true;
  std::string_view rest = id;
  for (size_t group : {8, 4, 4, 4, 12}) {
    // Drops at most one dash per group, so a second one stays and fails the hexadecimal test.
    if (rest.starts_with('-')) rest.remove_prefix(1);
    if (rest.size() < group || !IsHex(rest.substr(0, group))) return false;
    rest.remove_prefix(group);
  }
  return rest.empty();
}

// Items are trimmed and empty ones left out: "h2, ,http/1.1," gives "h2" and "http/1.1". A text of
// commas alone gives an empty list, which callers treat as a value not given.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string_view item = Trim(s.substr(0, c));
    if (!item.empty()) out.emplace_back(item);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

json::array ToArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// ---------------------------------------------------------------------------------------------
// The parts of a URL-shaped link.

struct UrlLink {
  std::string scheme;    // lower case, without "://"
  std::string userinfo;  // as written, not decoded
  bool has_userinfo = false;
  std::string host;      // decoded; an IPv6 address without brackets
  // Set in whatever ParseUrlLink returns, since it refuses a link without a port. Empty is
  // possible only where ParseHostPort is called directly.
  std::optional<uint16_t> port;
  std::map<std::string, std::string> query;  // lower-cased key -> decoded value
  std::string remark;
};

Result<uint16_t> ParsePort(std::string_view text, std::string_view what) {
  // The limit of five digits keeps the number at 99999 or below, so std::stoul can neither throw
  // nor overflow. Leading zeros are accepted within it: "00443" is 443.
  if (text.empty() || text.size() > 5 || !IsDigits(text))
    return Fail(what, " port \"", text, "\" is not a number from 1 to 65535");
  unsigned long v = std::stoul(std::string(text));
  if (v == 0 || v > 65535) return Fail(what, " port \"", text, "\" is not a number from 1 to 65535");
  return static_cast<uint16_t>(v);
}

// Parses host and port with Boost.URL's authority grammar: names, IPv4 and bracketed IPv6.
Result<void> ParseHostPort(std::string_view text, std::string_view scheme, std::string& host,
                           std::optional<uint16_t>& port) {
  // User information is refused here because the callers have already cut it off at the last "@".
  auto a = boost::urls::parse_authority(text);
  if (!a || a->has_userinfo()) return Fail(scheme, " link: \"", text, "\" is not a host and port");
  switch (a->host_type()) {
    case boost::urls::host_type::ipv4:
      host = a->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = a->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name: {
      // host_name() decodes percent escapes, so the result is checked again for control characters
      // and broken UTF-8 before it is used.
      auto h = CleanValue(AsciiLower(a->host_name()), std::string(scheme) + " link: host");
      if (!h) return h.error();
      host = *h;
      break;
    }
    default:
      return Fail(scheme, " link: \"", text, "\" is not a host and port");
  }
  if (host.empty()) return Fail(scheme, " link has no host");
  if (host.size() > 253) return Fail(scheme, " link: host is longer than 253 characters");
  // A missing port is no error at this level: port stays unset and the caller decides.
  if (a->has_port()) {
    auto p = ParsePort(a->port(), std::string(scheme) + " link:");
    if (!p) return p.error();
    port = *p;
  }
  return Ok();
}

// Keys are stored in lower case, and Get lowers the key it looks for, so "serviceName" and
// "servicename" are the same key. A key without "=" gets an empty value.
Result<std::map<std::string, std::string>> ParseQuery(std::string_view q, std::string_view scheme) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto key = PercentDecode(item.substr(0, eq), std::string(scheme) + " link: a query key");
    if (!key) return key.error();
    std::string lower = AsciiLower(*key);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1),
                               std::string(scheme) + " link: \"" + *key + "\"");
    if (!value) return value.error();
    // A repeated key is refused, not resolved, and letter case does not tell keys apart:
    // "SNI=a&sni=b" is an error.
    if (!out.emplace(lower, *value).second) return Fail(scheme, " link: \"", *key, "\" is given more than once");
  }
  return out;
}

// scheme://[userinfo@]host[:port][/path][?query][#remark]. The remark is split off first, since
// links carry it unescaped; the user information ends at the last "@" before the query, since
// passwords and old Base64 texts carry "/" and "@" unescaped.
Result<UrlLink> ParseUrlLink(std::string_view link) {
  UrlLink u;
  // The caller must have matched a scheme prefix already: the separator is taken to be there, and
  // its position is not tested.
  size_t sep = link.find("://");
  u.scheme = AsciiLower(link.substr(0, sep));
  std::string_view rest = link.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.remark = DecodeRemark(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(rest.substr(0, at));
    u.has_userinfo = true;
    rest = rest.substr(at + 1);
  }
  // Must come after the split at "@": cutting at the first "/" earlier would end the authority
  // inside a password that contains one.
  rest = rest.substr(0, rest.find('/'));  // a path after the authority ("ss://...@h:1/?plugin=") says nothing
  KH_TRY(ParseHostPort(rest, u.scheme, u.host, u.port));
  if (!u.port) return Fail(u.scheme, " link has no port");  // refused rather than guessed
  auto q = ParseQuery(query, u.scheme);
  if (!q) return q.error();
  u.query = std::move(*q);
  return u;
}

// A missing key and an empty value look the same to callers; both mean "not given".
std::string Get(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(AsciiLower(key));
  return it == m.end() ? std::string() : it->second;
}

// Needed for Base64 Shadowsocks links, whose host and port do not pass through ParseUrlLink and
// its port check.
Result<uint16_t> RequirePort(const UrlLink& u) {
  if (!u.port) return Fail(u.scheme, " link has no port");
  return *u.port;
}

// ---------------------------------------------------------------------------------------------
// Transport and security, shared by vless, vmess and trojan. Each field remembers the key it came
// from, so errors name what the user wrote.

struct Param {
  std::string value;
  std::string key;  // the link's own key name
};

// Values as the link gave them, not yet checked. A field that the kind of link has no key for
// stays empty, which the builders below read as not set.
struct StreamParams {
  std::string scheme;
  Param network, security, sni, fp, alpn, pbk, sid, spx, host, path, service_name, mode, header_type,
      allow_insecure, pcs, vcn;
};

// Puts the link's own key in front of the reason, as in: vless link: "sid" must be an even
// number...
template <typename... Parts>
Error Bad(const StreamParams& p, const Param& what, const Parts&... parts) {
  return Fail(p.scheme, " link: \"", what.key, "\" ", parts...);
}

// Folds the aliases into the name used in the document. BuildStream also forms the settings key
// from it, "ws" giving "wsSettings", so a name returned here must fit both uses.
Result<std::string> NetworkName(const StreamParams& p) {
  std::string n = AsciiLower(p.network.value);
  if (n.empty() || n == "tcp" || n == "raw") return std::string("raw");
  if (n == "ws" || n == "websocket") return std::string("ws");
  if (n == "grpc" || n == "gun") return std::string("grpc");
  if (n == "httpupgrade") return std::string("httpupgrade");
  if (n == "xhttp" || n == "splithttp") return std::string("xhttp");
  if (n == "h2" || n == "http" || n == "h3" || n == "quic")
    return Bad(p, p.network, "\"", p.network.value, "\" is a transport the core no longer has (the server must offer xhttp)");
  if (n == "kcp" || n == "mkcp" || n == "hysteria")
    return Bad(p, p.network, "\"", p.network.value, "\" is a transport this client does not convert");
  return Bad(p, p.network, "names an unknown transport \"", p.network.value, "\"");
}

// An empty result means the link named no fingerprint, and the callers then leave the field out.
// Names match without regard to case and are written in lower case.
Result<std::string> Fingerprint(const StreamParams& p, bool reality) {
  std::string fp = AsciiLower(p.fp.value);
  if (fp.empty()) return fp;
  if (!tls::LookupFingerprint(fp).found) return Bad(p, p.fp, "names an unknown fingerprint \"", p.fp.value, "\"");
  if (reality && (fp == "unsafe" || fp == tls::kPlainClientFingerprint))
    return Bad(p, p.fp, "\"", p.fp.value, "\" cannot be used with REALITY, which needs a browser fingerprint");
  return fp;
}

// Returns an empty object when the link sets nothing; BuildStream then writes no "tlsSettings".
Result<json::object> TlsSettings(const StreamParams& p) {
  json::object t;
  if (!p.sni.value.empty()) t["serverName"] = p.sni.value;
  auto alpn = SplitComma(p.alpn.value);
  // ALPN carries the length of a protocol name in one byte, hence 255.
  for (const auto& a : alpn)
    if (a.size() > 255) return Bad(p, p.alpn, "has a protocol name longer than 255 bytes");
  if (!alpn.empty()) t["alpn"] = ToArray(alpn);
  auto fp = Fingerprint(p, false);
  if (!fp) return fp.error();
  if (!fp->empty()) t["fingerprint"] = *fp;
  if (!p.pcs.value.empty()) {
    // The parse serves only as a check; the document gets the text as the link wrote it.
    if (!tls::ParsePinnedSha256(p.pcs.value)) return Bad(p, p.pcs, "must be SHA-256 values in hexadecimal, separated by commas");
    t["pinnedPeerCertSha256"] = p.pcs.value;
  }
  if (!p.vcn.value.empty()) t["verifyPeerCertByName"] = p.vcn.value;
  // allowInsecure=1 asks to accept any certificate; the core does not switch the check off, so
  // the outbound keeps it (pcs and vcn are the ways to accept a certificate of another name).
  std::string insecure = AsciiLower(p.allow_insecure.value);
  // Only the spelling is checked: no accepted value changes the settings.
  if (!insecure.empty() && insecure != "0" && insecure != "1" && insecure != "false" && insecure != "true")
    return Bad(p, p.allow_insecure, "must be 0, 1, true or false, not \"", p.allow_insecure.value, "\"");
  return t;
}

// Unlike the TLS settings these are never empty on success, because the public key is required.
Result<json::object> RealitySettings(const StreamParams& p) {
  json::object r;
  if (!p.sni.value.empty()) r["serverName"] = p.sni.value;
  auto fp = Fingerprint(p, true);
  if (!fp) return fp.error();
  if (!fp->empty()) r["fingerprint"] = *fp;
  if (p.pbk.value.empty()) return Fail(p.scheme, " link: REALITY needs the server's public key (\"", p.pbk.key, "\")");
  // The decoded length is what counts: 32 bytes are 43 characters of unpadded Base64. The key goes
  // into the document in its text form.
  auto key = reality::DecodeBase64RawUrl(p.pbk.value);
  if (!key || key->size() != 32) return Bad(p, p.pbk, "must be 32 bytes in unpadded URL-safe Base64, not \"", p.pbk.value, "\"");
  r["publicKey"] = p.pbk.value;
  if (!p.sid.value.empty()) {
    // Two digits make a byte, so an odd count is refused; 16 digits are 8 bytes. An empty short ID
    // is allowed and simply not written.
    if (p.sid.value.size() > 16 || p.sid.value.size() % 2 != 0 || !IsHex(p.sid.value))
      return Bad(p, p.sid, "must be an even number of up to 16 hexadecimal digits, not \"", p.sid.value, "\"");
    r["shortId"] = p.sid.value;
  }
  if (!p.spx.value.empty()) {
    if (!p.spx.value.starts_with('/')) return Bad(p, p.spx, "must start with \"/\", not \"", p.spx.value, "\"");
    r["spiderX"] = p.spx.value;
  }
  return r;
}

// Takes a name returned by NetworkName. Whatever is not raw, ws, httpupgrade or xhttp falls
// through to the gRPC part at the end, so a new transport needs its own branch here.
Result<json::object> TransportSettings(const StreamParams& p, const std::string& network) {
  json::object s;
  if (network == "raw") {
    std::string type = AsciiLower(p.header_type.value);
    if (type.empty() || type == "none") return s;
    if (type != "http") return Bad(p, p.header_type, "must be none or http for the raw transport, not \"", p.header_type.value, "\"");
    json::object request;
    // For the HTTP header both path and host may be comma-separated lists: "/a,/b" becomes two
    // paths. Without a path the request uses "/".
    auto paths = SplitComma(p.path.value);
    request["path"] = paths.empty() ? json::array{"/"} : ToArray(paths);
    auto hosts = SplitComma(p.host.value);
    if (!hosts.empty()) request["headers"] = json::object{{"Host", ToArray(hosts)}};
    s["header"] = json::object{{"type", "http"}, {"request", std::move(request)}};
    return s;
  }
  if (network == "ws" || network == "httpupgrade" || network == "xhttp") {
    if (!p.host.value.empty()) s["host"] = p.host.value;
    if (!p.path.value.empty()) s["path"] = p.path.value;
    // Only xhttp has a mode here; for ws and httpupgrade a mode in the link is ignored.
    if (network == "xhttp" && !p.mode.value.empty()) {
      std::string mode = AsciiLower(p.mode.value);
      if (mode != "auto" && mode != "packet-up" && mode != "stream-up" && mode != "stream-one")
        return Bad(p, p.mode, "must be auto, packet-up, stream-up or stream-one, not \"", p.mode.value, "\"");
      s["mode"] = mode;
    }
    return s;
  }
  // grpc: the HTTP host of the link is the call's authority.
  if (!p.host.value.empty()) s["authority"] = p.host.value;
  if (!p.service_name.value.empty()) s["serviceName"] = p.service_name.value;
  std::string mode = AsciiLower(p.mode.value);
  if (!mode.empty() && mode != "gun" && mode != "multi")
    return Bad(p, p.mode, "must be gun or multi for gRPC, not \"", p.mode.value, "\"");
  // "gun" needs no entry: it is accepted, and "multiMode" is written only for "multi".
  if (mode == "multi") s["multiMode"] = true;
  return s;
}

// The network and security names are kept beside the JSON so that ConvertVless can judge "flow"
// without reading them back from it.
struct Stream {
  json::object json;
  std::string network;
  std::string security;
};

Result<Stream> BuildStream(const StreamParams& p) {
  Stream out;
  auto network = NetworkName(p);
  if (!network) return network.error();
  out.network = *network;
  std::string security = AsciiLower(p.security.value);
  // An empty value means no security here. Defaults that depend on the scheme must be filled in
  // before, as QueryStreamParams does for Trojan.
  if (security.empty()) security = "none";
  if (security != "none" && security != "tls" && security != "reality")
    return Bad(p, p.security, "must be none, tls or reality, not \"", p.security.value, "\"");
  // Tested before any settings are built, so a link with ws and REALITY is told about the
  // combination and not about a missing key.
  if (security == "reality" && out.network != "raw" && out.network != "xhttp" && out.network != "grpc")
    return Fail(p.scheme, " link: REALITY works only with the raw, xhttp and grpc transports, not \"", p.network.value, "\"");
  out.security = security;
  out.json["network"] = out.network;
  out.json["security"] = security;
  if (security == "tls") {
    auto t = TlsSettings(p);
    if (!t) return t.error();
    // The "security" member already selects TLS, so empty settings can be left out.
    if (!t->empty()) out.json["tlsSettings"] = std::move(*t);
  } else if (security == "reality") {
    auto r = RealitySettings(p);
    if (!r) return r.error();
    out.json["realitySettings"] = std::move(*r);
  }
  auto ts = TransportSettings(p, out.network);
  if (!ts) return ts.error();
  if (!ts->empty()) out.json[out.network + "Settings"] = std::move(*ts);
  return out;
}

// Transport and security keys of the URL-shaped links (vless, trojan).
StreamParams QueryStreamParams(const UrlLink& u, std::string_view default_security) {
  StreamParams p;
  p.scheme = u.scheme;
  // Keeps the key in its usual spelling for error messages, while Get does the lookup in lower
  // case.
  auto take = [&](Param& f, std::string_view key) { f = {Get(u.query, key), std::string(key)}; };
  take(p.network, "type");
  take(p.security, "security");
  // Applies to a missing key and to "security=" alike; an explicit "none" stays, so a Trojan link
  // can switch TLS off.
  if (p.security.value.empty()) p.security.value = std::string(default_security);
  take(p.sni, "sni");
  if (p.sni.value.empty()) take(p.sni, "peer");  // the older name of the server name
  p.sni.key = "sni";
  take(p.fp, "fp");
  take(p.alpn, "alpn");
  take(p.pbk, "pbk");
  take(p.sid, "sid");
  take(p.spx, "spx");
  take(p.host, "host");
  take(p.path, "path");
  take(p.service_name, "serviceName");
  take(p.mode, "mode");
  take(p.header_type, "headerType");
  take(p.allow_insecure, "allowInsecure");
  take(p.pcs, "pcs");
  take(p.vcn, "vcn");
  return p;
}

// ---------------------------------------------------------------------------------------------
// The schemes.

struct Converted {
  json::object outbound;  // without "tag"
  std::string remark;
};

json::object Outbound(std::string_view protocol, json::object settings) {
  return json::object{{"protocol", protocol}, {"settings", std::move(settings)}};
}

// The key parameter serves only the message, to say where in the link the ID stands.
Result<std::string> UserId(std::string_view scheme, std::string_view key, std::string id) {
  if (!ValidUserId(id)) return Fail(scheme, " link: \"", id, "\" is not a valid user ID (", key, "): a UUID or a name of 1 to 30 characters");
  return id;
}

// "none", or a post-quantum setting: mlkem768x25519plus.MODE.RTT[.padding...].key[.key...]
Result<std::string> VlessEncryption(const std::string& e) {
  // An absent key becomes an explicit "none", which ConvertVless compares against when it checks
  // "flow".
  if (e.empty() || e == "none") return std::string("none");
  auto bad = [&](std::string_view why) { return Fail("vless link: \"encryption\" ", why, ": \"", e, "\""); };
  // Splits at every dot and keeps empty items, so "a..b" has three parts and the positions of mode
  // and round-trip setting stay fixed.
  std::vector<std::string_view> parts;
  for (std::string_view s = e;;) {
    size_t d = s.find('.');
    parts.push_back(s.substr(0, d));
    if (d == std::string_view::npos) break;
    s.remove_prefix(d + 1);
  }
  if (parts[0] != "mlkem768x25519plus") return bad("must be none or mlkem768x25519plus...");
  if (parts.size() < 4) return bad("needs a mode, a round-trip setting and a server key");
  if (parts[1] != "native" && parts[1] != "xorpub" && parts[1] != "random") return bad("has an unknown mode");
  if (parts[2] != "0rtt" && parts[2] != "1rtt") return bad("must name 0rtt or 1rtt");
  bool keys = false;
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length tells padding from keys: even the shorter key, 32 bytes, takes 43 characters, so an
    // item under 20 cannot be one. Padding has to come before the first key.
    if (parts[i].size() < 20) {
      if (keys) return bad("has a padding item after a key");
      continue;
    }
    keys = true;
    auto k = reality::DecodeBase64RawUrl(parts[i]);
    if (!k || (k->size() != 32 && k->size() != 1184)) return bad("has a key that is not 32 or 1184 bytes of URL-safe Base64");
  }
  if (!keys) return bad("has no server key");
  // Returned as written; the parts were split only to check them.
  return e;
}

Result<Converted> ConvertVless(std::string_view link) {
  auto u = ParseUrlLink(link);
  if (!u) return u.error();
  // The dereference relies on ParseUrlLink having refused a link without a port. ConvertTrojan and
  // ConvertSocks rely on it too.
  uint16_t port = *u->port;
  auto raw_id = PercentDecode(u->userinfo, "vless link: the user ID");
  if (!raw_id) return raw_id.error();
  // A link without "@" arrives here with an empty ID, which ValidUserId refuses.
  auto id = UserId("vless", "before \"@\"", *raw_id);
  if (!id) return id.error();
  auto enc = VlessEncryption(Get(u->query, "encryption"));
  if (!enc) return enc.error();
  auto stream = BuildStream(QueryStreamParams(*u, "none"));
  if (!stream) return stream.error();

  json::object settings{{"address", u->host}, {"port", port}, {"id", *id}, {"encryption", *enc}};
  std::string flow = Get(u->query, "flow");
  if (!flow.empty()) {
    if (flow != "kyte-dovn-vision" && flow != "kyte-dovn-vision-udp443")
      return Fail("vless link: \"flow\" must be kyte-dovn-vision or kyte-dovn-vision-udp443, not \"", flow, "\"");
    // Vision reads the TLS records beneath it: it needs TLS or REALITY straight on the TCP
    // connection, or the post-quantum layer.
    bool direct_tls = stream->network == "raw" && stream->security != "none";
    // Example: type=ws with security=tls and a flow is refused, while the same link with an
    // mlkem768x25519plus encryption passes.
    if (!direct_tls && *enc == "none")
      return Fail("vless link: \"flow\" ", flow, " needs the raw transport with tls or reality (or VLESS encryption)");
    settings["flow"] = flow;
  }
  json::object ob = Outbound("vless", std::move(settings));
  ob["streamSettings"] = std::move(stream->json);
  return Converted{std::move(ob), u->remark};
}

Result<Converted> ConvertTrojan(std::string_view link) {
  auto u = ParseUrlLink(link);
  if (!u) return u.error();
  uint16_t port = *u->port;
  auto password = PercentDecode(u->userinfo, "trojan link: the password");
  if (!password) return password.error();
  if (password->empty()) return Fail("trojan link has no password");
  // Refused, not dropped, so that the user learns that the setting would have no effect.
  if (!Get(u->query, "flow").empty()) return Fail("trojan link: \"flow\" is not supported by Trojan");
  // Trojan links mean TLS unless they say otherwise, whereas vless links default to none.
  auto stream = BuildStream(QueryStreamParams(*u, "tls"));
  if (!stream) return stream.error();
  json::object ob = Outbound("trojan", json::object{{"address", u->host}, {"port", port}, {"password", *password}});
  ob["streamSettings"] = std::move(stream->json);
  return Converted{std::move(ob), u->remark};
}

// User information "a:b", percent-encoded or as Base64 of it; a text that is neither is returned
// percent-decoded as it stands.
Result<std::string> PairInfo(std::string_view userinfo, std::string_view what) {
  // Percent-decoding comes first because Base64 padding may be written as "%3D". A "+" survives
  // it, as the standard Base64 alphabet requires.
  auto info = PercentDecode(userinfo, what);
  // ":" is not a Base64 character, so a text that has one can only be the plain form.
  if (!info || info->find(':') != std::string::npos) return info;
  // Base64 counts only if the decoded text has a ":"; a plain user name that happens to decode is
  // therefore normally kept as it is.
  if (auto decoded = DecodeBase64Loose(*info); decoded && decoded->find(':') != std::string::npos)
    return CleanValue(*decoded, what);
  return info;
}

// Methods of the shadowsocks outbound, in the spelling the core wants.
Result<std::string> SsMethod(std::string_view written) {
  static const std::set<std::string, std::less<>> kMethods = {
      "aes-128-gcm", "aead_aes_128_gcm", "aes-256-gcm", "aead_aes_256_gcm", "chacha20-poly1305",
      "aead_chacha20_poly1305", "chacha20-ietf-poly1305", "xchacha20-poly1305", "aead_xchacha20_poly1305",
      "xchacha20-ietf-poly1305", "none", "plain", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
      "2022-blake3-chacha20-poly1305"};
  // Only the letter case is changed; aliases such as "aead_aes_128_gcm" go to the core under the
  // name the link used.
  std::string m = AsciiLower(written);
  if (!kMethods.contains(m)) return Fail("ss link: unsupported method \"", written, "\"");
  return m;
}

Result<Converted> ConvertShadowsocks(std::string_view link) {
  std::string_view body = link.substr(link.find("://") + 3);
  // The remark is cut off before looking for "@", or a remark like "me@home" would make a Base64
  // link look like the plain form.
  std::string_view before_remark = body.substr(0, body.find('#'));
  UrlLink u;
  std::string method_password;
  if (before_remark.find('@') == std::string_view::npos) {
    // ss://BASE64(method:password@host:port)[?query]#remark; the decoded text is taken as it
    // stands (no percent escapes in it).
    std::string_view b64 = before_remark.substr(0, before_remark.find_first_of("/?"));
    auto plain = DecodeBase64Loose(b64);
    // The last "@" divides, so a password may contain one.
    size_t at = plain ? plain->rfind('@') : std::string::npos;
    if (at == std::string::npos) return Fail("ss link: neither user@host:port nor Base64 of it");
    auto info = CleanValue(plain->substr(0, at), "ss link: the user information");
    if (!info) return info.error();
    method_password = *info;
    // This branch does not go through ParseUrlLink, so the scheme that RequirePort names in its
    // error is set by hand.
    u.scheme = "ss";
    KH_TRY(ParseHostPort(std::string_view(*plain).substr(at + 1), "ss", u.host, u.port));
    if (size_t q = before_remark.find('?'); q != std::string_view::npos) {
      auto query = ParseQuery(before_remark.substr(q + 1), "ss");
      if (!query) return query.error();
      u.query = std::move(*query);
    }
    if (size_t h = body.find('#'); h != std::string_view::npos) u.remark = DecodeRemark(body.substr(h + 1));
  } else {
    auto parsed = ParseUrlLink(link);
    if (!parsed) return parsed.error();
    u = std::move(*parsed);
    // "method:password" percent-encoded (how 2022 keys are written), or Base64 of it.
    auto info = PairInfo(u.userinfo, "ss link: the user information");
    if (!info) return info.error();
    if (info->find(':') == std::string::npos)
      return Fail("ss link: the user information is neither method:password nor Base64 of it");
    method_password = *info;
  }
  auto port = RequirePort(u);
  if (!port) return port.error();
  auto plugin = Get(u.query, "plugin");
  // The plugin's name ends at the first ";", where its options begin: "obfs-local;obfs=http" is
  // reported as "obfs-local".
  if (!plugin.empty())
    return Fail("ss link needs the plugin \"", plugin.substr(0, plugin.find(';')), "\", which this client cannot run");
  size_t colon = method_password.find(':');
  auto method = SsMethod(method_password.substr(0, colon));
  if (!method) return method.error();
  std::string password = method_password.substr(colon + 1);
  if (password.empty()) return Fail("ss link has no password");
  return Converted{Outbound("shadowsocks", json::object{{"address", u.host}, {"port", *port}, {"method", *method},
                                                         {"password", password}}),
                   u.remark};
}

Result<Converted> ConvertSocks(std::string_view link) {
  auto u = ParseUrlLink(link);
  if (!u) return u.error();
  uint16_t port = *u->port;
  json::object settings{{"address", u->host}, {"port", port}};
  // Without user information neither "user" nor "pass" is written; with it both are, the password
  // possibly empty.
  if (u->has_userinfo) {
    // "user:pass" percent-encoded, Base64 of it, or a user name alone.
    auto info = PairInfo(u->userinfo, "socks link: the user information");
    if (!info) return info.error();
    const std::string& creds = *info;
    // Divides at the first ":", so a password may contain more of them.
    size_t colon = creds.find(':');
    std::string user = creds.substr(0, colon);
    std::string pass = colon == std::string::npos ? std::string() : creds.substr(colon + 1);
    if (user.empty()) return Fail("socks link has a password but no user name");
    // SOCKS5 sends the length of each in a single byte.
    if (user.size() > 255 || pass.size() > 255) return Fail("socks link: user name and password are limited to 255 bytes each");
    settings["user"] = user;
    settings["pass"] = pass;
  }
  return Converted{Outbound("socks", std::move(settings)), u->remark};
}

// vmess://BASE64(JSON): the JSON's members name the server, the user and the transport.
Result<Converted> ConvertVmess(std::string_view link) {
  auto text = DecodeBase64Loose(link.substr(8));
  if (!text) return Fail("vmess link: the text after vmess:// is not Base64");
  json::parse_options opt;
  // One level admits the object itself and refuses objects or arrays nested in it.
  opt.max_depth = 1;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec, {}, opt);
  if (ec || !v.is_object()) return Fail("vmess link: the Base64 text is not a JSON object");
  // Members, matched without regard to case; each either a text or a number.
  std::map<std::string, std::string> m;
  for (const auto& kv : v.as_object()) {
    std::string key(kv.key());
    std::string value;
    // Numbers become text, so "port": 443 and "port": "443" end up the same. Null counts as not
    // given; fractions and booleans are errors.
    if (kv.value().is_string()) value = std::string(kv.value().as_string());
    else if (kv.value().is_int64()) value = std::to_string(kv.value().as_int64());
    else if (kv.value().is_uint64()) value = std::to_string(kv.value().as_uint64());
    else if (kv.value().is_null()) continue;
    else return Fail("vmess link: \"", key, "\" must be a text or a whole number");
    // Checked after parsing because JSON escapes such as \n have by then become real control
    // characters.
    auto clean = CleanValue(value, "vmess link: \"" + key + "\"");
    if (!clean) return clean.error();
    if (!m.emplace(AsciiLower(key), *clean).second) return Fail("vmess link: \"", key, "\" is given more than once");
  }
  std::string address = AsciiLower(Get(m, "add"));
  // An IPv6 address may come with or without brackets; the document gets it without, as from the
  // URL-shaped links.
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  if (address.empty()) return Fail("vmess link has no server address (\"add\")");
  if (address.size() > 253) return Fail("vmess link: \"add\" is longer than 253 characters");
  // ":" is not in the list because IPv6 addresses contain it.
  if (address.find_first_of(" /?#@") != std::string::npos) return Fail("vmess link: \"add\" is not a host: \"", address, "\"");
  std::string port_text = Get(m, "port");
  if (port_text.empty()) return Fail("vmess link has no port");
  auto port = ParsePort(port_text, "vmess link:");
  if (!port) return port.error();
  auto id = UserId("vmess", "\"id\"", Get(m, "id"));
  if (!id) return id.error();
  std::string aid = Get(m, "aid");
  // Only the form of "aid" is checked; its value does not go into the outbound.
  if (!aid.empty() && !IsDigits(aid))
    return Fail("vmess link: \"aid\" must be a whole number, not \"", aid, "\"");
  std::string scy = AsciiLower(Get(m, "scy"));
  if (scy.empty()) scy = "auto";
  if (scy != "auto" && scy != "aes-128-gcm" && scy != "chacha20-poly1305" && scy != "none" && scy != "zero")
    return Fail("vmess link: \"scy\" must be auto, aes-128-gcm, chacha20-poly1305, none or zero, not \"", Get(m, "scy"), "\"");

  StreamParams p;
  p.scheme = "vmess";
  auto take = [&](Param& f, std::string_view key) { f = {Get(m, key), std::string(key)}; };
  take(p.network, "net");
  // The member "tls" holds the security name, so errors about it say "tls". An empty value means
  // none.
  take(p.security, "tls");
  take(p.sni, "sni");
  take(p.fp, "fp");
  take(p.alpn, "alpn");
  take(p.host, "host");
  take(p.path, "path");
  take(p.header_type, "type");
  take(p.allow_insecure, "allowInsecure");
  // The aliases tested below repeat those in NetworkName. A new one for gRPC has to be added in
  // both places, or the service name stays in "path", which the gRPC settings do not read.
  std::string net = AsciiLower(p.network.value);
  if (net == "grpc" || net == "gun") {
    // gRPC keeps its service name in "path" and its mode in "type".
    p.service_name = p.path;
    p.path = {};
    // Whole Params are moved, key included, so an error about the mode names "type", the member
    // the user wrote.
    p.mode = p.header_type;
    p.header_type = {};
  } else if (net == "xhttp" || net == "splithttp") {
    p.mode = p.header_type;
    p.header_type = {};
  } else if (net != "" && net != "tcp" && net != "raw") {
    p.header_type = {};  // the header type belongs to the raw transport
  }
  // Comes before BuildStream, which would otherwise complain about a missing public key that a
  // vmess link has no member for.
  if (AsciiLower(p.security.value) == "reality") return Fail("vmess link: \"tls\" must be tls or none: vmess links carry no REALITY key");
  auto stream = BuildStream(p);
  if (!stream) return stream.error();
  json::object ob = Outbound("vmess", json::object{{"address", address}, {"port", *port}, {"id", *id}, {"security", scy}});
  ob["streamSettings"] = std::move(stream->json);
  std::string remark = DecodeRemark(Get(m, "ps"));
  return Converted{std::move(ob), remark};
}

// One row of the prefix table. The converter gets the entire link, prefix included, and may count
// on the prefix having matched.
struct Scheme {
  std::string_view prefix;
  Result<Converted> (*convert)(std::string_view);
};

// Listed in the table so that these links get a reason of their own instead of the message that
// the text is not a share link.
Result<Converted> NoHysteria(std::string_view) {
  return Fail("Hysteria 2 links cannot be converted: the core has no Hysteria outbound");
}

// The prefixes the client recognises, in its order.
constexpr std::array<Scheme, 7> kSchemes = {{{"vless://", ConvertVless},
                                             {"vmess://", ConvertVmess},
                                             {"socks://", ConvertSocks},
                                             {"ss://", ConvertShadowsocks},
                                             {"trojan://", ConvertTrojan},
                                             {"hysteria2://", NoHysteria},
                                             {"hy2://", NoHysteria}}};

// The core builds the outbound as the daemon would; a module that is not linked in yet is no
// fault of the link.
Result<void> CoreCheck(const json::object& outbound, std::string_view scheme) {
  KH_TRY(RegisterCoreModules());
  // The outbound is tried alone and still without its tag, so clashes between links play no part
  // here.
  json::object doc{{"outbounds", json::array{outbound}}};
  auto config = core::LoadConfig("json", json::serialize(doc));
  // Recognised by the wording of the core's message: if that text changes, links that need such a
  // module will be refused.
  if (config.ok() || config.error().String().find("is not implemented yet") != std::string::npos) return Ok();
  return Fail(scheme, " link: the core refuses the converted outbound").Base(config.error());
}

// The tag a remark gives: trimmed, at most kMaxRemark code points, "proxy" when empty; a tag
// taken already, or one of the client's own, gets "-2", "-3", ...
std::string TagFor(std::string_view remark, std::set<std::string>& taken) {
  std::string_view r = Trim(remark);
  size_t end = 0, points = 0;
  while (end < r.size() && points < kMaxRemark) {
    // Steps by whole characters so that the cut never splits one. The minimum of 1 keeps the loop
    // moving even on a byte that is not valid UTF-8.
    end += std::max<size_t>(1, Utf8Sequence(r, end));
    ++points;
  }
  // Trimmed a second time because the cut can leave a space at the end.
  std::string base(Trim(r.substr(0, std::min(end, r.size()))));
  if (base.empty()) base = "proxy";
  auto free = [&](const std::string& t) {
    return !taken.contains(t) && std::find(kReservedTags.begin(), kReservedTags.end(), t) == kReservedTags.end();
  };
  std::string tag = base;
  // Example: the remarks "HK", "HK" and "HK-2" give "HK", "HK-2" and "HK-2-2"; "direct" gives
  // "direct-2". The suffix is added after the cut, so such a tag may be longer than kMaxRemark.
  for (int n = 2; !free(tag); ++n) tag = base + "-" + std::to_string(n);
  // Recorded at once so that the next link sees it; the caller must pass the same set for all
  // links of one text.
  taken.insert(tag);
  return tag;
}

Result<Converted> ConvertOne(std::string_view link) {
  if (link.size() > kMaxShareLink) return Fail("share link longer than ", kMaxShareLink, " bytes");
  for (const auto& s : kSchemes) {
    if (!StartsWithNoCase(link, s.prefix)) continue;
    auto c = s.convert(link);
    if (!c) return c.error();
    // Drops "://" from the prefix, so errors name the scheme in lower case however the link wrote
    // it.
    std::string_view scheme = s.prefix.substr(0, s.prefix.size() - 3);
    KH_TRY(CoreCheck(c->outbound, scheme));
    return c;
  }
  return Fail("not a share link: it must start with vless://, vmess://, socks://, ss://, trojan://, hysteria2:// or hy2://");
}

}  // namespace

Result<boost::json::object> ConvertShareLinks(std::string_view text) {
  if (text.size() > kMaxShareLinkText) return Fail("share-link text longer than ", kMaxShareLinkText, " bytes");
  struct Line {
    // Counted from 1 with blank lines included, so it matches what the user sees in an editor.
    size_t number;
    // A view into the caller's text, valid only during the call.
    std::string_view link;
  };
  std::vector<Line> lines;
  size_t number = 0;
  // The test on number lets an empty text through once, which yields no line and leads to the
  // error below. A line feed at the very end adds no further line.
  for (std::string_view rest = text; !rest.empty() || number == 0;) {
    ++number;
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    if (!line.empty()) lines.push_back({number, line});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return Fail("no share link in the text");

  json::array outbounds;
  std::set<std::string> taken;
  for (const auto& l : lines) {
    auto c = ConvertOne(l.link);
    if (!c) {
      // For a single link the line number would say nothing, so its error is returned unchanged.
      if (lines.size() == 1) return c.error();
      // The message is rebuilt with the line number in front, and the underlying cause is attached
      // again so that it is not lost.
      return Fail("line ", l.number, ": ", c.error().message()).Base(c.error().Unwrap());
    }
    json::object ob = std::move(c->outbound);
    // "tag" second, after "protocol", as people write outbounds.
    json::object tagged;
    tagged["protocol"] = ob["protocol"];
    tagged["tag"] = TagFor(c->remark, taken);
    // The remaining members follow in the order the converter added them: "settings", then
    // "streamSettings" where there is one.
    for (auto& kv : ob)
      if (kv.key() != "protocol") tagged[kv.key()] = std::move(kv.value());
    outbounds.emplace_back(std::move(tagged));
  }
  return json::object{{"outbounds", std::move(outbounds)}};
}

}  // namespace kh::vela
