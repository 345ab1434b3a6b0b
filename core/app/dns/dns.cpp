/*
 * Turns a domain name into addresses, first from the configured static hosts and then from name
 * servers picked by domain rules. DNS::New builds the hosts table, the clients and one domain
 * matcher whose rule indexes map back to clients through matcherInfos_. LookupIP narrows the
 * address families, unwraps aliases, then hands the name to a serial or a parallel query. Both
 * take their candidates from SortClients, go through Client::QueryIP, which applies the per-server
 * answer filters, and reduce failures with MergeQueryErrors. Close shuts the servers down before
 * it clears the dispatcher they share.
 */
#include "core/app/dns/dns.h"

#include "core/app/dns/records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/core/instance.h"

namespace kh::app::dns {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCaller = "app/dns";
// Bounds the alias loop in LookupIP, so a cycle ends. With a -> b and b -> a, a lookup of a makes
// five replacements, stops at b and asks the servers for b.
constexpr int kMaxHostsDepth = 5;

// Keeps the order of the input. The result may be empty, which LookupIP reports as an empty
// response.
std::vector<net::Address> KeepFamilies(const std::vector<net::Address>& ips, IPOption o) {
  std::vector<net::Address> out;
  for (const auto& ip : ips)
    if ((ip.IsIPv4() && o.IPv4Enable) || (ip.IsIPv6() && o.IPv6Enable)) out.push_back(ip);
  return out;
}

// The options of a query: with the system check, each family only while it has a route;
// otherwise only the families enabled.
IPOption Effective(IPOption want, IPOption enabled, bool check_system) {
  // Starting from a copy keeps the caller's FakeEnable, since only the two family flags are
  // narrowed below. With the system check, `enabled` is not consulted at all.
  IPOption o = want;
  if (check_system) {
    IPOption routes = ProbeRoutes();
    o.IPv4Enable = o.IPv4Enable && routes.IPv4Enable;
    o.IPv6Enable = o.IPv6Enable && routes.IPv6Enable;
  } else {
    o.IPv4Enable = o.IPv4Enable && enabled.IPv4Enable;
    o.IPv6Enable = o.IPv6Enable && enabled.IPv6Enable;
  }
  return o;
}

// Connecting a datagram socket only makes the kernel choose a route and a source address, so the
// result comes at once and without traffic. A failed socket() call, for instance when the family
// is not supported, also counts as no route.
bool CanConnect(int family, const sockaddr* sa, socklen_t len) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, sa, len) == 0;
  close(fd);
  return ok;
}

