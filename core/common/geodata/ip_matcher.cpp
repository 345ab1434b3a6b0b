// Building an IP matcher splits the rules into four groups, in this order: custom prefixes,
// negated custom prefixes, rule-file entries, negated rule-file entries. Each non-empty group
// becomes one prefix set with a HeuristicIPMatcher (reversed for the negated groups); one group
// gives its matcher, more give a HeuristicMultiIPMatcher over them.
//
// The grouping shortcut: when every prefix of a set is at most /24 (IPv4) or /64 (IPv6), all
// addresses of one /24 or /64 get the same answer, so lists of addresses (DNS answers) are
// decided once per group.
#include "core/common/geodata/ip_matcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/common/geodata/log.h"

namespace kh::geodata {

namespace {

// An address as an integer in host order, with family telling which of v4 and v6 is filled.
struct NormalIP {
  int family = 0;  // 4, 6, or 0 for a length that is neither
  uint32_t v4 = 0;
  uint128 v6 = 0;
  // The /24 or /64 the address lies in.
  uint64_t Group() const { return family == 4 ? v4 >> 8 : static_cast<uint64_t>(v6 >> 64); }
};

NormalIP Normalize(IPBytes ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  NormalIP n;
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) ip = ip.subspan(12);
  if (ip.size() == 4) {
    n.family = 4;
    n.v4 = uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
  } else if (ip.size() == 16) {
    n.family = 6;
    for (uint8_t b : ip) n.v6 = n.v6 << 8 | b;
  }
  return n;
}

// A small map from (family, group) to a value: a linear scan while small, hash maps past that.
template <typename V>
class GroupMap {
 public:
  // Looks in the small list first, then in the family's map. The pointer returned is good only
  // until the next Insert, which may move the list's entries.
  V* Find(int family, uint64_t group) {
    for (auto& e : small_) {
      if (e.group == group && e.family == family) return &e.value;
    }
    auto& big = family == 4 ? big4_ : big6_;
    auto it = big.find(group);
    return it == big.end() ? nullptr : &it->second;
  }
  void Insert(int family, uint64_t group, V v) {
    // The first 16 entries stay in the list and later ones go to the maps; nothing is moved over,
    // so Find has to look in both. No duplicate check is made here: callers insert only after Find
    // came back empty.
    if (small_.size() < 16) {
      small_.push_back({group, family, v});
    } else {
      (family == 4 ? big4_ : big6_).emplace(group, v);
    }
  }

 private:
  // The family belongs to the identity, since a /24 and a /64 can have the same group number.
  struct Entry {
    uint64_t group;
    int family;
    V value;
  };
  std::vector<Entry> small_;
  std::unordered_map<uint64_t, V> big4_, big6_;
};

// A set with no prefix of the address's family never matches, not even when reversed. Without that
// check, a negated list of IPv4 prefixes would match every IPv6 address, as none of them is in the
// set.
bool TestSet(const IPSet& set, bool reverse, const NormalIP& n) {
  if (n.family == 4) return set.max4() != IPSet::kNoPrefix && set.Contains4(n.v4) != reverse;
  if (n.family == 6) return set.max6() != IPSet::kNoPrefix && set.Contains6(n.v6) != reverse;
  return false;
}

bool Groups(const HeuristicIPMatcher& m, int family) { return family == 4 ? m.Groups4() : m.Groups6(); }

// Length-prefixed field of a cache key, so that no two lists of items give one key.
void AppendKeyField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

}  // namespace

bool HeuristicIPMatcher::Match(IPBytes ip) const { return TestSet(*set_, reverse_, Normalize(ip)); }

bool HeuristicIPMatcher::AnyMatch(std::span<const IPBytes> ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  const bool g4 = Groups4(), g6 = Groups6();
  // With no shortcut for either family, remembering groups would save nothing, so each address is
  // simply tested.
  if (!g4 && !g6) {
    return std::any_of(ips.begin(), ips.end(), [&](IPBytes ip) { return Match(ip); });
  }
  GroupMap<bool> seen;
  for (IPBytes ip : ips) {
    NormalIP n = Normalize(ip);
    if (n.family == 0) continue;
    if ((n.family == 4 && g4) || (n.family == 6 && g6)) {
      // A group seen before must have missed, since a hit would have returned at once. Presence
      // alone carries the answer; the stored value is not read.
      if (seen.Find(n.family, n.Group())) continue;
      seen.Insert(n.family, n.Group(), true);
    }
    if (TestSet(*set_, reverse_, n)) return true;
  }
  return false;
}

// Gives positions in the input, in input order, not the addresses. An address of invalid length
// appears in neither list, so the two together can be shorter than the input.
IPSplit HeuristicIPMatcher::FilterIPs(std::span<const IPBytes> ips) const {
  IPSplit out;
  const bool g4 = Groups4(), g6 = Groups6();
  GroupMap<bool> decided;
  for (size_t i = 0; i < ips.size(); ++i) {
    NormalIP n = Normalize(ips[i]);
    if (n.family == 0) continue;
    bool hit;
    if ((n.family == 4 && g4) || (n.family == 6 && g6)) {
      if (bool* d = decided.Find(n.family, n.Group())) {
        hit = *d;
      } else {
        hit = TestSet(*set_, reverse_, n);
        decided.Insert(n.family, n.Group(), hit);
      }
    } else {
      hit = TestSet(*set_, reverse_, n);
    }
    (hit ? out.matched : out.unmatched).push_back(i);
  }
  return out;
}

