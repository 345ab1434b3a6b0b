/*
 * Turns a parsed routing rule into a list of small tests and runs them against the context of one
 * flow. BuildConditions makes one object for each rule field that is set and ApplyAll asks them in
 * turn, so the fields of a rule are joined by "and". Inside the tag, protocol, user and process
 * lists one matching entry is enough, while each listed attribute has to match. Patterns and
 * matchers are prepared during building, and Apply only uses them. A flow that lacks the tag,
 * protocol, user, attributes, address or domain a condition asks for fails that condition.
 */
#include "core/app/router/condition.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>

#include "core/app/router/process.h"
#include "core/common/geodata/domain_matcher.h"
#include "core/common/geodata/ip_matcher.h"
#include "core/common/log/log.h"

namespace kh::app::router {

namespace {

using core::routing::Context;
constexpr std::string_view kCaller = "app/router";

std::string Lower(std::string_view s) { return strmatcher::ToLower(s); }

class InboundTagCondition final : public Condition {
 public:
  explicit InboundTagCondition(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  bool Apply(const Context& ctx) const override {
    std::string tag = ctx.GetInboundTag();
    // Tags are compared exactly, letter case included. The empty tag is refused before the search,
    // so a rule entry of "" cannot match a flow that has no tag.
    return !tag.empty() && std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
  }

 private:
  std::vector<std::string> tags_;
};

// Keeps the accepted networks as bits indexed by enum value, so a test is one lookup however many
// networks the rule names.
class NetworkCondition final : public Condition {
 public:
  explicit NetworkCondition(const std::vector<net::Network>& networks) {
    // The mask keeps the index within 0 to 7, because bitset::set throws for a position outside
    // its eight bits.
    for (auto n : networks) set_.set(static_cast<size_t>(n) & 7);
  }
  bool Apply(const Context& ctx) const override {
    auto n = static_cast<size_t>(ctx.GetNetwork());
    // The bound comes first because test() would throw for 8 or more; such a network simply fails
    // the condition.
    return n < set_.size() && set_.test(n);
  }

 private:
  std::bitset<8> set_;
};

class ProtocolCondition final : public Condition {
 public:
  explicit ProtocolCondition(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}
  bool Apply(const Context& ctx) const override {
    std::string p = ctx.GetProtocol();
    // The entries are prefixes and every text starts with the empty one, so a flow without a
    // protocol has to be turned away before the loop.
    if (p.empty()) return false;
    // A prefix is enough: the entry "tl" holds for the protocol "tls".
    for (const auto& prefix : protocols_)
      if (p.starts_with(prefix)) return true;
    return false;
  }

 private:
  std::vector<std::string> protocols_;
};

enum class PortKind { Target, Source, Local, VlessRoute };

// One class serves the four port-like values of a flow, and kind_ picks the getter to ask. A list
// without ranges still makes a condition, one that holds on no flow.
class PortCondition final : public Condition {
 public:
  PortCondition(net::PortList ports, PortKind kind) : ports_(std::move(ports)), kind_(kind) {}
  bool Apply(const Context& ctx) const override {
    switch (kind_) {
      case PortKind::Target: return ports_.Contains(ctx.GetTargetPort());
      case PortKind::Source: return ports_.Contains(ctx.GetSourcePort());
      case PortKind::Local: return ports_.Contains(ctx.GetLocalPort());
      case PortKind::VlessRoute: return ports_.Contains(ctx.GetVlessRoute());
    }
    return false;
  }

 private:
  net::PortList ports_;
  PortKind kind_;
};

class UserCondition final : public Condition {
 public:
  explicit UserCondition(const std::vector<std::string>& users) {
    for (const auto& u : users) {
      if (u.empty()) continue;
      // The prefix is 7 characters long, so "regexp:^ali" leaves the pattern "^ali".
      if (u.starts_with("regexp:")) {
        auto re = std::make_unique<re2::RE2>(u.substr(7), re2::RE2::Quiet);
        // A pattern that does not compile is dropped without failing the rule, unlike in
        // AttributeCondition. If both lists end up empty, the condition still exists and holds for
        // no user.
        if (re->ok()) patterns_.push_back(std::move(re));
      } else {
        exact_.push_back(u);
      }
    }
  }
  bool Apply(const Context& ctx) const override {
    std::string user = ctx.GetUser();
    if (user.empty()) return false;
    if (std::find(exact_.begin(), exact_.end(), user) != exact_.end()) return true;
    // PartialMatch searches anywhere in the text, so a pattern needs its own ^ and $ to cover the
    // whole user name.
    for (const auto& re : patterns_)
      if (re2::RE2::PartialMatch(user, *re)) return true;
    return false;
  }

