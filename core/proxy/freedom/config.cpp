/*
 * Decoding turns the JSON settings of the outbound into a Config. ParseConfig and FreedomRecord
 * both run the internal Decode, which passes nested objects to DecodeFragment, DecodeNoise and
 * DecodeFinalRule; these read their numeric spans through ParseRange. The first error ends the
 * decoding and goes back to the caller, so a half-filled Config never gets out. A record has to
 * decode successfully before Build can return its settings.
 */
#include "core/proxy/freedom/config.h"

#include <boost/json.hpp>

#include <charconv>

#include "core/common/log/log.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/json.h"
#include "core/infra/conf/registry.h"

namespace kh::freedom {

namespace json = boost::json;
using conf::Decoder;
using conf::Object;

namespace {

// The result is a view into the caller's characters, so it must not outlive them. Text made up of
// blanks alone comes back empty.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// `whole` only feeds the error message, so a bad half such as "a" in "a-b" is reported with the
// full text the user wrote.
Result<uint64_t> ParseU64(std::string_view text, std::string_view whole) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so comparing p with the
  // end is what rejects "12x" or "3 ". A minus sign is not accepted for an unsigned type, and a
  // value beyond 64 bits is reported through ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return Error::New(kComponent, "invalid range string: ", whole);
  return v;
}

Range Ordered(uint64_t a, uint64_t b) { return a <= b ? Range{a, b} : Range{b, a}; }

// For "3-9" the dash is at index 1 and the halves are "3" and "9". For "-5-10" the search starts
// at 1 and finds the dash at index 2, so the first half is "-5", which ParseU64 refuses. A missing
// half, as in "5-", is an empty text and fails too.
Result<Range> ParseRangeText(std::string_view text) {
  // A leading minus belongs to the first number, so the separator is the second dash.
  size_t from = text.starts_with('-') ? 1 : 0;
  size_t dash = text.find('-', from);
  if (dash == std::string_view::npos) {
    auto v = ParseU64(text, text);
    if (!v) return v.error();
    return Range{*v, *v};
  }
  auto a = ParseU64(text.substr(0, dash), text);
  if (!a) return a.error();
  auto b = ParseU64(text.substr(dash + 1), text);
  if (!b) return b.error();
  // The ends may be written either way round: "9-3" becomes 3 to 9. Callers rely on this when they
  // test only Min for zero.
  return Ordered(*a, *b);
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length is also what keeps s[i + 1] inside the view in the loop below.
  if (s.size() % 2 != 0) return Error::New(kComponent, "odd length hex string");
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return Error::New(kComponent, "invalid byte in hex string");
    // The first digit supplies the high four bits: "1f" gives 1 << 4 | 15 = 31.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Unpadded URL-safe Base64; trailing bits that do not fill a byte must be zero.
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over after whole groups of four carries just 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return Error::New(kComponent, "illegal base64 data length");
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return Error::New(kComponent, "illegal base64 data");
    // acc holds the bits not yet written out and bits counts them. For "-_8" the values are 62, 63
    // and 60: after two characters acc is 4031 with 12 bits, giving 4031 >> 4 = 0xfb and leaving
    // 15; the third makes 15 << 6 | 60 = 1020 with 10 bits, giving 0xff and leaving 0.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // With "-_9" the last value is 61, so a 1 stays behind in the two spare bits and the text is
  // refused.
  if (acc != 0) return Error::New(kComponent, "illegal base64 data");
  return out;
}

// An absent key yields empty text, not an error, so callers treat "missing" and "empty" alike.
Result<std::string> GetText(const Object& o, std::string_view key) {
  std::string s;
  KH_TRY(o.Get(key, s));
  return s;
}

// "length" and "interval" are mandatory, while "packets" and "maxsplit" may be left out and then
// keep the zeros of the struct.
Result<Fragment> DecodeFragment(Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "conf.Fragment");
  if (!obj) return obj.error();
  Fragment f;
  if (const json::value* p = obj->Find("packets")) {
    // A non-string value also leaves text empty, so the branches below test is_string() again;
    // otherwise a plain integer would be taken for the empty string instead of reaching
    // ParseRange.
    std::string text = p->is_string() ? std::string(p->get_string()) : std::string();
    if (p->is_string() && text.empty()) {
      f.PacketsFrom = f.PacketsTo = 0;
    } else if (p->is_string() && conf::Lower(text) == "tlshello") {
      f.PacketsFrom = 0;
      f.PacketsTo = 1;
    } else {
      auto r = ParseRange(*p);
      if (!r) return Error::New(kComponent, "Invalid PacketsFrom").Base(r.error());
      f.PacketsFrom = r->Min;
      f.PacketsTo = r->Max;
      // Zero is reserved for the two modes set above. Without this check "0-1" would silently
      // select the TLS-hello mode. As the ends are ordered, "3-0" is caught as well.
      if (f.PacketsFrom == 0) return Error::New(kComponent, "PacketsFrom can't be 0");
    }
  }
  const json::value* length = obj->Find("length");
  if (!length) return Error::New(kComponent, "Length can't be empty");
  auto l = ParseRange(*length);
  if (!l) return l.error();
  if (l->Min == 0) return Error::New(kComponent, "LengthMin can't be 0");
  f.LengthMin = l->Min;
  f.LengthMax = l->Max;
  const json::value* interval = obj->Find("interval");
  if (!interval) return Error::New(kComponent, "Interval can't be empty");
  auto i = ParseRange(*interval);
  if (!i) return i.error();
  f.IntervalMin = i->Min;
  f.IntervalMax = i->Max;
  if (const json::value* m = obj->Find("maxsplit")) {
    auto r = ParseRange(*m);
    if (!r) return r.error();
    f.MaxSplitMin = r->Min;
    f.MaxSplitMax = r->Max;
  }
  return f;
}

