/*
 * Decodes the JSON of the routing section into a Config in two stages. RouterRecord::Decode checks
 * the outer shapes and keeps the raw elements; Build then sends each one through ParseBalancer or
 * ParseRule and stops at the first error. ParseRule reads the target tags itself and leaves the
 * remaining keys to DecodeFields, wrapping failures so that the error chain tells a bad target
 * from a bad field. ConfigFromJson runs both stages on a text. Keys are looked up in lower case,
 * so "sourceip" finds a document's "sourceIP".
 */
#include "core/app/router/conf.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <climits>

#include "core/infra/conf/common.h"

namespace kh::app::router {

namespace {

namespace json = conf::json;
constexpr std::string_view kCaller = "infra/conf";

Result<std::vector<std::string>> StringList(const json::value& v) { return conf::DecodeStringList(v); }

// Reads an object of texts; it serves both a rule's "attrs" and a webhook's "headers". A value
// that is not a text, such as {"k":1}, is an error.
Result<std::map<std::string, std::string>> Attributes(conf::Decoder& d, const json::value& v) {
  auto o = conf::Object::Of(d, v, "attrs");
  if (!o) return o.error();
  std::map<std::string, std::string> out;
  // With no object behind the value the result is an empty map, not an error.
  if (!o->object()) return out;
  for (const auto& kv : *o->object()) {
    // A null value counts as if its key were not there.
    if (kv.value().is_null()) continue;
    auto s = conf::DecodeString(d, kv.value(), "map[string]string");
    if (!s) return s.error();
    out[std::string(kv.key())] = std::move(*s);
  }
  return out;
}

Result<WebhookConfig> Webhook(conf::Decoder& d, const json::value& v) {
  auto o = conf::Object::Of(d, v, "webhook object");
  if (!o) return o.error();
  WebhookConfig w;
  KH_TRY(o->Get("url", w.url));
  KH_TRY(o->Get("deduplication", w.deduplication));
  if (const json::value* h = o->Find("headers")) {
    auto headers = Attributes(d, *h);
    if (!headers) return headers.error();
    w.headers = std::move(*headers);
  }
  return w;
}

Result<std::vector<geodata::IPRule>> IPList(const json::value& v) {
  auto texts = StringList(v);
  if (!texts) return texts.error();
  return geodata::ParseIPRules(*texts);
}

// Keeps a missing key apart from an empty list. No key gives nullopt and later no condition, while
// "port":"" gives a list without ranges and so a condition that no flow meets.
Result<std::optional<net::PortList>> Ports(const json::value* v) {
  if (!v) return std::optional<net::PortList>();
  auto p = conf::DecodePortList(*v);
  if (!p) return p.error();
  return std::optional<net::PortList>(std::move(*p));
}

// Every key but the three target keys; any failure is wrapped by the caller.
Result<void> DecodeFields(conf::Decoder& d, const conf::Object& o, RoutingRule& r) {
  // "domains" takes precedence and "domain" is read only when the first is not found; the two
  // lists are never merged.
  const json::value* domain = o.Find("domains");
  if (!domain) domain = o.Find("domain");
  if (domain) {
    auto texts = StringList(*domain);
    if (!texts) return texts.error();
    // Substr is the type for entries without a prefix of their own: in "example,domain:x.test" the
    // first is a substring rule and the second a domain rule.
    auto rules = geodata::ParseDomainRules(*texts, strmatcher::Type::Substr);
    if (!rules) return rules.error();
    r.domain = std::move(*rules);
  }
  if (const json::value* ip = o.Find("ip")) {
    auto rules = IPList(*ip);
    if (!rules) return rules.error();
    r.ip = std::move(*rules);
  }
  auto port = Ports(o.Find("port"));
  if (!port) return port.error();
  r.port_list = std::move(*port);
  if (const json::value* n = o.Find("network")) {
    auto networks = conf::DecodeNetworkList(*n);
    if (!networks) return networks.error();
    r.networks = std::move(*networks);
  }
  // The same precedence as for domains: "source" is only a fallback for "sourceIP".
  const json::value* source = o.Find("sourceip");
  if (!source) source = o.Find("source");
  if (source) {
    auto rules = IPList(*source);
    if (!rules) return rules.error();
    r.source_ip = std::move(*rules);
  }
  auto source_port = Ports(o.Find("sourceport"));
  if (!source_port) return source_port.error();
  r.source_port_list = std::move(*source_port);
  if (const json::value* local = o.Find("localip")) {
    auto rules = IPList(*local);
    if (!rules) return rules.error();
    r.local_ip = std::move(*rules);
  }
  auto local_port = Ports(o.Find("localport"));
  if (!local_port) return local_port.error();
  r.local_port_list = std::move(*local_port);
  auto vless_route = Ports(o.Find("vlessroute"));
  if (!vless_route) return vless_route.error();
  r.vless_route_list = std::move(*vless_route);
  // Pairs a key with the field it fills, so the four plain text lists share one loop. The pointers
  // refer to members of r, which outlives the loop.
  struct TextList {
    std::string_view key;
    std::vector<std::string>* out;
  };
  for (auto [key, out] : {TextList{"user", &r.user_email}, TextList{"inboundtag", &r.inbound_tag},
                          TextList{"protocol", &r.protocol}, TextList{"process", &r.process}}) {
    const json::value* v = o.Find(key);
    if (!v) continue;
    auto texts = StringList(*v);
    if (!texts) return texts.error();
    *out = std::move(*texts);
  }
  if (const json::value* attrs = o.Find("attrs")) {
    auto a = Attributes(d, *attrs);
    if (!a) return a.error();
    r.attributes = std::move(*a);
  }
  if (const json::value* hook = o.Find("webhook")) {
    auto w = Webhook(d, *hook);
    if (!w) return w.error();
    // A webhook without a URL is dropped, so a webhook that is set on a rule has a URL that is not
    // empty.
    if (!w->url.empty()) r.webhook = std::move(*w);
  }
  return {};
}

}  // namespace

Result<RoutingRule> ParseRule(const json::value& v) {
  conf::Decoder d;
  RoutingRule r;
  auto o = conf::Object::Of(d, v, "router rule object");
  if (!o) return Error::New(kCaller, "invalid router rule").Base(o.error());
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"ruletag", &r.rule_tag},
                          {"outboundtag", &r.tag},
                          {"balancertag", &r.balancing_tag}}) {
    if (auto got = o->Get(key, *out); !got.ok()) return Error::New(kCaller, "invalid router rule").Base(got.error());
  }
  // Tested before the other keys are decoded, so a rule without a target reports this error even
  // if its fields are malformed too.
  if (r.tag.empty() && r.balancing_tag.empty())
    return Error::New(kCaller, "neither outboundTag nor balancerTag is specified in routing rule");
  // The outbound tag wins when both are given, so a finished rule carries exactly one target.
  if (!r.tag.empty()) r.balancing_tag.clear();
  if (auto f = DecodeFields(d, *o, r); !f.ok()) return Error::New(kCaller, "invalid field rule").Base(f.error());
  return r;
}