 private:
  std::vector<std::string> exact_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

class AttributeCondition final : public Condition {
 public:
  // Construction goes through this factory so that a bad pattern can be returned as an error; the
  // first one ends the build and names its key.
  static Result<std::unique_ptr<AttributeCondition>> Make(const std::map<std::string, std::string>& attrs) {
    // make_unique cannot reach the private constructor, hence the plain new, owned at once by the
    // unique_ptr.
    auto c = std::unique_ptr<AttributeCondition>(new AttributeCondition());
    for (const auto& [key, pattern] : attrs) {
      auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
      if (!re->ok())
        return Error::New(kCaller, "invalid regular expression of attribute ", key, ": ", re->error()).AtWarning();
      c->attrs_.emplace_back(Lower(key), std::move(re));
    }
    return c;
  }
  bool Apply(const Context& ctx) const override {
    auto given = ctx.GetAttributes();
    if (given.empty()) return false;
    std::map<std::string, std::string> lowered;
    // Names are lowered on both sides, so ":METHOD" in a rule finds ":Method" in a flow. Flow
    // names that differ only in case fall together here and the last one visited wins. Moving the
    // values is fine because given is local.
    for (auto& [k, v] : given) lowered[Lower(k)] = std::move(v);
    for (const auto& [key, re] : attrs_) {
      auto it = lowered.find(key);
      // A missing name fails even when the pattern would accept an empty text.
      if (it == lowered.end() || !re2::RE2::PartialMatch(it->second, *re)) return false;
    }
    return true;
  }

 private:
  AttributeCondition() = default;
  std::vector<std::pair<std::string, std::unique_ptr<re2::RE2>>> attrs_;
};

enum class IPKind { Target, Source, Local };

class IPCondition final : public Condition {
 public:
  IPCondition(std::shared_ptr<geodata::DynamicIPMatcher> m, IPKind kind) : matcher_(std::move(m)), kind_(kind) {}
  bool Apply(const Context& ctx) const override {
    std::vector<net::Address> ips;
    switch (kind_) {
      case IPKind::Target: ips = ctx.GetTargetIPs(); break;
      case IPKind::Source: ips = ctx.GetSourceIPs(); break;
      case IPKind::Local: ips = ctx.GetLocalIPs(); break;
    }
    // With no address to compare, the condition fails before the matcher is asked, so a negated
    // rule does not hold on such a flow either.
    if (ips.empty()) return false;
    std::vector<geodata::IPBytes> views;
    views.reserve(ips.size());
    // Entries that are not IP addresses are left out of what the matcher sees.
    for (const auto& a : ips)
      if (a.IsIP()) views.push_back(a.IP());
    return matcher_->AnyMatch(views);
  }

 private:
  std::shared_ptr<geodata::DynamicIPMatcher> matcher_;
  IPKind kind_;
};

class DomainCondition final : public Condition {
 public:
  explicit DomainCondition(std::shared_ptr<geodata::DynamicDomainMatcher> m) : matcher_(std::move(m)) {}
  bool Apply(const Context& ctx) const override {
    std::string domain = ctx.GetTargetDomain();
    if (domain.empty()) return false;
    return matcher_->MatchAny(Lower(domain));
  }

 private:
  std::shared_ptr<geodata::DynamicDomainMatcher> matcher_;
};

// Sorts the entries by shape once, at construction, so Apply only compares. "self/" means this
// process by pid, "vela/" the path of its executable, any other trailing slash a folder, a slash
// elsewhere a full path, and no slash a process name. The two special words end in a slash
// themselves, so they must be tested before the folder case.
class ProcessCondition final : public Condition {
 public:
  explicit ProcessCondition(const std::vector<std::string>& names) {
    for (std::string n : names) {
      if (n == "self/") {
        self_ = true;
      } else if (n == "vela/") {
        auto exe = std::make_unique<char[]>(4096);
        // readlink adds no terminating zero, so the path is built from the returned length. On
        // failure only this entry is skipped and the rule is still built.
        ssize_t len = ::readlink("/proc/self/exe", exe.get(), 4095);
        if (len <= 0) {
          log::LogError(Severity::Error, Error::New(kCaller, "Failed to get vela executable path: ",
                                                    std::strerror(errno)));
          continue;
        }
        paths_.emplace_back(exe.get(), static_cast<size_t>(len));
      } else if (n.ends_with('/')) {
        folders_.push_back(std::move(n));
      } else if (n.find('/') != std::string::npos) {
        paths_.push_back(std::move(n));
      } else {
        // Names are kept without the suffix: "curl.exe" is stored as "curl".
        if (n.ends_with(".exe")) n.resize(n.size() - 4);
        names_.push_back(std::move(n));
      }
    }
  }
  bool Apply(const Context& ctx) const override {
    auto ips = ctx.GetSourceIPs();
    net::Network network = ctx.GetNetwork();
    if (ips.empty() || (network != net::Network::TCP && network != net::Network::UDP)) return false;
    // Only a flow that starts on this machine has a process to find here; others fail without a
    // lookup or a log line.
    if (!IsLocalAddress(ips.front())) return false;
    auto p = FindProcess(network, ips.front(), ctx.GetSourcePort());
    if (!p) {
      log::LogError(Severity::Error, Error::New(kCaller, "Unables to find local process name: ", p.error()));
      return false;
    }
    if (self_ && p->pid == ::getpid()) return true;
    if (std::find(names_.begin(), names_.end(), p->name) != names_.end()) return true;
    if (std::find(paths_.begin(), paths_.end(), p->path) != paths_.end()) return true;
    // The stored folder keeps its trailing slash, so "/opt/app/" covers "/opt/app/bin/x" but not
    // "/opt/apple".
    for (const auto& folder : folders_)
      if (p->path.starts_with(folder)) return true;
    return false;
  }