// One member's hit is enough, so a negated member can match an address that no plain member
// contains.
bool HeuristicMultiIPMatcher::Match(IPBytes ip) const {
  return std::any_of(members_.begin(), members_.end(), [&](const auto& m) { return m->Match(ip); });
}

bool HeuristicMultiIPMatcher::AnyMatch(std::span<const IPBytes> ips) const {
  GroupMap<bool> seen;
  for (IPBytes ip : ips) {
    NormalIP n = Normalize(ip);
    if (n.family == 0) continue;
    // A group seen before has already been through all members without a hit. That settles it for
    // members with the shortcut; the others may tell addresses of one group apart and are tested
    // again.
    bool group_seen = seen.Find(n.family, n.Group()) != nullptr;
    if (!group_seen) seen.Insert(n.family, n.Group(), true);
    for (const auto& m : members_) {
      if (group_seen && Groups(*m, n.family)) continue;  // this group already failed this member
      if (TestSet(m->set(), m->reverse(), n)) return true;
    }
  }
  return false;
}

IPSplit HeuristicMultiIPMatcher::FilterIPs(std::span<const IPBytes> ips) const {
  IPSplit out;
  // Per member, the decision of each group for the members where the shortcut holds.
  std::vector<GroupMap<bool>> decided(members_.size());
  for (size_t i = 0; i < ips.size(); ++i) {
    NormalIP n = Normalize(ips[i]);
    if (n.family == 0) continue;
    bool hit = false;
    // Stops at the first hit, so later members store no decision for that group. Should another
    // address of the group get as far as them, they are tested then.
    for (size_t k = 0; k < members_.size() && !hit; ++k) {
      const auto& m = *members_[k];
      if (!Groups(m, n.family)) {
        hit = TestSet(m.set(), m.reverse(), n);
      } else if (bool* d = decided[k].Find(n.family, n.Group())) {
        hit = *d;
      } else {
        hit = TestSet(m.set(), m.reverse(), n);
        decided[k].Insert(n.family, n.Group(), hit);
      }
    }
    (hit ? out.matched : out.unmatched).push_back(i);
  }
  return out;
}

// The rules' reverse flag is not looked at here: the caller has already split the rules by it and
// applies it in the matcher. These sets are not cached.
std::shared_ptr<const IPSet> IPSetFactory::BuildCustom(const std::vector<const CIDRRule*>& rules) {
  IPSetBuilder builder;
  for (const CIDRRule* r : rules) builder.Add(r->cidr.ip, r->cidr.prefix);
  return builder.Build();
}

// Order and repetition do not change a set of prefixes, so the rules are sorted and reduced to
// distinct file and code pairs before the key is made. The reverse flag stays out of the key,
// which lets a plain and a negated group over the same files share one set.
Result<std::shared_ptr<const IPSet>> IPSetFactory::BuildFromFiles(const std::vector<const GeoIPRule*>& rules) {
  std::vector<const GeoIPRule*> sorted = rules;
  auto by_name = [](const GeoIPRule* a, const GeoIPRule* b) {
    return std::tie(a->file, a->code) < std::tie(b->file, b->code);
  };
  std::sort(sorted.begin(), sorted.end(), by_name);
  // std::unique drops only neighbouring duplicates, so it relies on the sort just above.
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const GeoIPRule* a, const GeoIPRule* b) { return a->file == b->file && a->code == b->code; }),
               sorted.end());
  std::string key;
  for (const GeoIPRule* r : sorted) {
    // File "geoip.dat" with code "CN" adds "9:geoip.dat2:CN," to the key.
    AppendKeyField(key, r->file);
    AppendKeyField(key, r->code);
    key += ',';
  }

  // Held while the files load, so two callers with the same key cannot both build the set.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (auto set = it->second.lock()) {
      Log(Severity::Debug, "geodata geoip matcher cache HIT " + key);
      return set;
    }
  }
  Log(Severity::Debug, "geodata geoip matcher cache MISS " + key);
  IPSetBuilder builder;
  for (const GeoIPRule* r : sorted) {
    auto entry = LoadIP(r->file, r->code);
    // One failed load gives up the whole set, and nothing is cached, so the next request tries
    // again.
    if (!entry.ok()) return entry.error();
    for (const CIDR& c : entry->cidr) builder.Add(c.ip, c.prefix);
  }
  auto set = builder.Build();
  std::erase_if(cache_, [](const auto& kv) { return kv.second.expired(); });
  // The cache holds the set weakly; the matchers built over it keep it alive.
  cache_[key] = set;
  return set;
}