namespace {

// The kind is checked first because to_number throws on a value that is not a number; here the
// caller gets a mismatch error that uses the text in what.
Result<double> Number(conf::Decoder& d, const json::value& v, std::string_view what) {
  if (!v.is_number()) return d.Mismatch(v, what);
  return v.to_number<double>();
}

// Keys that are not given leave the defaults of StrategyWeight in place.
Result<StrategyWeight> Weight(conf::Decoder& d, const json::value& v) {
  auto o = conf::Object::Of(d, v, "cost object");
  if (!o) return o.error();
  StrategyWeight w;
  KH_TRY(o->Get("regexp", w.regexp));
  KH_TRY(o->Get("match", w.match));
  if (const json::value* value = o->Find("value")) {
    auto n = Number(d, *value, conf::Object::FieldText("value", "float32"));
    if (!n) return n.error();
    w.value = static_cast<float>(*n);
  }
  return w;
}

// Wrong types are errors, but numbers out of range are pulled back into range or skipped, so such
// a setting does not stop the configuration from loading.
Result<std::shared_ptr<StrategyLeastLoadConfig>> LeastLoadSettings(conf::Decoder& d, const json::value& v) {
  auto o = conf::Object::Of(d, v, "least load settings");
  if (!o) return o.error();
  auto c = std::make_shared<StrategyLeastLoadConfig>();
  if (const json::value* costs = o->Find("costs")) {
    if (!costs->is_array()) return d.Mismatch(*costs, conf::Object::FieldText("costs", "array"));
    for (const auto& raw : costs->get_array()) {
      auto w = Weight(d, raw);
      if (!w) return w.error();
      c->costs.push_back(std::move(*w));
    }
  }
  if (const json::value* baselines = o->Find("baselines")) {
    if (!baselines->is_array()) return d.Mismatch(*baselines, conf::Object::FieldText("baselines", "array"));
    for (const auto& raw : baselines->get_array()) {
      auto b = conf::DecodeDuration(raw);
      if (!b) return b.error();
      // Durations of zero or less are left out; the others keep their order.
      if (b->count() > 0) c->baselines.push_back(*b);
    }
  }
  int64_t expected = 0;
  KH_TRY(o->Get("expected", expected));
  // Clamped as 64 bits before narrowing, so -3 becomes 0 and 5000000000 becomes 2147483647 instead
  // of wrapping round.
  c->expected = static_cast<int32_t>(std::clamp<int64_t>(expected, 0, INT32_MAX));
  if (const json::value* max_rtt = o->Find("maxrtt")) {
    auto m = conf::DecodeDuration(*max_rtt);
    if (!m) return m.error();
    // A negative limit is stored as zero.
    c->max_rtt = std::max(*m, std::chrono::nanoseconds(0));
  }
  if (const json::value* tolerance = o->Find("tolerance")) {
    auto t = Number(d, *tolerance, conf::Object::FieldText("tolerance", "float32"));
    if (!t) return t.error();
    // Limited to the range 0 to 1, so 1.5 is stored as 1.
    c->tolerance = static_cast<float>(std::clamp(*t, 0.0, 1.0));
  }
  return c;
}

}  // namespace

