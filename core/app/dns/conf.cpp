// The "dns" and "fakeDns" sections of the configuration document, and the module's registration.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/app/dns/config.h"
#include "core/app/dns/dns.h"
#include "core/app/dns/fakedns.h"
#include "core/app/dns/system_resolver.h"
#include "core/common/log/log.h"
#include "core/core/instance.h"
#include "core/infra/conf/common.h"
#include "core/infra/conf/registry.h"

namespace kh::app::dns {

namespace json = boost::json;
using conf::Decoder;
using conf::Object;

namespace {

constexpr std::string_view kCaller = "infra/conf";

// The casts to unsigned char matter: std::isspace has undefined behaviour for negative values,
// which plain char can give for non-ASCII bytes.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Returns the address as raw bytes. A text starting with "env:" is replaced by the value of the
// variable named after those four characters, and that value must be an IP address too; a domain
// name is an error.
Result<std::vector<uint8_t>> DecodeClientIP(Decoder& d, const json::value& v) {
  auto s = conf::DecodeString(d, v, "client IP");
  if (!s.ok()) return s.error();
  std::string text = s->rfind("env:", 0) == 0 ? conf::EnvValue(s->substr(4)) : *s;
  net::Address a = net::ParseAddress(text);
  if (!a.IsIP()) return Error::New(kCaller, "not an IP address:", text);
  auto b = a.IP();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// A missing key and an empty list give the same result, so callers need no separate case for
// absent options.
Result<std::vector<std::string>> OptList(const Object& o, std::string_view key) {
  const json::value* v = o.Find(key);
  if (!v) return std::vector<std::string>{};
  return conf::DecodeStringList(*v);
}

// Builds one normalised piece of the policy key. Items are trimmed, lowercased and sorted, so the
// order and case of a list do not matter: " B" and "a" under "domains" become "domains=a,b|", and
// an empty list becomes "domains=[]|". The list is taken by value, so the caller's copy keeps its
// order.
std::string PolicyPart(std::string_view name, std::vector<std::string> items) {
  if (items.empty()) return std::string(name) + "=[]|";
  for (auto& s : items) s = LowerName(Trim(s));
  std::sort(items.begin(), items.end());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + items[i];
  return std::string(name) + "=" + joined + "|";
}

// A decoded server together with the text that decides which servers share a policy number;
// DnsRecord turns that text into the number.
struct ServerJson {
  NameServer ns;
  std::string policy_key;
};

// Accepts a bare address string or an object. The string form sets only the address, so the shared
// code after the branches sees empty lists, an empty strategy and an empty tag, and the remaining
// options keep the defaults of NameServer.
Result<ServerJson> DecodeServer(Decoder& d, const json::value& v) {
  ServerJson out;
  NameServer& ns = out.ns;
  std::string qs, tag;
  std::vector<std::string> domains, expected, expect, unexpected;
  // Stands in the policy key for a server without its own client IP, keeping it distinct from a
  // server that sets one.
  std::string client_text = "none";
  if (v.is_string()) {
    std::string text(v.get_string());
    if (text.rfind("env:", 0) == 0) text = conf::EnvValue(text.substr(4));
    net::Address a = net::ParseAddress(text);
    if (a.IsDomain()) {
      // The domain form keeps the text as written, not the parsed domain.
      ns.address.address.domain = text;
    } else {
      auto b = a.IP();
      ns.address.address.ip.assign(b.begin(), b.end());
    }
  } else if (v.is_object()) {
    auto o = Object::Of(d, v, "name server object");
    if (!o.ok()) return o.error();
    const json::value* addr = o->Find("address");
    if (!addr) return Error::New(kCaller, "nameserver address is not specified");
    auto a = conf::DecodeAddress(*addr);
    if (!a.ok()) return a.error();
    if (a->IsDomain()) {
      ns.address.address.domain = a->Domain();
    } else {
      auto b = a->IP();
      ns.address.address.ip.assign(b.begin(), b.end());
    }
    KH_TRY(o->Get("port", ns.address.port));
    if (const json::value* c = o->Find("clientip")) {
      auto ip = DecodeClientIP(d, *c);
      if (!ip.ok()) return ip.error();
      ns.client_ip = *ip;
      // The key uses the printed form of the parsed address, so different spellings of one address
      // give the same key.
      client_text = net::IPText(*net::IPAddress(ns.client_ip));
    }
    KH_TRY(o->Get("skipfallback", ns.skip_fallback));
    auto dl = OptList(*o, "domains");
    if (!dl.ok()) return dl.error();
    domains = *dl;
    auto el = OptList(*o, "expectedips");
    if (!el.ok()) return el.error();
    expected = *el;
    auto el2 = OptList(*o, "expectips");
    if (!el2.ok()) return el2.error();
    expect = *el2;
    auto ul = OptList(*o, "unexpectedips");
    if (!ul.ok()) return ul.error();
    unexpected = *ul;
    KH_TRY(o->Get("querystrategy", qs));
    KH_TRY(o->Get("tag", tag));
    // This default belongs to the object form; a server given as a string never gets here and
    // keeps the timeout of NameServer.
    uint64_t timeout = 4000;
    KH_TRY(o->Get("timeoutms", timeout));
    ns.timeout_ms = timeout;
    KH_TRY(o->Get("disablecache", ns.disable_cache));
    KH_TRY(o->Get("servestale", ns.serve_stale));
    KH_TRY(o->Get("serveexpiredttl", ns.serve_expired_ttl));
    KH_TRY(o->Get("finalquery", ns.final_query));
  } else {
    return Error::New(kCaller, "failed to parse name server: ", conf::RawText(v));
  }
  ns.address.network = net::Network::UDP;
  ns.query_strategy = ParseQueryStrategy(qs);
  ns.tag = tag;
  auto rules = geodata::ParseDomainRules(domains, strmatcher::Type::Substr);
  if (!rules.ok()) return rules.error();
  ns.domain = *rules;
  ns.domain_texts = domains;
  // "expectedips" wins when it is not empty, and "expectips" is used only otherwise; the two are
  // never joined.
  std::vector<std::string> ip_rules = expected.empty() ? expect : expected;
  auto split = [](std::vector<std::string> in, bool& star) {
    std::vector<std::string> out;
    for (auto& s : in) {
      if (Trim(s) == "*") {
        star = true;
      } else {
        out.push_back(std::move(s));
      }
    }
    return out;
  };
  auto exp_rules = geodata::ParseIPRules(split(ip_rules, ns.act_prior));
  if (!exp_rules.ok()) return exp_rules.error();
  ns.expected_ip = *exp_rules;
  auto unexp_rules = geodata::ParseIPRules(split(unexpected, ns.act_unprior));
  if (!unexp_rules.ok()) return unexp_rules.error();
  ns.unexpected_ip = *unexp_rules;

  // Address, port, timeout, cache options and finalquery are left out, so servers that differ only
  // in those share a policy. The earlier splitting worked on copies, so the lists here still
  // contain any "*". A new option that should separate policies has to be added to this text.
  out.policy_key = "client=" + client_text + "|" + (ns.skip_fallback ? "skip=1|" : "skip=0|") + "qs=" +
                   LowerName(Trim(qs)) + "|" + "tag=" + LowerName(Trim(tag)) + "|" + PolicyPart("domains", domains) +
                   PolicyPart("expected", expected) + PolicyPart("expect", expect) +
                   PolicyPart("unexpected", unexpected);
  return out;
}

// Brings both accepted forms, one string or an array of strings, to a list; any other value, also
// inside the array, is an error.
Result<std::vector<std::string>> HostValues(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.emplace_back(v.get_string());
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!e.is_string()) return Error::New(kCaller, "invalid DNS hosts");
      out.emplace_back(e.get_string());
    }
  } else {
    return Error::New(kCaller, "invalid DNS hosts");
  }
  return out;
}