IPOption ProbeNow() {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  inet_pton(AF_INET, "192.33.4.12", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(53);
  inet_pton(AF_INET6, "2001:500:2::c", &v6.sin6_addr);
  IPOption o;
  o.IPv4Enable = CanConnect(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  o.IPv6Enable = CanConnect(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  return o;
}

// Tells ProbeRoutes whether to refresh its result. The session type is tried first; after that it
// is enough that one of the display variables exists, even with an empty value.
bool GraphicalSession() {
  const char* t = std::getenv("XDG_SESSION_TYPE");
  if (t && (std::string_view(t) == "wayland" || std::string_view(t) == "x11")) return true;
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

std::string RandomUUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
  // Sets the version and variant bits of a random (version 4) UUID and leaves the other bits
  // alone: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return s;
}

IPOption OptionFor(QueryStrategy s) {
  switch (s) {
    case QueryStrategy::USE_IP4:
      return {true, false, false};
    case QueryStrategy::USE_IP6:
      return {false, true, false};
    // USE_SYS lands here too and starts with both families; the checkSystem flags narrow it at
    // query time through Effective.
    default:
      return {true, true, false};
  }
}

}  // namespace

// The cached result is shared by the whole process. The lock is held during the probe, so callers
// arriving together wait for one probe instead of each starting their own.
IPOption ProbeRoutes() {
  static std::mutex mu;
  static std::optional<IPOption> cached;
  static std::chrono::steady_clock::time_point at;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  // Without a graphical session the first result stays for the life of the process. With one, a
  // result older than 100 ms is probed again, so a change of network is noticed.
  if (!cached || (GraphicalSession() && now - at > std::chrono::milliseconds(100))) {
    cached = ProbeNow();
    at = now;
  }
  return *cached;
}

// ---------------------------------------------------------------------------------------------
// Static hosts

Result<std::shared_ptr<StaticHosts>> StaticHosts::New(const std::vector<HostMapping>& mappings) {
  auto h = std::make_shared<StaticHosts>();
  std::vector<geodata::DomainRule> rules;
  for (const HostMapping& m : mappings) {
    Answer a;
    for (const auto& b : m.ip)
      if (auto ip = net::IPAddress(b)) a.ips.push_back(*ip);
    // A code or an alias does not discard the addresses gathered above, but LookupIP checks the
    // code first, then the alias, and only then the addresses.
    if (!m.proxied_domain.empty() && m.proxied_domain[0] == '#') {
      std::string_view num = std::string_view(m.proxied_domain).substr(1);
      uint16_t code = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), code);
      // The whole text after "#" must be a decimal number that fits 16 bits: "#3" gives 3, while
      // "#", "#3x" and "#70000" make the construction fail.
      if (num.empty() || ec != std::errc() || p != num.data() + num.size())
        return Error::New(kCaller, "failed to create hosts").Base(Error::New(kCaller, "invalid rcode: ", m.proxied_domain));
      a.rcode = code;
    } else if (!m.proxied_domain.empty()) {
      a.alias = m.proxied_domain;
    }
    // The rule and its answer are appended together, because Lookup uses the index reported by the
    // matcher as an index into values_. Skipping one of the two would shift all later answers.
    rules.push_back(m.domain);
    h->values_.push_back(std::move(a));
  }
  // With no mappings matcher_ stays null, and Lookup then finds nothing.
  if (!rules.empty()) {
    auto matcher = geodata::DomainReg().BuildDomainMatcher(rules);
    if (!matcher.ok()) return Error::New(kCaller, "failed to create hosts").Base(matcher.error());
    h->matcher_ = *matcher;
  }
  return h;
}

