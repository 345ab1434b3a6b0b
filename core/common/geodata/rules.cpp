/*
 * Turns configuration rule texts into typed records. A domain text first has "geosite:" rewritten
 * to the "ext:" form, so both spellings share one file-rule parser, and a text without a file
 * prefix becomes a custom pattern. An IP text loses its leading negations and then takes either
 * the file route or the CIDR route. The inner parsers return bare reasons, which the public
 * functions wrap with the offending text. A file rule must also pass CheckCode, so parsing one
 * depends on its asset file.
 */
#include "core/common/geodata/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/common/geodata/log.h"

namespace kh::geodata {

namespace {

using strmatcher::Type;

// Strips the prefix only on a match; a failed call leaves s untouched, so callers can try several
// prefixes in a row.
bool Consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "file:code[@attr...]" after the "ext:" prefix.
Result<DomainRule> ParseSiteFileRule(std::string_view rest) {
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return Error::New(kCaller, "syntax error");
  std::string_view file = rest.substr(0, colon);
  if (file.empty()) return Error::New(kCaller, "empty file");
  std::string_view part = rest.substr(colon + 1);
  // Checked before the split, so an empty attribute is caught wherever it sits: "cn@" by its
  // ending, "cn@@ads" by the doubled sign. "@ads" gets past this and fails below as an empty code.
  if (part.ends_with('@') || part.find("@@") != std::string_view::npos) return Error::New(kCaller, "empty attr");
  size_t at = part.find('@');
  std::string_view code = part.substr(0, at);
  if (code.empty()) return Error::New(kCaller, "empty code");
  // Only the first "@" separates code from attributes: "ads@Ads@CN" gives code "ADS" and attrs
  // "ads@cn", in the order written.
  GeoSiteRule rule{std::string(file), Upper(code), at == std::string_view::npos ? "" : strmatcher::ToLower(part.substr(at + 1))};
  KH_TRY(CheckCode(rule.file, rule.code));
  return DomainRule{std::move(rule)};
}

Result<DomainRule> ParseCustomDomainRule(std::string_view text, Type default_type) {
  std::string_view rest = text;
  if (Consume(rest, "regexp:")) return DomainRule{Domain{Type::Regex, std::string(rest), {}}};
  if (Consume(rest, "domain:")) return DomainRule{Domain{Type::Domain, std::string(rest), {}}};
  if (Consume(rest, "full:")) return DomainRule{Domain{Type::Full, std::string(rest), {}}};
  if (Consume(rest, "keyword:")) return DomainRule{Domain{Type::Substr, std::string(rest), {}}};
  if (Consume(rest, "dotless:")) {
    if (rest.empty()) return DomainRule{Domain{Type::Regex, "^[^.]*$", {}}};
    if (rest.find('.') != std::string_view::npos) {
      return Error::New(kCaller, "substr in dotless rule should not contain a dot");
    }
    // "dotless:lo" becomes "^[^.]*lo[^.]*$", which finds "xlog" but not "lo.cal", because neither
    // side admits a dot.
    return DomainRule{Domain{Type::Regex, "^[^.]*" + std::string(rest) + "[^.]*$", {}}};
  }
  return DomainRule{Domain{default_type, std::string(text), {}}};
}

// Parses a text that already had its "geosite:" rewrite.
Result<DomainRule> ParseRewritten(std::string_view text, Type default_type) {
  std::string_view rest = text;
  // The chain works because a failed Consume changes nothing; "ext-site:" does not start with
  // "ext:", so the order of the three is free.
  if (Consume(rest, "ext:") || Consume(rest, "ext-domain:") || Consume(rest, "ext-site:")) {
    return ParseSiteFileRule(rest);
  }
  return ParseCustomDomainRule(text, default_type);
}

std::string RewriteGeoSite(std::string_view text) {
  std::string_view rest = text;
  if (Consume(rest, "geosite:")) return "ext:geosite.dat:" + std::string(rest);
  return std::string(text);
}

// A decimal prefix length; nullopt when the text is not a decimal number.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at every step keeps a long run of digits from wrapping round to a small, acceptable
    // length. The cap is far above 128, and ten times the cap still fits in 64 bits.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 40);
  }
  return v;
}