Result<HostMapping> MakeMapping(std::string_view key, const std::vector<std::string>& values) {
  HostMapping m;
  auto rule = geodata::ParseDomainRule(key, strmatcher::Type::Full);
  if (!rule.ok()) return rule.error();
  m.domain = *rule;
  for (const std::string& v : values) {
    // A value starting with "#" is stored whole, including that sign, in the field otherwise used
    // for the alias, and it ends the list in the same way. The emptiness test has to come before
    // the first character is read.
    if (!v.empty() && v[0] == '#') {
      m.proxied_domain = v;
      m.ip.clear();
      break;
    }
    net::Address a = net::ParseAddress(v);
    if (a.IsIP()) {
      auto b = a.IP();
      m.ip.emplace_back(b.begin(), b.end());
    } else {
      // The first domain makes the key an alias of it; addresses are ignored.
      m.proxied_domain = a.Domain();
      m.ip.clear();
      break;
    }
  }
  return m;
}

// Decode fills config_ step by step and stops at the first error, so config_ may be partly filled
// after a failure. Build hands out a copy, which leaves the record unchanged.
class DnsRecord final : public conf::Record {
 public:
  Result<void> Decode(Decoder& d, const json::value& v) override {
    auto o = Object::Of(d, v, "dns object");
    if (!o.ok()) return o.error();
    if (const json::value* servers = o->Find("servers")) {
      if (!servers->is_array()) return d.Mismatch(*servers, Object::FieldText("servers", "array"));
      // Lives for one Decode call, so policy numbers are unique only within one "dns" section.
      std::map<std::string, uint32_t> policies;
      for (const auto& s : servers->get_array()) {
        auto sj = DecodeServer(d, s);
        if (!sj.ok()) return Error::New(kCaller, "failed to build nameserver").Base(sj.error());
        // The new number is computed before the insertion, so numbering starts at 1. A key already
        // present keeps its number: servers with keys x, y, x get 1, 2, 1.
        auto [it, fresh] = policies.emplace(sj->policy_key, static_cast<uint32_t>(policies.size() + 1));
        sj->ns.policy_id = it->second;
        config_.name_server.push_back(std::move(sj->ns));
      }
    }
    if (const json::value* hosts = o->Find("hosts")) {
      if (!hosts->is_object()) return Error::New(kCaller, "failed to build hosts").Base(Error::New(kCaller, "invalid DNS hosts"));
      for (const auto& kv : hosts->get_object()) {
        auto values = HostValues(kv.value());
        if (!values.ok()) return Error::New(kCaller, "failed to build hosts").Base(values.error());
        auto m = MakeMapping(kv.key(), *values);
        if (!m.ok()) return Error::New(kCaller, "failed to build hosts").Base(m.error());
        config_.static_hosts.push_back(std::move(*m));
      }
    }
    if (const json::value* c = o->Find("clientip")) {
      auto ip = DecodeClientIP(d, *c);
      if (!ip.ok()) return ip.error();
      config_.client_ip = *ip;
    }
    KH_TRY(o->Get("tag", config_.tag));
    std::string qs;
    KH_TRY(o->Get("querystrategy", qs));
    config_.query_strategy = ParseQueryStrategy(qs);
    KH_TRY(o->Get("disablecache", config_.disable_cache));
    KH_TRY(o->Get("servestale", config_.serve_stale));
    KH_TRY(o->Get("serveexpiredttl", config_.serve_expired_ttl));
    KH_TRY(o->Get("disablefallback", config_.disable_fallback));
    KH_TRY(o->Get("disablefallbackifmatch", config_.disable_fallback_if_match));
    KH_TRY(o->Get("enableparallelquery", config_.enable_parallel_query));
    bool system_hosts = false;
    KH_TRY(o->Get("usesystemhosts", system_hosts));
    // System entries are appended after the configured hosts, so they come later in static_hosts.
    // A file that cannot be opened fails the whole section.
    if (system_hosts) {
      auto sys = ReadSystemHosts("/etc/hosts");
      if (!sys.ok()) return Error::New(kCaller, "failed to read system hosts").Base(sys.error());
      for (auto& m : *sys) config_.static_hosts.push_back(std::move(m));
    }
    return {};
  }