// "type" decides how "packet" is read: "rand" takes it as a length range and leaves Packet empty,
// the others turn it into the bytes to send.
Result<Noise> DecodeNoise(Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "conf.Noise");
  if (!obj) return obj.error();
  Noise n;
  // "type" is matched exactly: the other keys follow the document's case-free rule.
  std::string type;
  if (const json::value* t = obj->Find("type")) {
    if (!t->is_string()) return d.Mismatch(*t, Object::FieldText("type", "string"));
    type = std::string(t->get_string());
  }
  const json::value* packet = obj->Find("packet");
  std::string text;
  if (packet && packet->is_string()) text = std::string(TrimSpace(packet->get_string()));
  if (type == "rand") {
    // A string is wrapped again after trimming so that " 10-20 " is accepted, since ParseU64
    // tolerates no blanks. An absent packet is reported as an invalid range.
    Result<Range> r = packet ? (packet->is_string() ? ParseRange(json::value(text)) : ParseRange(*packet))
                             : Result<Range>(Error::New(kComponent, "invalid range string: "));
    if (!r) return Error::New(kComponent, "invalid value for rand Length").Base(r.error());
    if (r->Min == 0) return Error::New(kComponent, "rand lengthMin or lengthMax cannot be 0");
    n.LengthMin = r->Min;
    n.LengthMax = r->Max;
  } else {
    if (packet && !packet->is_string()) return d.Mismatch(*packet, Object::FieldText("packet", "string"));
    if (type == "str") {
      n.Packet.assign(text.begin(), text.end());
    } else if (type == "hex") {
      auto b = DecodeHex(text);
      if (!b) return Error::New(kComponent, "Invalid hex string").Base(b.error());
      n.Packet = std::move(*b);
    } else if (type == "base64") {
      std::string s;
      // Both Base64 alphabets are accepted by mapping the standard one to the URL-safe one and
      // dropping the padding: "+/8=" becomes "-_8".
      for (char c : text) {
        if (c == '=') continue;
        s.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
      }
      auto b = DecodeBase64URL(s);
      if (!b) return Error::New(kComponent, "Invalid base64 string").Base(b.error());
      n.Packet = std::move(*b);
    } else {
      return Error::New(kComponent, "Invalid packet, only rand/str/hex/base64 are supported");
    }
  }
  if (const json::value* delay = obj->Find("delay")) {
    auto r = ParseRange(*delay);
    if (!r) return r.error();
    n.DelayMin = r->Min;
    n.DelayMax = r->Max;
  }
  auto apply = GetText(*obj, "applyto");
  if (!apply) return apply.error();
  std::string a = conf::Lower(*apply);
  // An absent "applyto", "ip" and "all" mean the same thing.
  if (a.empty() || a == "ip" || a == "all") n.ApplyTo = ApplyTo::IP;
  else if (a == "ipv4") n.ApplyTo = ApplyTo::IPv4;
  else if (a == "ipv6") n.ApplyTo = ApplyTo::IPv6;
  else return Error::New(kComponent, "Invalid applyTo, only ip/ipv4/ipv6 are supported");
  return n;
}