Result<BalancingRule> ParseBalancer(const json::value& v) {
  conf::Decoder d;
  auto o = conf::Object::Of(d, v, "balancer object");
  if (!o) return o.error();
  BalancingRule b;
  KH_TRY(o->Get("tag", b.tag));
  if (b.tag.empty()) return Error::New(kCaller, "empty balancer tag");
  if (const json::value* selector = o->Find("selector")) {
    auto list = StringList(*selector);
    if (!list) return list.error();
    b.outbound_selector = std::move(*list);
  }
  // Covers a missing "selector" as well as an empty one, since both leave the list empty.
  if (b.outbound_selector.empty()) return Error::New(kCaller, "empty selector list");
  KH_TRY(o->Get("fallbacktag", b.fallback_tag));
  std::string type;
  const json::value* settings = nullptr;
  if (const json::value* strategy = o->Find("strategy")) {
    auto so = conf::Object::Of(d, *strategy, "strategy object");
    if (!so) return so.error();
    KH_TRY(so->Get("type", type));
    settings = so->Find("settings");
  }
  // The lowered name is used for comparing and storing, while type keeps the original spelling for
  // the error message.
  b.strategy = conf::Lower(type);
  if (b.strategy.empty()) b.strategy = "random";
  if (b.strategy != "random" && b.strategy != "roundrobin" && b.strategy != "leastping" && b.strategy != "leastload")
    return Error::New(kCaller, "unknown balancing strategy: ", type);
  // Only this strategy has its settings decoded; for the other three they are not looked into.
  if (b.strategy == "leastload") {
    // Without settings an empty object is decoded, so a leastload balancer always gets a settings
    // object, filled with defaults.
    auto parsed = LeastLoadSettings(d, settings ? *settings : json::value(json::object()));
    if (!parsed) return Error::New(kCaller, "failed to parse to strategy config.").Base(parsed.error());
    b.strategy_settings = std::move(*parsed);
  }
  return b;
}

DomainStrategy ParseDomainStrategy(std::string_view text) {
  std::string s = conf::Lower(text);
  if (s == "ipifnonmatch") return DomainStrategy::IpIfNonMatch;
  if (s == "ipondemand") return DomainStrategy::IpOnDemand;
  return DomainStrategy::AsIs;
}

Result<void> RouterRecord::Decode(conf::Decoder& d, const json::value& v) {
  auto o = conf::Object::Of(d, v, "router object");
  if (!o) return o.error();
  KH_TRY(o->Get("domainstrategy", domain_strategy_));
  if (const json::value* rules = o->Find("rules")) {
    if (!rules->is_array()) return d.Mismatch(*rules, conf::Object::FieldText("rules", "array"));
    // Copied, so the record does not depend on the document staying alive until Build. The
    // elements themselves are not checked until then.
    rules_ = rules->get_array();
  }
  if (const json::value* balancers = o->Find("balancers")) {
    if (!balancers->is_array()) return d.Mismatch(*balancers, conf::Object::FieldText("balancers", "array"));
    balancers_ = balancers->get_array();
  }
  return {};
}

// Balancers are parsed before rules, so a bad balancer is reported first. Rules keep the order of
// the document, and one bad element fails the whole section.
Result<core::TypedMessage> RouterRecord::Build() const {
  auto config = std::make_shared<Config>();
  config->domain_strategy = ParseDomainStrategy(domain_strategy_);
  for (const auto& raw : balancers_) {
    auto balancer = ParseBalancer(raw);
    if (!balancer) return balancer.error();
    config->balancing_rule.push_back(std::move(*balancer));
  }
  for (const auto& raw : rules_) {
    auto rule = ParseRule(raw);
    if (!rule) return rule.error();
    config->rule.push_back(std::move(*rule));
  }
  return core::TypedMessage(std::move(config));
}

Result<std::shared_ptr<const Config>> ConfigFromJson(std::string_view text) {
  boost::system::error_code ec;
  // With an error code passed in, a syntax error is reported through ec and not thrown.
  json::value v = json::parse(text, ec);
  if (ec) return Error::New(kCaller, "invalid routing JSON: ", ec.message());
  conf::Decoder d;
  RouterRecord record;
  KH_TRY(record.Decode(d, v));
  auto built = record.Build();
  if (!built) return built.error();
  // The static cast relies on Build putting a Config, and nothing else, into the message.
  return std::static_pointer_cast<const Config>(*built);
}

}  // namespace kh::app::router