  Result<core::TypedMessage> Build() const override { return core::TypedMessage(std::make_shared<Config>(config_)); }

  static Result<std::vector<HostMapping>> ReadSystemHosts(const std::string& path) {
    std::ifstream f(path);
    if (!f) return Error::New(kCaller, "cannot open ", path);
    std::vector<HostMapping> out;
    std::string line;
    while (std::getline(f, line)) {
      // The comment is cut before the line is split, so words after "#" are not taken for names.
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string p; fields >> p;) parts.push_back(p);
      if (parts.size() < 2) continue;
      net::Address ip = net::ParseAddress(parts[0]);
      if (!ip.IsIP()) continue;
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string name = LowerName(parts[i]);
        // One trailing dot is removed so that a fully qualified name is stored like a plain one; a
        // name that was just "." becomes empty and is skipped.
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (name.empty()) continue;
        // The "full:" prefix states the rule type in the text itself. A name that does not form a
        // valid rule is dropped, so one odd line does not stop the configuration from loading.
        auto m = MakeMapping("full:" + name, {net::IPText(ip)});
        if (m.ok()) out.push_back(std::move(*m));
      }
    }
    return out;
  }

 private:
  Config config_;
};

// Accepts a single pool object or an array of them, and collects both into the same pool list.
class FakeDnsRecord final : public conf::Record {
 public:
  Result<void> Decode(Decoder& d, const json::value& v) override {
    // Appends the pool only after both fields were read without error; in an array, the first bad
    // element ends the decoding.
    auto one = [&](const json::value& e) -> Result<void> {
      if (!e.is_object()) return Error::New(kCaller, "invalid fakedns config");
      auto o = Object::Of(d, e, "fakedns object");
      if (!o.ok()) return o.error();
      FakeDnsPool p;
      KH_TRY(o->Get("ippool", p.IpPool));
      KH_TRY(o->Get("poolsize", p.LruSize));
      config_.Pools.push_back(std::move(p));
      return {};
    };
    if (v.is_object()) return one(v);
    if (v.is_array()) {
      for (const auto& e : v.get_array()) KH_TRY(one(e));
      return {};
    }
    return Error::New(kCaller, "invalid fakedns config");
  }
  Result<core::TypedMessage> Build() const override {
    // An empty array passes Decode without error, so the check for at least one pool is made here.
    if (config_.Pools.empty()) return Error::New(kCaller, "no valid FakeDNS config");
    return core::TypedMessage(std::make_shared<FakeDnsPoolMulti>(config_));
  }

