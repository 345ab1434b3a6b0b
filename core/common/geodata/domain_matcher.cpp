/*
 * Turns a list of domain rules into one combined matcher and keeps the matchers it hands out
 * reloadable. A request goes from the registry to its current factory, which looks for a live
 * matcher under a key made from the whole list, and otherwise loads the rule files and adds their
 * entries. The registry holds weak pointers to the wrappers, so that a reload can rebuild them
 * through a new factory and swap the results in. The registry's lock is taken before the
 * factory's.
 */
#include "core/common/geodata/domain_matcher.h"

#include <algorithm>

#include "core/common/geodata/log.h"

namespace kh::geodata {

namespace {

using strmatcher::MphValueMatcher;
using strmatcher::Type;

// Writes the length, a colon and the text, so "cn" becomes "2:cn". Without the length, a value
// containing a colon or comma could make two different lists look alike.
void AppendKeyField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

// The attribute names of a rule's "a@b" part.
std::vector<std::string_view> SplitAttrs(std::string_view attrs) {
  // For "a@b" the first round takes "a" and moves pos to 2, the second takes "b" and moves pos to
  // 4, past the end. Empty input gives no names. The names are views into attrs and must not
  // outlive it.
  std::vector<std::string_view> names;
  for (size_t pos = 0; !attrs.empty() && pos <= attrs.size();) {
    size_t at = std::min(attrs.find('@', pos), attrs.size());
    names.push_back(attrs.substr(pos, at - pos));
    pos = at + 1;
  }
  return names;
}

// An entry must carry every name. With no names the answer is true, so a rule without attributes
// keeps all entries of its site.
bool HasAll(const Domain& d, const std::vector<std::string_view>& names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(d.attribute.begin(), d.attribute.end(), [&](const Attribute& a) { return a.key == name; });
  });
}

}  // namespace

// Rule order is part of the key, because a match reports positions in the list. A single rule for
// file "geosite.dat", code "CN" and no attributes gives "ext:11:geosite.dat2:CN0:,".
std::string MphDomainMatcherFactory::CacheKey(const std::vector<DomainRule>& rules) {
  std::string key;
  bool has_file = false;
  for (const DomainRule& rule : rules) {
    if (const auto* d = std::get_if<Domain>(&rule.rule)) {
      key += strmatcher::TypeName(d->type);
      key += ':';
      AppendKeyField(key, d->value);
    } else if (const auto* g = std::get_if<GeoSiteRule>(&rule.rule)) {
      has_file = true;
      key += "ext:";
      AppendKeyField(key, g->file);
      AppendKeyField(key, g->code);
      AppendKeyField(key, g->attrs);
    } else {
      key += "none";
    }
    key += ',';
  }
  return has_file ? key : std::string();
}

Result<std::shared_ptr<const MphValueMatcher>> MphDomainMatcherFactory::Build(const std::vector<DomainRule>& rules) {
  auto matcher = std::make_shared<MphValueMatcher>();
  for (size_t i = 0; i < rules.size(); ++i) {
    // The rule's position is the value a match returns. All entries of one rule file share it,
    // which is why a position can come back repeated.
    const auto value = static_cast<uint32_t>(i);
    if (const auto* d = std::get_if<Domain>(&rules[i].rule)) {
      // A bad rule written directly in the list fails the whole build, whereas a bad entry inside
      // a rule file is logged and skipped below.
      KH_TRY(matcher->Add(d->type, d->value, value));
    } else if (const auto* g = std::get_if<GeoSiteRule>(&rules[i].rule)) {
      auto site = LoadSite(g->file, g->code);
      if (!site.ok()) return site.error();
      const auto names = SplitAttrs(g->attrs);
      for (size_t k = 0; k < site->domain.size(); ++k) {
        const Domain& domain = site->domain[k];
        if (!HasAll(domain, names)) continue;
        if (auto added = matcher->Add(domain.type, domain.value, value); !added.ok()) {
          Log(Severity::Error, "ignore invalid geosite entry in " + g->file + ":" + g->code + " at index " +
                                   std::to_string(k) + ", " + added.error().String());
        }
      }
    } else {
      return Error::New(kCaller, "unknown domain rule type");
    }
  }
  KH_TRY(matcher->Build());
  return std::shared_ptr<const MphValueMatcher>(std::move(matcher));
}

