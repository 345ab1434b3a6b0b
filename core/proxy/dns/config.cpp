/*
 * Turns the JSON settings of the DNS outbound into a Config. Decode does the work for both
 * entrances: ParseConfig calls it directly, and the registered DnsRecord calls it first and hands
 * out the result later from Build. Rules come either from the "rules" list, one DecodeRule call
 * per item, or from the older keys, which LegacyRules translates into the same rule type. The
 * first error ends decoding and no partial Config is returned.
 */
#include "core/proxy/dns/config.h"

#include <boost/json.hpp>

#include "core/common/log/log.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/json.h"
#include "core/infra/conf/registry.h"

namespace kh::dns_outbound {

namespace json = boost::json;
using conf::Decoder;
using conf::Object;

namespace {

// A missing key is no error here and leaves the text empty, so a rule without an action is refused
// later, when the empty text matches no known action.
Result<std::string> GetText(const Object& obj, std::string_view key) {
  std::string s;
  KH_TRY(obj.Get(key, s));
  return s;
}

// The value of `key`, or of its older name when only that one is given.
const json::value* FindEither(const Object& obj, std::string_view key, std::string_view older) {
  if (const json::value* v = obj.Find(key)) return v;
  return obj.Find(older);
}

// Keys are looked up in lower case, which also finds spellings such as qType; the mixed-case names
// given to FieldText serve the error messages.
Result<DNSRuleConfig> DecodeRule(Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "conf.DNSRuleConfig");
  if (!obj) return obj.error();
  DNSRuleConfig r;
  auto action = GetText(*obj, "action");
  if (!action) return action.error();
  const std::string a = conf::Lower(*action);
  if (a == "direct") r.action = RuleAction::Direct;
  else if (a == "drop") r.action = RuleAction::Drop;
  else if (a == "return") r.action = RuleAction::Return;
  else if (a == "hijack") r.action = RuleAction::Hijack;
  else return Error::New(kComponent, "unknown action: ", *action);

  // For example, "1-3" becomes 1, 2, 3. The counter is 32 bits wide because a 16-bit one would
  // wrap to 0 after 65535 and never leave a range that ends there.
  if (const json::value* q = obj->Find("qtype")) {
    auto list = conf::DecodePortList(*q);
    if (!list) return list.error();
    // Every range becomes its single types.
    for (const net::PortRange& range : list->Range)
      for (uint32_t t = range.From; t <= range.To && t <= 65535; ++t) r.q_type.push_back(static_cast<uint16_t>(t));
  }
  if (const json::value* dom = obj->Find("domain")) {
    auto texts = conf::DecodeStringList(*dom);
    if (!texts) return texts.error();
    // Substr applies to entries without a prefix, such as "ads"; "domain:example.com" keeps the
    // type its prefix names.
    auto rules = geodata::ParseDomainRules(*texts, strmatcher::Type::Substr);
    if (!rules) return rules.error();
    r.domain = std::move(*rules);
  }
  if (const json::value* rc = obj->Find("rcode")) {
    // Decoded as 64 bits so that -1 or 65536 reaches the range check and gets its message, instead
    // of being changed by the cast to 16 bits.
    auto code = conf::DecodeInt<int64_t>(d, *rc, Object::FieldText("rCode", "int64"));
    if (!code) return code.error();
    if (*code < 0 || *code > 65535) return Error::New(kComponent, "rCode out of range: ", *code);
    r.r_code = static_cast<uint16_t>(*code);
  }
  return r;
}

// The rules that stand for the older "nonIPQuery" and "blockTypes" keys.
Result<std::vector<DNSRuleConfig>> LegacyRules(Decoder& d, const Object& obj) {
  std::string mode = "reject";
  if (const json::value* m = obj.Find("nonipquery")) {
    auto text = conf::DecodeString(d, *m, Object::FieldText("nonIPQuery", "string"));
    if (!text) return text.error();
    if (!text->empty()) mode = *text;
  }
  // The mode is compared as written, so "Drop" is refused here although rule actions ignore case.
  // An empty text has already become "reject".
  if (mode != "reject" && mode != "drop" && mode != "skip") return Error::New(kComponent, "unknown nonIPQuery: ", mode);

  std::vector<uint16_t> block;
  if (const json::value* b = obj.Find("blocktypes")) {
    if (!b->is_array()) return d.Mismatch(*b, Object::FieldText("blockTypes", "[]int32"));
    for (const json::value& item : b->get_array()) {
      auto t = conf::DecodeInt<int64_t>(d, item, Object::FieldText("blockTypes", "[]int32"));
      if (!t) return t.error();
      if (*t < 0 || *t > 65535) return Error::New(kComponent, "legacy blockTypes qType out of range: ", *t);
      block.push_back(static_cast<uint16_t>(*t));
    }
  }

  // The order is fixed: blocked types, then the address types, then a rule without types that
  // covers the rest. With mode "drop" and blockTypes [65] this gives Drop {65}, Hijack {1, 28},
  // Drop {}.
  std::vector<DNSRuleConfig> rules;
  if (!block.empty()) {
    DNSRuleConfig r;
    r.q_type = block;
    // Only "reject" answers blocked types, with code 5 (REFUSED in DNS); "skip" drops them just as
    // "drop" does, and differs only in the last rule.
    if (mode == "reject") {
      r.action = RuleAction::Return;
      r.r_code = 5;
    } else {
      r.action = RuleAction::Drop;
    }
    rules.push_back(std::move(r));
  }
  DNSRuleConfig ip;
  ip.q_type = {1, 28};
  ip.action = RuleAction::Hijack;
  rules.push_back(std::move(ip));
  DNSRuleConfig rest;
  if (mode == "reject") {
    rest.action = RuleAction::Return;
    rest.r_code = 5;
  } else if (mode == "drop") {
    rest.action = RuleAction::Drop;
  } else {
    rest.action = RuleAction::Direct;
  }
  rules.push_back(std::move(rest));
  return rules;
}

Result<std::shared_ptr<Config>> Decode(Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "conf.DNSOutboundConfig");
  if (!obj) return obj.error();
  auto c = std::make_shared<Config>();