 private:
  FakeDnsPoolMulti config_;
};

}  // namespace

// Letter case is ignored, so "UseIPv4" gives USE_IP4. Text that matches no spelling, including an
// empty or mistyped one, gives USE_IP without an error, which is why an absent option needs no
// special handling by the callers.
QueryStrategy ParseQueryStrategy(std::string_view text) {
  std::string s = LowerName(text);
  for (const char* v : {"useip4", "use_ip4", "use-ip4", "useipv4", "use_ipv4", "use-ipv4", "use_ip_v4", "use-ip-v4"})
    if (s == v) return QueryStrategy::USE_IP4;
  for (const char* v : {"useip6", "use_ip6", "use-ip6", "useipv6", "use_ipv6", "use-ipv6", "use_ip_v6", "use-ip-v6"})
    if (s == v) return QueryStrategy::USE_IP6;
  for (const char* v : {"usesys", "use_sys", "use-sys", "usesystem", "use_system", "use-system"})
    if (s == v) return QueryStrategy::USE_SYS;
  return QueryStrategy::USE_IP;
}

// Registers the two section decoders, the fake DNS part, the system resolver and finally the
// factory that builds a DNS object from a Config. A failed registration returns at once, and the
// later steps are not run.
Result<void> RegisterDns() {
  KH_TRY(conf::SectionConfigs().Register("dns", [] { return conf::RecordPtr(std::make_unique<DnsRecord>()); }));
  KH_TRY(conf::SectionConfigs().Register("fakeDns", [] { return conf::RecordPtr(std::make_unique<FakeDnsRecord>()); }));
  KH_TRY(RegisterFakeDns());
  InstallSystemResolver();
  return core::RegisterConfig<Config>([](const Context& ctx, const Config& c) -> Result<core::ObjectPtr> {
    // Shared between the DNS object and the callbacks below, which fill in the dispatcher and the
    // fake DNS engine once those are available. DNS::New therefore runs before either is set,
    // while the executor is already in place.
    auto deps = std::make_shared<ServerDeps>();
    core::InstancePtr instance = core::FromContext(ctx);
    // A context without an instance still yields a DNS object, but with no executor set here and
    // no features requested.
    if (instance) deps->executor = instance->IoContext().get_executor();
    auto d = DNS::New(c, deps);
    if (!d.ok()) return d.error();
    if (instance) {
      KH_TRY(core::OptionalFeatures(ctx, [deps](std::shared_ptr<core::routing::Dispatcher> disp) {
        deps->dispatcher = std::move(disp);
      }));
      KH_TRY(core::OptionalFeatures(ctx, [deps](std::shared_ptr<FakeDNSEngine> f) { deps->fakedns = std::move(f); }));
    }
    return std::static_pointer_cast<core::Object>(*d);
  });
}

}  // namespace kh::app::dns