Result<std::shared_ptr<const MphValueMatcher>> MphDomainMatcherFactory::BuildMatcher(
    const std::vector<DomainRule>& rules) {
  if (rules.empty()) return Error::New(kCaller, "empty domain rule list");
  std::string key = CacheKey(rules);
  if (key.empty()) return Build(rules);

  // Held across the build, so that equal lists never build twice at the same time.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) {
    // The cache does not keep matchers alive: once the last user lets go, the entry is still found
    // but lock() gives null, and the list is built again.
    if (auto matcher = it->second.lock()) {
      Log(Severity::Debug, "geodata mph domain matcher cache HIT for " + std::to_string(rules.size()) + " rules");
      return matcher;
    }
  }
  Log(Severity::Debug, "geodata mph domain matcher cache MISS for " + std::to_string(rules.size()) + " rules");
  auto matcher = Build(rules);
  if (!matcher.ok()) return matcher.error();
  // Sweeping dead entries at each insertion keeps the map from growing with lists no longer in
  // use.
  std::erase_if(cache_, [](const auto& kv) { return kv.second.expired(); });
  cache_[std::move(key)] = *matcher;
  return matcher;
}

DomainRegistry::DomainRegistry() : factory_(std::make_shared<MphDomainMatcherFactory>()) {}

// Takes no lock itself; callers must hold mu_.
void DomainRegistry::DropExpired() {
  std::erase_if(live_, [](const auto& kv) { return kv.second.expired(); });
}

Result<std::shared_ptr<DynamicDomainMatcher>> DomainRegistry::BuildDomainMatcher(std::vector<DomainRule> rules) {
  // Held through both build and registration. Otherwise a reload could run in between, miss the
  // new matcher and leave it with the old data.
  std::lock_guard lock(mu_);
  auto inner = factory_->BuildMatcher(rules);
  if (!inner.ok()) return inner.error();
  // The rules are moved only now, after the factory has read them; the wrapper keeps them for
  // later rebuilds.
  auto matcher = std::make_shared<DynamicDomainMatcher>(std::move(rules), std::move(*inner));
  DropExpired();
  live_[NewUUID()] = matcher;
  return matcher;
}

Result<void> DomainRegistry::Reload() {
  std::lock_guard lock(mu_);
  DropExpired();
  std::vector<std::shared_ptr<DynamicDomainMatcher>> matchers;
  for (const auto& [id, weak] : live_) {
    // The strong pointers keep each matcher alive until the swap, even if its user drops it
    // meanwhile.
    if (auto m = weak.lock()) matchers.push_back(std::move(m));
  }
  Log(Severity::Info, "reloading GeoSite data for " + std::to_string(matchers.size()) + " domain matcher(s)");
  // Build everything aside; nothing is replaced unless every rebuild succeeds.
  auto fresh = std::make_shared<MphDomainMatcherFactory>();
  std::vector<std::shared_ptr<const MphValueMatcher>> rebuilt;
  rebuilt.reserve(matchers.size());
  for (size_t i = 0; i < matchers.size(); ++i) {
    // The fresh factory starts with an empty cache, so old data cannot be reused, yet equal lists
    // with rule files still share one rebuilt matcher.
    auto inner = fresh->BuildMatcher(matchers[i]->rules());
    if (!inner.ok()) {
      Log(Severity::Error, "failed to reload GeoSite data for domain matcher " + std::to_string(i), inner.error());
      return inner.error();
    }
    rebuilt.push_back(std::move(*inner));
  }
  // Each swap is atomic by itself, but a lookup during this loop may find one matcher new and
  // another still old.
  for (size_t i = 0; i < matchers.size(); ++i) matchers[i]->Replace(std::move(rebuilt[i]));
  factory_ = std::move(fresh);
  Log(Severity::Info, "reloaded GeoSite data for " + std::to_string(matchers.size()) + " domain matcher(s)");
  return Ok();
}

// Counts the wrappers still in use; two of them sharing one cached inner matcher count as two.
size_t DomainRegistry::LiveCount() {
  std::lock_guard lock(mu_);
  DropExpired();
  return live_.size();
}

DomainRegistry& DomainReg() {
  static DomainRegistry registry;
  return registry;
}

}  // namespace kh::geodata