// Only "action" is mandatory: when it is absent its text is empty and matches neither name. Each
// other key that is absent leaves its field empty.
Result<FinalRuleConfig> DecodeFinalRule(Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "conf.FinalRuleConfig");
  if (!obj) return obj.error();
  FinalRuleConfig r;
  auto action = GetText(*obj, "action");
  if (!action) return action.error();
  std::string a = conf::Lower(*action);
  if (a == "allow") r.Action = RuleAction::Allow;
  else if (a == "block") r.Action = RuleAction::Block;
  else return Error::New(kComponent, "unknown action: ", *action);
  if (const json::value* n = obj->Find("network")) {
    auto list = conf::DecodeNetworkList(*n);
    if (!list) return list.error();
    r.Networks = std::move(*list);
  }
  if (const json::value* p = obj->Find("port")) {
    auto list = conf::DecodePortList(*p);
    if (!list) return list.error();
    r.PortList = std::move(*list);
  }
  if (const json::value* ip = obj->Find("ip")) {
    auto texts = conf::DecodeStringList(*ip);
    if (!texts) return texts.error();
    auto rules = geodata::ParseIPRules(*texts);
    if (!rules) return rules.error();
    r.Ip = std::move(*rules);
  }
  if (const json::value* bd = obj->Find("blockdelay")) {
    auto range = ParseRange(*bd);
    if (!range) return range.error();
    r.BlockDelay = *range;
  }
  return r;
}

