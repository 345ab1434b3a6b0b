// Domain rules and IP rules: the rule texts of the configuration and their parsed records.
//
// Domain rule texts: "regexp:" + expression, "domain:" + name, "full:" + name, "keyword:" + text,
// "dotless:" [+ text without a dot], "geosite:" + code[@attr...], "ext:" / "ext-domain:" /
// "ext-site:" + file + ":" + code[@attr...]; any other text is a rule of the caller's default kind.
// IP rule texts: an address with an optional "/" prefix length, "geoip:" + code, "ext:" /
// "ext-ip:" + file + ":" + code; any number of leading "!" negate (each one toggles), and for file
// rules "!" in front of the code toggles as well.
//
// Parsing a file rule checks that the file holds the code (found through the asset lookup), so
// configuration errors surface when the configuration is built.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/geodata/rulefile.h"

namespace kh::geodata {

// A rule naming a site-file entry: `file` (asset name), `code` (upper case), `attrs` (lower-case
// attribute names joined by "@", possibly empty).
struct GeoSiteRule {
  std::string file;
  std::string code;
  std::string attrs;
  friend bool operator==(const GeoSiteRule&, const GeoSiteRule&) = default;
};

// One of a site-file rule or a custom domain pattern (monostate: neither, from a malformed record).
struct DomainRule {
  std::variant<std::monostate, GeoSiteRule, Domain> rule;
  friend bool operator==(const DomainRule&, const DomainRule&) = default;
};

struct GeoIPRule {
  std::string file;
  std::string code;
  bool reverse_match = false;
  friend bool operator==(const GeoIPRule&, const GeoIPRule&) = default;
};

// A custom prefix; the address is kept as written (masking happens when a set is built).
struct CIDRRule {
  CIDR cidr;
  bool reverse_match = false;
  friend bool operator==(const CIDRRule&, const CIDRRule&) = default;
};

struct IPRule {
  std::variant<std::monostate, GeoIPRule, CIDRRule> rule;
  friend bool operator==(const IPRule&, const IPRule&) = default;
};

// One rule text. Errors are wrapped as "illegal domain rule: " + the text (after the "geosite:"
// rewrite).
Result<DomainRule> ParseDomainRule(std::string_view text, strmatcher::Type default_type);
// A list of rule texts; the first error, wrapped as "illegal domain rule: " + the text as given.
Result<std::vector<DomainRule>> ParseDomainRules(const std::vector<std::string>& texts,
                                                 strmatcher::Type default_type);

// A list of IP rule texts; the first error, wrapped as "illegal ip rule: " + the text as written.
Result<std::vector<IPRule>> ParseIPRules(const std::vector<std::string>& texts);

// Text form of an IP address given as 4 or 16 bytes (IPv6 in its standard short form); the bytes
// in decimal between brackets for any other length.
std::string IPBytesText(std::span<const uint8_t> ip);

}  // namespace kh::geodata