  if (const json::value* n = FindEither(*obj, "network", "rewritenetwork")) {
    auto text = conf::DecodeString(d, *n, Object::FieldText("network", "string"));
    if (!text) return text.error();
    // Any other text, such as "quic", is accepted and leaves the network unset, so the flow keeps
    // its own.
    const std::string lower = conf::Lower(*text);
    if (lower == "tcp") c->rewrite_server.network = net::Network::TCP;
    else if (lower == "udp") c->rewrite_server.network = net::Network::UDP;
  }
  if (const json::value* a = FindEither(*obj, "address", "rewriteaddress")) {
    auto addr = conf::DecodeAddress(*a);
    if (!addr) return addr.error();
    c->rewrite_server.address = std::move(*addr);
  }
  if (const json::value* p = FindEither(*obj, "port", "rewriteport")) {
    auto port = conf::DecodeInt<uint16_t>(d, *p, Object::FieldText("port", "uint16"));
    if (!port) return port.error();
    c->rewrite_server.port = *port;
  }
  KH_TRY(obj->Get("userlevel", c->user_level));

  const json::value* rules = obj->Find("rules");
  // Presence counts, not content: an empty blockTypes list still selects the older form and yields
  // its two standing rules, and an empty "rules" list beside it is still a conflict.
  const bool legacy = obj->Find("nonipquery") != nullptr || obj->Find("blocktypes") != nullptr;
  if (legacy) {
    if (rules) return Error::New(kComponent, "legacy nonIPQuery and blockTypes cannot be mixed with rules");
    log::LogError(Severity::Warning,
                  Error::New(kComponent, DeprecatedWarningText("\"nonIPQuery\" and \"blockTypes\"", "\"rules\""))
                      .AtWarning());
    auto built = LegacyRules(d, *obj);
    if (!built) return built.error();
    c->rule = std::move(*built);
  } else if (rules) {
    if (!rules->is_array()) return d.Mismatch(*rules, Object::FieldText("rules", "[]*conf.DNSRuleConfig"));
    for (const json::value& item : rules->get_array()) {
      auto r = DecodeRule(d, item);
      if (!r) return r.error();
      c->rule.push_back(std::move(*r));
    }
  }
  return c;
}

class DnsRecord final : public conf::Record {
 public:
  Result<void> Decode(Decoder& d, const json::value& v) override {
    // The qualified name is needed because the member Decode hides the free function. On failure
    // config_ is left untouched.
    auto c = dns_outbound::Decode(d, v);
    if (!c) return c.error();
    config_ = std::move(*c);
    return {};
  }
  Result<core::TypedMessage> Build() const override {
    // Build depends on an earlier successful Decode; repeated calls share the same const Config.
    if (!config_) return Error::New(kComponent, "dns settings were not decoded");
    return core::TypedMessage(config_);
  }

 private:
  std::shared_ptr<const Config> config_;
};

}  // namespace

Result<std::shared_ptr<const Config>> ParseConfig(const json::value& v) {
  Decoder d;
  auto c = Decode(d, v);
  if (!c) return c.error();
  // From here on the Config is const, so its holders can share it without copying.
  return std::shared_ptr<const Config>(std::move(*c));
}

Result<void> RegisterConfigRecord() {
  // The factory makes a new record for each request, so decoded settings are not shared between
  // outbounds.
  return conf::OutboundConfigs().Register("dns", [] { return std::make_unique<DnsRecord>(); });
}

}  // namespace kh::dns_outbound