Result<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  // inet_pton needs a terminated string, hence the copy; without a slash the whole text is the
  // address.
  std::string addr(text.substr(0, slash));
  CIDR cidr;
  uint32_t max_len = 0;
  uint8_t b4[4], b16[16];
  bool mapped = false;
  if (::inet_pton(AF_INET, addr.c_str(), b4) == 1) {
    cidr.ip.assign(b4, b4 + 4);
    max_len = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), b16) == 1) {
    cidr.ip.assign(b16, b16 + 16);
    max_len = 128;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    mapped = std::memcmp(b16, kMapped, 12) == 0;
  } else {
    return Error::New(kCaller, "unsupported address family");
  }
  if (slash == std::string_view::npos) {
    cidr.prefix = max_len;
  } else {
    std::string_view len_text = text.substr(slash + 1);
    auto len = ParseDecimal(len_text);
    if (!len) return Error::New(kCaller, "invalid CIDR prefix length: ", len_text);
    if (*len > max_len) {
      // The parsed number may have been capped, so a long text is quoted instead. The cap, 2^40,
      // has 13 digits, so a text of up to 12 characters still holds its true value.
      return Error::New(kCaller, "CIDR prefix length ", len_text.size() > 12 ? std::string(len_text) : std::to_string(*len),
                        " exceeds max ", max_len);
    }
    cidr.prefix = static_cast<uint32_t>(*len);
  }
  // An IPv4-mapped IPv6 literal names IPv4 addresses, and addresses are matched as IPv4 in that
  // form; keep such a prefix in the IPv4 family so that it can match at all.
  if (mapped && cidr.prefix >= 96) {
    cidr.ip.erase(cidr.ip.begin(), cidr.ip.begin() + 12);
    cidr.prefix -= 96;
  }
  return cidr;
}

Result<IPRule> ParseIPRuleText(std::string_view text) {
  bool negate = false;
  std::string_view s = text;
  while (Consume(s, "!")) negate = !negate;
  // Declared outside the if because s may view this buffer until the function returns.
  std::string rewritten;
  if (std::string_view rest = s; Consume(rest, "geoip:")) {
    rewritten = "ext:geoip.dat:" + std::string(rest);
    s = rewritten;
  }
  if (Consume(s, "ext:") || Consume(s, "ext-ip:")) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return Error::New(kCaller, "syntax error");
    std::string_view file = s.substr(0, colon);
    if (file.empty()) return Error::New(kCaller, "empty file");
    std::string_view code = s.substr(colon + 1);
    bool negate_code = false;
    while (Consume(code, "!")) negate_code = !negate_code;
    if (code.empty()) return Error::New(kCaller, "empty code");
    // The two negations cancel out: "!geoip:!cn" sets both flags and gives a rule that is not
    // reversed.
    GeoIPRule rule{std::string(file), Upper(code), negate != negate_code};
    KH_TRY(CheckCode(rule.file, rule.code));
    return IPRule{std::move(rule)};
  }
  auto cidr = ParseCIDR(s);
  if (!cidr.ok()) return cidr.error();
  return IPRule{CIDRRule{std::move(*cidr), negate}};
}

}  // namespace

Result<DomainRule> ParseDomainRule(std::string_view text, Type default_type) {
  std::string rewritten = RewriteGeoSite(text);
  auto rule = ParseRewritten(rewritten, default_type);
  if (!rule.ok()) return Error::New(kCaller, "illegal domain rule: ", rewritten).Base(rule.error());
  return rule;
}

// All or nothing: one bad text discards the rules parsed before it. The result keeps the order of
// the texts, and an empty list gives an empty result.
Result<std::vector<DomainRule>> ParseDomainRules(const std::vector<std::string>& texts, Type default_type) {
  std::vector<DomainRule> rules;
  rules.reserve(texts.size());
  for (const auto& text : texts) {
    auto rule = ParseRewritten(RewriteGeoSite(text), default_type);
    if (!rule.ok()) return Error::New(kCaller, "illegal domain rule: ", text).Base(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::vector<IPRule>> ParseIPRules(const std::vector<std::string>& texts) {
  std::vector<IPRule> rules;
  rules.reserve(texts.size());
  for (const auto& text : texts) {
    auto rule = ParseIPRuleText(text);
    if (!rule.ok()) return Error::New(kCaller, "illegal ip rule: ", text).Base(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string IPBytesText(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.size() == 4 && ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf)) return buf;
  if (ip.size() == 16 && ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  // Reached for other lengths: bytes 1, 2, 3 give "[1 2 3]", and an empty span gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < ip.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ip[i]);
  }
  return out + "]";
}

}  // namespace kh::geodata