Result<std::shared_ptr<Config>> Decode(Decoder& d, const json::value& v) {
  auto obj = Object::Of(d, v, "conf.FreedomConfig");
  if (!obj) return obj.error();
  auto c = std::make_shared<Config>();

  auto domain = GetText(*obj, "domainstrategy");
  if (!domain) return domain.error();
  auto target = GetText(*obj, "targetstrategy");
  if (!target) return target.error();
  // A non-empty "targetstrategy" wins over "domainstrategy". When both are empty, "asis" is parsed
  // instead.
  std::string strategy = target->empty() ? *domain : *target;
  auto s = transport::internet::ParseDomainStrategy(strategy.empty() ? "asis" : strategy);
  if (!s) return Error::New(kComponent, "unsupported domain strategy: ", strategy);
  c->DomainStrategy = *s;

  // The old "noise" key stops decoding, whereas "ipsblocked" only logs a warning and its value is
  // ignored.
  if (obj->Find("noise")) return RemovedError(kComponent, "noise = { ... }", "noises = [ { ... } ]");
  if (obj->Find("ipsblocked"))
    log::LogError(Severity::Warning, RemovedError(kComponent, "\"ipsBlocked\"", "\"finalRules\"").AtWarning());

  auto redirect = GetText(*obj, "redirect");
  if (!redirect) return redirect.error();
  if (!redirect->empty()) {
    std::string_view text = *redirect;
    // Splitting at the last colon keeps the colons of a bracketed IPv6 host: "[2001:db8::1]:8443"
    // gives the host "[2001:db8::1]" and the port "8443". Without brackets, "2001:db8::1" leaves
    // the host "2001:db8:", which the check below refuses as ambiguous.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return Error::New(kComponent, "invalid redirect address: ", text)
          .Base(Error::New(kComponent, "address ", text, ": missing port in address"));
    std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']')))
      return Error::New(kComponent, "invalid redirect address: ", text)
          .Base(Error::New(kComponent, "address ", text, ": too many colons in address"));
    DestinationOverride o;
    if (!host.empty()) o.Address = net::ParseAddress(host);
    auto port = net::PortFromString(text.substr(colon + 1));
    if (!port) return Error::New(kComponent, "invalid redirect port: ", text).Base(port.error());
    o.Port = *port;
    c->DestinationOverride = std::move(o);
  }

  KH_TRY(obj->Get("userlevel", c->UserLevel));
  KH_TRY(obj->Get("proxyprotocol", c->ProxyProtocol));

  if (const json::value* f = obj->Find("fragment")) {
    auto frag = DecodeFragment(d, *f);
    if (!frag) return frag.error();
    c->Fragment = *frag;
  }
  if (const json::value* n = obj->Find("noises")) {
    if (!n->is_array()) return d.Mismatch(*n, Object::FieldText("noises", "[]*conf.Noise"));
    for (const auto& item : n->get_array()) {
      auto noise = DecodeNoise(d, item);
      if (!noise) return noise.error();
      c->Noises.push_back(std::move(*noise));
    }
  }
  if (const json::value* rules = obj->Find("finalrules")) {
    if (!rules->is_array()) return d.Mismatch(*rules, Object::FieldText("finalRules", "[]*conf.FinalRuleConfig"));
    for (const auto& item : rules->get_array()) {
      auto rule = DecodeFinalRule(d, item);
      if (!rule) return rule.error();
      c->FinalRules.push_back(std::move(*rule));
    }
  }
  return c;
}

// Holds the Config between the two steps of a record, Decode and then Build.
class FreedomRecord final : public conf::Record {
 public:
  Result<void> Decode(Decoder& d, const json::value& v) override {
    // The qualification is needed: a plain Decode here would name this member function, not the
    // free one.
    auto c = freedom::Decode(d, v);
    if (!c) return c.error();
    // Assigned only on success, so a failed call does not disturb a Config decoded earlier.
    config_ = std::move(*c);
    return {};
  }
  Result<core::TypedMessage> Build() const override {
    if (!config_) return Error::New(kComponent, "freedom settings were not decoded");
    return core::TypedMessage(config_);
  }

 private:
  std::shared_ptr<const Config> config_;
};

}  // namespace

Result<Range> ParseRange(const json::value& v) {
  if (v.is_uint64()) return Range{v.get_uint64(), v.get_uint64()};
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so ordinary
  // numbers arrive here. Negative integers and fractions fall through to the error at the end.
  if (v.is_int64() && v.get_int64() >= 0) {
    auto n = static_cast<uint64_t>(v.get_int64());
    return Range{n, n};
  }
  if (v.is_string()) return ParseRangeText(v.get_string());
  return Error::New(kComponent, "Invalid integer range, expected either string of form \"1-2\" or plain integer.");
}

Result<std::shared_ptr<const Config>> ParseConfig(const json::value& v) {
  // This Decoder lives only for the call, so the caller gets the error but not the mismatch
  // position a Decoder can record.
  Decoder d;
  auto c = Decode(d, v);
  if (!c) return c.error();
  return std::shared_ptr<const Config>(std::move(*c));
}

Result<void> RegisterConfigRecord() {
  // A factory is registered, not a record, so each call of it makes a fresh FreedomRecord with its
  // own config_.
  return conf::OutboundConfigs().Register("freedom", [] { return std::make_unique<FreedomRecord>(); });
}

}  // namespace kh::freedom