IPRegistry::IPRegistry() : factory_(std::make_shared<IPSetFactory>()) {}

// The groups hold pointers into the rules, so the list must stay unchanged until this returns. The
// factory is a parameter so that a reload can build through a new one while the current one stays
// in place.
Result<std::shared_ptr<const IPMatcher>> IPRegistry::Build(IPSetFactory& factory, const std::vector<IPRule>& rules) {
  std::vector<const CIDRRule*> custom, custom_negated;
  std::vector<const GeoIPRule*> files, files_negated;
  for (const IPRule& rule : rules) {
    if (const auto* c = std::get_if<CIDRRule>(&rule.rule)) {
      (c->reverse_match ? custom_negated : custom).push_back(c);
    } else if (const auto* g = std::get_if<GeoIPRule>(&rule.rule)) {
      (g->reverse_match ? files_negated : files).push_back(g);
    } else {
      return Error::New(kCaller, "unknown ip rule type");
    }
  }
  std::vector<std::shared_ptr<const HeuristicIPMatcher>> members;
  if (!custom.empty()) members.push_back(std::make_shared<HeuristicIPMatcher>(factory.BuildCustom(custom), false));
  if (!custom_negated.empty()) {
    members.push_back(std::make_shared<HeuristicIPMatcher>(factory.BuildCustom(custom_negated), true));
  }
  for (auto* group : {&files, &files_negated}) {
    if (group->empty()) continue;
    auto set = factory.BuildFromFiles(*group);
    if (!set.ok()) return set.error();
    // The address of the group being handled tells whether its matcher is reversed.
    members.push_back(std::make_shared<HeuristicIPMatcher>(std::move(*set), group == &files_negated));
  }
  // Reached when the rule list is empty, as every known rule lands in one of the four groups.
  if (members.empty()) return Error::New(kCaller, "no valid ip matcher");
  if (members.size() == 1) return std::shared_ptr<const IPMatcher>(members.front());
  return std::shared_ptr<const IPMatcher>(std::make_shared<HeuristicMultiIPMatcher>(std::move(members)));
}

// Callers must hold mu_.
void IPRegistry::DropExpired() {
  std::erase_if(live_, [](const auto& kv) { return kv.second.expired(); });
}

Result<std::shared_ptr<DynamicIPMatcher>> IPRegistry::BuildIPMatcher(std::vector<IPRule> rules) {
  // Covers the build and the registration together, so a reload cannot fall between them and
  // overlook the new matcher.
  std::lock_guard lock(mu_);
  auto inner = Build(*factory_, rules);
  if (!inner.ok()) return inner.error();
  auto matcher = std::make_shared<DynamicIPMatcher>(std::move(rules), std::move(*inner));
  DropExpired();
  // A new UUID for each wrapper lets equal rule lists have separate entries, so a reload reaches
  // each of them.
  live_[NewUUID()] = matcher;
  return matcher;
}

Result<void> IPRegistry::Reload() {
  std::lock_guard lock(mu_);
  DropExpired();
  std::vector<std::shared_ptr<DynamicIPMatcher>> matchers;
  for (const auto& [id, weak] : live_) {
    // Holding strong pointers fixes the list: matchers and rebuilt stay the same length and order,
    // which the swap by index depends on.
    if (auto m = weak.lock()) matchers.push_back(std::move(m));
  }
  Log(Severity::Info, "reloading GeoIP data for " + std::to_string(matchers.size()) + " IP matcher(s)");
  // Build everything aside; nothing is replaced unless every rebuild succeeds.
  auto fresh = std::make_shared<IPSetFactory>();
  std::vector<std::shared_ptr<const IPMatcher>> rebuilt;
  rebuilt.reserve(matchers.size());
  for (size_t i = 0; i < matchers.size(); ++i) {
    // The new factory's cache starts empty, so the files are read again, once for each distinct
    // group of file and code pairs.
    auto inner = Build(*fresh, matchers[i]->rules());
    if (!inner.ok()) {
      Log(Severity::Error, "failed to reload GeoIP data for IP matcher " + std::to_string(i), inner.error());
      return inner.error();
    }
    rebuilt.push_back(std::move(*inner));
  }
  for (size_t i = 0; i < matchers.size(); ++i) matchers[i]->Replace(std::move(rebuilt[i]));
  // Later builds must use the new factory too; the old one's cache could still hand out a set with
  // the previous data while something keeps it alive.
  factory_ = std::move(fresh);
  Log(Severity::Info, "reloaded GeoIP data for " + std::to_string(matchers.size()) + " IP matcher(s)");
  return Ok();
}

// Expired entries are dropped first, so the count covers matchers that still had an owner at that
// moment.
size_t IPRegistry::LiveCount() {
  std::lock_guard lock(mu_);
  DropExpired();
  return live_.size();
}

// Created on first use; C++ makes the initialisation of a local static happen once even when
// threads race to it.
IPRegistry& IPReg() {
  static IPRegistry registry;
  return registry;
}

}  // namespace kh::geodata