 private:
  bool self_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<std::string> folders_;
};

Result<ConditionPtr> IPConditionOf(const std::vector<geodata::IPRule>& rules, IPKind kind) {
  auto m = geodata::IPReg().BuildIPMatcher(rules);
  if (!m) return m.error();
  return ConditionPtr(std::make_unique<IPCondition>(std::move(*m), kind));
}

}  // namespace

// Vectors and maps count as set when they are not empty, but an optional port list counts as soon
// as it is present, even without ranges. The first error returns at once and drops the conditions
// already made.
Result<std::vector<ConditionPtr>> BuildConditions(const RoutingRule& rule) {
  std::vector<ConditionPtr> out;
  if (!rule.inbound_tag.empty()) out.push_back(std::make_unique<InboundTagCondition>(rule.inbound_tag));
  if (!rule.networks.empty()) out.push_back(std::make_unique<NetworkCondition>(rule.networks));
  if (!rule.protocol.empty()) out.push_back(std::make_unique<ProtocolCondition>(rule.protocol));
  if (rule.port_list) out.push_back(std::make_unique<PortCondition>(*rule.port_list, PortKind::Target));
  if (rule.source_port_list) out.push_back(std::make_unique<PortCondition>(*rule.source_port_list, PortKind::Source));
  if (rule.local_port_list) out.push_back(std::make_unique<PortCondition>(*rule.local_port_list, PortKind::Local));
  if (rule.vless_route_list)
    out.push_back(std::make_unique<PortCondition>(*rule.vless_route_list, PortKind::VlessRoute));
  if (!rule.user_email.empty()) out.push_back(std::make_unique<UserCondition>(rule.user_email));
  if (!rule.attributes.empty()) {
    auto c = AttributeCondition::Make(rule.attributes);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  if (!rule.ip.empty()) {
    auto c = IPConditionOf(rule.ip, IPKind::Target);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  if (!rule.source_ip.empty()) {
    auto c = IPConditionOf(rule.source_ip, IPKind::Source);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  if (!rule.local_ip.empty()) {
    auto c = IPConditionOf(rule.local_ip, IPKind::Local);
    if (!c) return c.error();
    out.push_back(std::move(*c));
    // Logged while the rule is built, so once for each such rule and not for each flow.
    log::LogError(Severity::Warning,
                  Error::New(kCaller, "Due to some limitations, in UDP connections, localIP is always equal to listen "
                                      "interface IP, so \"localIP\" rule condition does not work properly on UDP "
                                      "inbound connections that listen on all interfaces"));
  }
  if (!rule.domain.empty()) {
    auto m = geodata::DomainReg().BuildDomainMatcher(rule.domain);
    if (!m) return m.error();
    out.push_back(std::make_unique<DomainCondition>(std::move(*m)));
  }
  // Looking up a process comes last, so ApplyAll reaches it only for flows that pass all the other
  // conditions.
  if (!rule.process.empty()) out.push_back(std::make_unique<ProcessCondition>(rule.process));
  // ApplyAll is true for an empty list, so a rule without conditions would take every flow; it is
  // refused here instead.
  if (out.empty()) return Error::New(kCaller, "this rule has no effective fields").AtWarning();
  return out;
}

bool ApplyAll(const std::vector<ConditionPtr>& conditions, const core::routing::Context& ctx) {
  for (const auto& c : conditions)
    if (!c->Apply(ctx)) return false;
  return true;
}

}  // namespace kh::app::router