std::optional<StaticHosts::Answer> StaticHosts::Lookup(std::string_view domain) const {
  if (!matcher_) return std::nullopt;
  auto idx = matcher_->Match(domain);
  if (idx.empty()) return std::nullopt;
  // Index order is configured order, so sorting puts the earliest rule first and brings repeated
  // indexes next to each other for the check below.
  std::sort(idx.begin(), idx.end());
  // The first rule decides the kind; addresses of later address rules join it.
  Answer out = values_[idx[0]];
  if (out.alias.empty() && !out.rcode) {
    for (size_t i = 1; i < idx.size(); ++i) {
      if (idx[i] == idx[i - 1]) continue;
      const Answer& a = values_[idx[i]];
      if (a.alias.empty() && !a.rcode)
        for (const auto& ip : a.ips)
          if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// One client

Task<Result<LookupResult>> Client::QueryIP(Context ctx, std::string domain, IPOption option) {
  // LookupIP has already applied the feature-wide limits to `option`, so this step can only remove
  // families further. If none is left, the server is not contacted.
  IPOption o = Effective(option, ipOption, checkSystem);
  if (!o.IPv4Enable && !o.IPv6Enable) co_return core::dns::ErrEmptyResponse();
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = tag;
  // The inbound gives the flow this client's tag, while the mark holds the owner's address for
  // IsOwnLink to compare. Both go into a derived context; the log lines below keep using the
  // caller's.
  Context qctx = ctx.With(inbound).With(std::make_shared<OwnQueryMark>(OwnQueryMark{owner}));
  auto r = co_await server->QueryIP(qctx, domain, clientIP, o, timeout);
  if (!r.ok()) co_return r.error();
  if (r->IPs.empty()) co_return core::dns::ErrEmptyResponse();
  std::vector<net::Address> ips = r->IPs;
  auto bytes = [](const net::Address& a) { return a.IP(); };
  auto note = [&](std::string_view what, const std::vector<net::Address>& list) {
    log::LogDebug(ctx, kCaller, "domain ", domain, what, IPList(list), " matched at server ", Name());
  };
  // The strict filters run before the preferring ones, so a preference chooses only among
  // addresses that are still allowed. A strict filter that leaves nothing turns the answer into an
  // empty response, and the caller moves on to another server.
  if (expectedIPs && !actPrior) {
    auto [in, out] = geodata::FilterIPs(*expectedIPs, ips, bytes);
    note(" expectedIPs ", in);
    if (in.empty()) co_return core::dns::ErrEmptyResponse();
    ips = std::move(in);
  }
  if (unexpectedIPs && !actUnprior) {
    auto [in, out] = geodata::FilterIPs(*unexpectedIPs, ips, bytes);
    note(" unexpectedIPs ", in);
    if (out.empty()) co_return core::dns::ErrEmptyResponse();
    ips = std::move(out);
  }
  // A preference narrows the list only if something matches. For answers A and B with only B
  // expected, the result is B; with neither expected, both stay, where the strict form above would
  // fail.
  if (expectedIPs && actPrior) {
    auto [in, out] = geodata::FilterIPs(*expectedIPs, ips, bytes);
    note(" priorIPs ", in);
    if (!in.empty()) ips = std::move(in);
  }
  if (unexpectedIPs && actUnprior) {
    auto [in, out] = geodata::FilterIPs(*unexpectedIPs, ips, bytes);
    note(" unpriorIPs ", in);
    // The addresses outside the unexpected set are preferred; if all of them are in the set, the
    // list stays as it was.
    if (!out.empty()) ips = std::move(out);
  }
  co_return LookupResult{ips, r->TTL};
}

// ---------------------------------------------------------------------------------------------
// The feature

Result<std::shared_ptr<DNS>> DNS::New(const Config& config, ServerDepsPtr deps) {
  auto d = std::make_shared<DNS>();
  d->deps_ = deps;
  if (!config.client_ip.empty() && config.client_ip.size() != 4 && config.client_ip.size() != 16)
    return Error::New(kCaller, "unexpected client IP length ", config.client_ip.size());
  // The value is stored as a plain integer, so it can lie outside the four enumerators; such a
  // value is refused here before OptionFor would treat it as USE_IP.
  if (static_cast<int32_t>(config.query_strategy) < 0 || static_cast<int32_t>(config.query_strategy) > 3)
    return Error::New(kCaller, "unexpected query strategy ", static_cast<int32_t>(config.query_strategy));
  d->ipOption_ = OptionFor(config.query_strategy);
  d->checkSystem_ = config.query_strategy == QueryStrategy::USE_SYS;
  auto hosts = StaticHosts::New(config.static_hosts);
  if (!hosts.ok()) return hosts.error();
  d->hosts_ = *hosts;
  d->disableFallback_ = config.disable_fallback;
  d->disableFallbackIfMatch_ = config.disable_fallback_if_match;
  d->enableParallelQuery_ = config.enable_parallel_query;
  // Generated once per feature, so the servers without a tag of their own share the same one.
  std::string tag = config.tag.empty() ? "vela.system." + RandomUUID() : config.tag;

  std::vector<geodata::DomainRule> rules;
  auto fail = [](Error e) { return Error::New(kCaller, "failed to create client").Base(std::move(e)); };
  // Builds one client and appends it to clients_, adding its domain rules to `rules` and
  // matcherInfos_ in step. The order of calls sets the client indexes and the fallback order.
  auto build_one = [&](const NameServer& ns) -> Result<void> {
    auto c = std::make_shared<kh::app::dns::Client>();
    // A raw pointer, used as an identity for the mark. A shared pointer here would form a cycle
    // with clients_ and keep the feature alive.
    c->owner = d.get();
    // A server address of another length, including none, falls back to the feature-wide one,
    // which may itself be empty.
    c->clientIP = (ns.client_ip.size() == 4 || ns.client_ip.size() == 16) ? ns.client_ip : config.client_ip;
    CacheSettings cs;
    cs.DisableCache = ns.disable_cache.value_or(config.disable_cache);
    cs.ServeStale = ns.serve_stale.value_or(config.serve_stale);
    cs.ServeExpiredTTL = ns.serve_expired_ttl.value_or(config.serve_expired_ttl);
    // A server's strategy can only take families away from the feature's. With USE_IP4 for the
    // feature and USE_IP6 for the server nothing is left, and the configuration is refused below.
    IPOption o = d->ipOption_;
    if (ns.query_strategy == QueryStrategy::USE_IP4) o.IPv6Enable = false;
    if (ns.query_strategy == QueryStrategy::USE_IP6) o.IPv4Enable = false;
    o.FakeEnable = false;
    net::Address addr = ns.address.address.AsAddress();
    if (!o.IPv4Enable && !o.IPv6Enable)
      return Error::New(kCaller, "no QueryStrategy available for ", addr.String());
    auto server = NewServer(ns.address, cs, deps);
    if (!server.ok()) return fail(Error::New(kCaller, "failed to create nameserver").Base(server.error()));
    c->server = *server;
    c->skipFallback = ns.skip_fallback;
    c->actPrior = ns.act_prior;
    c->actUnprior = ns.act_unprior;
    c->tag = ns.tag.empty() ? tag : ns.tag;
    c->timeout = std::chrono::milliseconds(ns.timeout_ms == 0 ? 4000 : ns.timeout_ms);
    c->finalQuery = ns.final_query;
    c->ipOption = o;
    c->checkSystem = ns.query_strategy == QueryStrategy::USE_SYS;
    c->policyID = ns.policy_id;
    // The index this client gets when it is pushed at the end of the lambda. The matcher entries
    // below already refer to it, so nothing may be added to clients_ in between.
    size_t idx = d->clients_.size();
    if (c->server->IsLocalResolver()) {
      // Names without a dot and the special-use domains go to the system resolver.
      static const char* kLocal[] = {"regexp:^[^.]+$", "domain:local", "domain:localdomain", "domain:localhost",
                                     "domain:lan", "domain:home.arpa", "domain:example", "domain:invalid",
                                     "domain:test"};
      // These come before the server's own rules. For example, "printer" matches the expression
      // for names without a dot, and "printer.lan" matches "domain:lan".
      for (const char* text : kLocal) {
        auto r = geodata::ParseDomainRule(text, strmatcher::Type::Domain);
        if (!r.ok()) return fail(r.error());
        rules.push_back(*r);
        d->matcherInfos_.push_back({idx, text});
      }
    }
    for (size_t i = 0; i < ns.domain.size(); ++i) {
      rules.push_back(ns.domain[i]);
      // Each rule needs exactly one entry here, in the same order, as SortClients looks up the
      // matcher's indexes in matcherInfos_. A missing rule text is harmless because it is only
      // logged.
      d->matcherInfos_.push_back({idx, i < ns.domain_texts.size() ? ns.domain_texts[i] : ""});
    }
    // Without rules the matcher pointer stays null, which QueryIP takes as no filter.
    if (!ns.expected_ip.empty()) {
      auto m = geodata::IPReg().BuildIPMatcher(ns.expected_ip);
      if (!m.ok()) return fail(Error::New(kCaller, "failed to create expected ip matcher").Base(m.error()));
      c->expectedIPs = *m;
    }
    if (!ns.unexpected_ip.empty()) {
      auto m = geodata::IPReg().BuildIPMatcher(ns.unexpected_ip);
      if (!m.ok()) return fail(Error::New(kCaller, "failed to create unexpected ip matcher").Base(m.error()));
      c->unexpectedIPs = *m;
    }
    if (!c->clientIP.empty())
      log::LogInfo(Context(), kCaller, "DNS: client ", addr.String(), " uses clientIP ",
                   net::IPAddress(c->clientIP) ? net::IPText(*net::IPAddress(c->clientIP)) : "");
    d->clients_.push_back(std::move(c));
    return {};
  };
  for (const NameServer& ns : config.name_server) KH_TRY(build_one(ns));
  // One matcher covers the rules of all the servers, so it can be built only after the loop has
  // collected them.
  if (!rules.empty()) {
    auto m = geodata::DomainReg().BuildDomainMatcher(rules);
    if (!m.ok()) return m.error();
    d->domainMatcher_ = *m;
  }
  // With no configured server, a single client for "localhost" is made. The matcher step is
  // already over, so rules collected by this call select nothing; SortClients still reaches the
  // client through the fallback, or as its last resort when fallback is disabled.
  if (d->clients_.empty()) {
    NameServer local;
    local.address.address.domain = "localhost";
    KH_TRY(build_one(local));
  }
  return d;
}

Result<void> DNS::Close() {
  // The servers are closed while the dispatcher is still set; clearing it afterwards affects
  // everyone who shares this deps object.
  for (const auto& c : clients_) c->server->Close();
  deps_->dispatcher.store(nullptr);
  return {};
}

bool DNS::IsOwnLink(const Context& ctx) const {
  // Compares addresses, so a mark left by another DNS instance does not count, nor does a context
  // without a mark.
  auto mark = ctx.Value<OwnQueryMark>();
  return mark && mark->owner == this;
}

boost::asio::awaitable<Result<core::dns::RecordAnswer>> DNS::QueryRecords(Context ctx, core::dns::RecordQuery query) {
  co_return co_await QueryRecordsAt(std::move(ctx), std::move(query), deps_ ? deps_->tls_roots : nullptr);
}

// Lists clients with matching rules first, in rule order, then the remaining ones in configured
// order unless they skip fallback. Example: for A (skipFallback), B and C, with a rule matching C,
// the order is C, B.
std::vector<ClientPtr> DNS::SortClients(const std::string& domain) const {
  std::vector<ClientPtr> out;
  std::vector<bool> chosen(clients_.size(), false);
  std::vector<std::string> matched;
  bool any_match = false;
  if (domainMatcher_) {
    auto idx = domainMatcher_->Match(LowerName(domain));
    std::sort(idx.begin(), idx.end());
    // Repeated indexes are dropped here, but several different rules may still point at the same
    // client; `chosen` keeps it from being asked twice while the log names each rule.
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    for (uint32_t i : idx) {
      if (i >= matcherInfos_.size()) continue;
      any_match = true;
      const MatcherInfo& info = matcherInfos_[i];
      matched.push_back(fmt::format("{}(DNS idx:{})", info.domainRule, info.clientIdx));
      if (chosen[info.clientIdx]) continue;
      chosen[info.clientIdx] = true;
      out.push_back(clients_[info.clientIdx]);
      // A final client ends the list at once: later matches and the fallback clients are left out.
      if (clients_[info.clientIdx]->finalQuery) return out;
    }
  }
  // disableFallback_ rules the fallback out for any name, disableFallbackIfMatch_ only for names
  // that matched a rule.
  if (!(disableFallback_ || (disableFallbackIfMatch_ && any_match))) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (chosen[i] || clients_[i]->skipFallback) continue;
      chosen[i] = true;
      out.push_back(clients_[i]);
      if (clients_[i]->finalQuery) break;
    }
  }
  std::string names;
  for (const auto& c : out) names += (names.empty() ? "" : ", ") + c->Name();
  if (!matched.empty()) {
    std::string joined;
    for (const auto& m : matched) joined += (joined.empty() ? "" : ", ") + m;
    log::LogDebug(Context(), kCaller, "domain ", domain, " matches following rules: ", joined);
  }
  log::LogDebug(Context(), kCaller, "domain ", domain, " will use DNS in order: ", names);
  if (out.empty()) {
    if (!clients_.empty()) {
      // The last resort ignores skipFallback, so a name always has a server to try as long as one
      // client exists.
      out.push_back(clients_[0]);
      log::LogWarning(Context(), kCaller, "domain ", domain, " will use the first DNS: ", clients_[0]->Name());
    } else {
      log::LogErrorf(Context(), kCaller, "no DNS clients available for domain ", domain,
                     " and no default clients configured");
    }
  }
  return out;
}

// Reduces the failures of a lookup to one error. Not-found errors are left out of the comparison,
// so not-found plus two equal timeouts reports just the timeout. Failures with different texts are
// combined in full. If all were empty responses the plain empty response comes back, so callers
// can still recognise it.
Error MergeQueryErrors(const std::string& domain, const std::vector<Error>& errs) {
  // Reached when no client was actually asked, for example when a serial query skipped only fake
  // servers.
  if (errs.empty()) return core::dns::ErrEmptyResponse();
  Error first;
  bool differ = false;
  for (const Error& e : errs) {
    if (IsRecordNotFound(e)) continue;
    if (!first) {
      first = e;
    } else if (e.String() != first.String()) {
      differ = true;
    }
  }
  if (differ) return Error::New(kCaller, "returning nil for domain ", domain).Base(Combine(errs));
  if (first && core::dns::IsEmptyResponse(first)) return core::dns::ErrEmptyResponse();
  return Error::New(kCaller, "returning nil for domain ", domain).Base(first ? first : ErrRecordNotFound());
}

asio::awaitable<Result<LookupResult>> DNS::LookupIP(std::string domain, IPOption option) {
  // One trailing dot is removed so that "example.com." and "example.com" meet the same rules. The
  // root name "." becomes empty and is refused.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) co_return Error::New(kCaller, "empty domain name");
  IPOption o = Effective(option, ipOption_, checkSystem_);
  o.FakeEnable = option.FakeEnable;
  if (!o.IPv4Enable && !o.IPv6Enable) co_return core::dns::ErrEmptyResponse();

  std::string name = LowerName(domain);
  // Each round looks up the current name; only an alias leads to another round. Leaving the loop,
  // by a missing mapping or by the depth limit, passes the last name on to the servers.
  for (int depth = 0; depth < kMaxHostsDepth; ++depth) {
    auto a = hosts_->Lookup(name);
    if (!a) break;
    if (a->rcode) {
      // Code 0 means success without records, so "#0" gives an empty response, while "#3" gives an
      // error carrying code 3.
      if (*a->rcode != 0)
        co_return Error::New(kCaller, "returning nil for domain ", name).Base(RCodeError(*a->rcode));
      co_return core::dns::ErrEmptyResponse();
    }
    if (!a->alias.empty()) {
      log::LogInfo(Context(), kCaller, depth == 0 ? "domain replaced: " : "found replaced domain: ", name, " -> ",
                   a->alias, depth == 0 ? "" : ". Try to unwrap it");
      // The alias gets the same normalisation as the original name, because hosts rules are
      // matched in lower case and without the final dot.
      name = LowerName(a->alias);
      if (!name.empty() && name.back() == '.') name.pop_back();
      continue;
    }
    auto ips = KeepFamilies(a->ips, o);
    // A mapping is final even if it has no address of a wanted family: a host with only IPv4
    // addresses, asked for IPv6, gives an empty response and no server is queried.
    if (ips.empty()) co_return core::dns::ErrEmptyResponse();
    log::LogInfo(Context(), kCaller, "returning ", ips.size(), " IP(s) for domain ", name, " -> ", IPList(ips));
    co_return LookupResult{ips, 10};
  }
  if (enableParallelQuery_) co_return co_await ParallelQuery(name, o);
  co_return co_await SerialQuery(name, o);
}

// Asks one client at a time and stops at the first answer with addresses, so in the worst case the
// timeouts of the clients add up.
Task<Result<LookupResult>> DNS::SerialQuery(std::string domain, IPOption option) {
  std::vector<Error> errs;
  for (const auto& c : SortClients(domain)) {
    if (c->server->IsFake() && !option.FakeEnable) {
      log::LogDebug(Context(), kCaller, "skip DNS resolution for domain ", domain, " at server ", c->Name());
      // A skipped fake server adds no error, so it does not influence the merged result.
      continue;
    }
    auto r = co_await c->QueryIP(Context(), domain, option);
    if (r.ok() && !r->IPs.empty()) co_return r;
    Error e = r.ok() ? core::dns::ErrEmptyResponse() : r.error();
    log::LogInfoInner(Context(), kCaller, e, "failed to lookup ip for domain ", domain, " at server ", c->Name(),
                      " in serial query mode");
    errs.push_back(e);
  }
  co_return MergeQueryErrors(domain, errs);
}

// Starts all the queries at once but honours the order between groups: within a group the first
// usable answer wins, and a later group counts only after the whole earlier group has failed.
Task<Result<LookupResult>> DNS::ParallelQuery(std::string domain, IPOption option) {
  auto clients = SortClients(domain);
  if (clients.empty()) co_return MergeQueryErrors(domain, {});
  struct Done {
    size_t idx;
    Result<LookupResult> r;
  };
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;
  auto ex = co_await asio::this_coro::executor;
  // Shared ownership is needed because an early return leaves slower queries running, and they
  // still write their results and signal the channel. An empty slot means that the query has not
  // finished.
  auto results = std::make_shared<std::vector<std::optional<Result<LookupResult>>>>(clients.size());
  auto mu = std::make_shared<std::mutex>();
  // Each client sends one signal, so a capacity equal to their number lets try_send succeed
  // without a waiting receiver.
  auto ch = std::make_shared<Chan>(ex, clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    auto c = clients[i];
    if (c->server->IsFake() && !option.FakeEnable) {
      std::lock_guard lock(*mu);
      (*results)[i] = Result<LookupResult>(core::dns::ErrEmptyResponse());
      (void)ch->try_send(boost::system::error_code{}, i);
      continue;
    }
    // Arguments, not captures: the coroutine outlives this lambda object.
    auto task = [](ClientPtr c, std::string domain, IPOption option,
                   std::shared_ptr<std::vector<std::optional<Result<LookupResult>>>> results,
                   std::shared_ptr<std::mutex> mu, std::shared_ptr<Chan> ch, size_t i) -> Task<void> {
      auto r = co_await c->QueryIP(Context(), domain, option);
      {
        // The result is stored before the signal is sent, so the loop that wakes up finds the slot
        // filled. The lock is released before sending.
        std::lock_guard lock(*mu);
        (*results)[i] = std::move(r);
      }
      (void)ch->try_send(boost::system::error_code{}, i);
    };
    asio::co_spawn(ex, task(c, domain, option, results, mu, ch, i), asio::detached);
  }
  // Groups: consecutive clients with the same policy ID.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = 0; i < clients.size(); ++i) {
    // Only neighbours are grouped: policy IDs 1, 1, 2, 1 give the ranges [0,2), [2,3) and [3,4),
    // not one group of three.
    if (groups.empty() || clients[i]->policyID != clients[groups.back().first]->policyID) groups.push_back({i, i});
    groups.back().second = i + 1;
  }
  std::vector<Error> errs;
  size_t g = 0;
  // Each round scans the results from the current group on, then waits for one more signal. A slot
  // seen empty has not signalled yet, so its wake-up is still to come and cannot have been missed.
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(*mu);
      while (g < groups.size()) {
        auto [lo, hi] = groups[g];
        bool running = false;
        for (size_t i = lo; i < hi; ++i) {
          const auto& r = (*results)[i];
          if (!r) {
            running = true;
          } else if (r->ok() && !(*r)->IPs.empty()) {
            // Returns without waiting for the rest of the group. If several answers are ready in
            // the same scan, the client listed first wins.
            co_return **r;
          }
        }
        // A later group may already hold a good answer, but it has to wait while this group could
        // still succeed.
        if (running) {
          wait = true;
          break;
        }
        // Reached only when each slot of the group is filled and none has addresses, so reading
        // the results here is valid.
        for (size_t i = lo; i < hi; ++i) {
          Error e = (*results)[i]->ok() ? core::dns::ErrEmptyResponse() : (*results)[i]->error();
          log::LogInfoInner(Context(), kCaller, e, "failed to lookup ip for domain ", domain, " at server ",
                            clients[i]->Name(), " in parallel query mode");
          errs.push_back(e);
        }
        ++g;
      }
    }
    if (!wait) break;
    // Waiting happens outside the lock, since the queries need it to store their results. The
    // received index is only a wake-up; the scan reads the slots again.
    auto [ec, idx] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    // If the channel itself fails, the lookup ends with the errors gathered from the groups that
    // have finished.
    if (ec) break;
  }
  co_return MergeQueryErrors(domain, errs);
}

}  // namespace kh::app::dns
